#pragma once

#include "Command.hpp"

namespace tarnwick::cli {

// `tarnwick explain PATH...`: why each path is or is not compressed under the
// settings in force, one explanation after the other.
class ExplainCommand : public Command {
public:
    std::string name() const override { return "explain"; }
    std::string summary() const override;
    std::string help() const override;
    int run(const std::vector<std::string>& args) override;
};

}  // namespace tarnwick::cli
