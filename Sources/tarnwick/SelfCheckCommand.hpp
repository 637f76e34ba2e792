#pragma once

#include "Command.hpp"

namespace tarnwick::cli {

// `tarnwick self-check`: which volumes of this machine can clone and
// compress, and where the support folder is.
class SelfCheckCommand : public Command {
public:
    std::string name() const override { return "self-check"; }
    std::string summary() const override;
    std::string help() const override;
    int run(const std::vector<std::string>& args) override;
};

}  // namespace tarnwick::cli
