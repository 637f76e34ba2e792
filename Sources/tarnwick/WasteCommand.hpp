#pragma once

#include "Command.hpp"

namespace tarnwick::cli {

// `tarnwick waste`: measures the cleanup suggestions now and prints them;
// `tarnwick waste --trash ID...` moves chosen suggestions to the Trash.
class WasteCommand : public Command {
public:
    std::string name() const override { return "waste"; }
    std::string summary() const override;
    std::string help() const override;
    int run(const std::vector<std::string>& args) override;
};

}  // namespace tarnwick::cli
