#pragma once

#include <optional>
#include <string>
#include <vector>

#include "CleanupCommand.hpp"

namespace tarnwick {

// The only place where the program starts another program: a catalogued
// clean command, in a process group of its own, with its output kept up to a
// bound and a time limit after which the whole group is killed.
struct CleanupCommandRunner {
    // Folders searched after the user's PATH, in this order.
    static constexpr const char* fixedFolders = "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";
    // Per-user tool folders below the home folder, searched last.
    static const std::vector<std::string>& homeToolFolders();
    static constexpr double timeLimitSeconds = 300.0;
    static constexpr std::size_t readBuffer = 8192;
    static constexpr std::size_t outputCap = 32768;

    // The user's PATH, then the fixed and per-user folders; only absolute,
    // non-empty pieces, order and duplicates kept. Read afresh each time.
    static std::string searchPath();
    // The first absolute folder of the path holding an executable file (not
    // a folder) of that name.
    static std::optional<std::string> resolve(const std::string& tool, const std::string& path);

    // Refuses unless commands may run and the command is exactly its
    // catalogue entry; then executes it with the time limit. Blocking, never
    // on the main thread; never throws.
    static CleanupCommandResult run(const CleanupCommand& command, const std::string& executable);
    // Tests: another time limit for run (none: timeLimitSeconds).
    static void setTimeLimitForTesting(std::optional<double> seconds);
    // Blocking: starts the executable by its full path with the arguments,
    // supervises it and composes the result; label becomes its command.
    static CleanupCommandResult execute(const std::string& executable, const std::vector<std::string>& arguments,
                                        const std::string& label, double timeout);
};

// Whether this process may start commands at all: never as root, never
// inside an application sandbox or a Flatpak sandbox. Decided once.
struct CleanupCommandAvailability {
    static bool allowed();
    // The decision from its facts.
    static bool decide(bool root, bool sandboxVariable, bool flatpakInfo);
    // Tests: a fixed answer instead of the process's (none: the process's).
    static void setForTesting(std::optional<bool> answer);
};

}  // namespace tarnwick
