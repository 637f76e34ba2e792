#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tarnwick {

// One catalogued clean command of a developer tool: the whole command line,
// the tool's name as searched along the search path, and its arguments.
struct CleanupCommand {
    std::string text;
    std::string executable;
    std::vector<std::string> arguments;

    bool operator==(const CleanupCommand&) const = default;

    // The argument vectors that may ever run, the tool's name first.
    static const std::vector<std::vector<std::string>>& catalogue();
    // The command for a whole command line that is exactly a catalogue
    // entry's words joined by single blanks; nothing otherwise.
    static std::optional<CleanupCommand> supported(const std::string& text);
};

// The outcome of one command: the command line asked for and the whole text
// for the user.
struct CleanupCommandResult {
    std::string command;
    std::string message;

    bool operator==(const CleanupCommandResult&) const = default;
};

}  // namespace tarnwick
