#pragma once

#include <string>
#include <vector>

namespace tarnwick::cli {

// One command of the tool. run() gets the arguments after the command's name
// (without a help request, which the command line answers itself) and returns
// the exit status; it throws UsageError for a wrong command line and any
// other error for a failure.
class Command {
public:
    virtual ~Command() = default;

    virtual std::string name() const = 0;
    // One line for the tool's command list.
    virtual std::string summary() const = 0;
    // The command's help text: a usage line, then what it does.
    virtual std::string help() const = 0;
    virtual int run(const std::vector<std::string>& args) = 0;
};

}  // namespace tarnwick::cli
