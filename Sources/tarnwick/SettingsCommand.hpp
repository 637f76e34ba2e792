#pragma once

#include "Command.hpp"

namespace tarnwick::cli {

// `tarnwick settings`: every setting in force with its value and whether it
// came from settings.json or from the defaults. `tarnwick settings --check
// FILE`: the verdict on a settings file, failing when it is invalid.
class SettingsCommand : public Command {
public:
    std::string name() const override { return "settings"; }
    std::string summary() const override;
    std::string help() const override;
    int run(const std::vector<std::string>& args) override;

private:
    static int show();
    static int check(const std::string& path);
    // One line each, control characters escaped.
    static void print(const std::vector<std::string>& lines);
    // "always excluded: <folder>" for each built-in exclude this machine has.
    static void printBuiltIn();
};

}  // namespace tarnwick::cli
