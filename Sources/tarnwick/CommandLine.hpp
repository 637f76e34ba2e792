#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "Command.hpp"

namespace tarnwick::cli {

// The tool's dispatcher: picks the command by its name, answers --help for
// the tool and for each command, and turns errors into messages on standard
// error and exit statuses (0 done, 1 failed, 2 wrong usage).
class CommandLine {
public:
    explicit CommandLine(std::vector<std::unique_ptr<Command>> commands);

    // args: the words after the program's name.
    int run(const std::vector<std::string>& args);

    // True when the words ask for help before a "--" that ends the options.
    static bool asksForHelp(const std::vector<std::string>& args);

private:
    void usage(std::FILE* out) const;
    Command* find(const std::string& name) const;

    std::vector<std::unique_ptr<Command>> commands_;
};

}  // namespace tarnwick::cli
