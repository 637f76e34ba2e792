#pragma once

#include <sys/types.h>

#include <vector>

#include "Foundation/OpenFileProbe.hpp"

namespace tarnwick {

// The open files of every process whose descriptor table this process may
// read (/proc/PID/fd). Processes of other users, and processes that end
// meanwhile, are skipped; a file that was deleted while open is left out.
// Keeps nothing between calls: callers cache the set.
class LibprocOpenFileProbe final : public OpenFileProbe {
public:
    std::unordered_set<std::string> snapshot() const override;
    std::unordered_set<std::string> snapshotOfOtherProcesses() const override;

private:
    static std::vector<pid_t> allPids();
    static std::unordered_set<std::string> openPaths(pid_t leftOut);
};

}  // namespace tarnwick
