#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "Foundation/OpenFileProbe.hpp"

namespace tarnwick {

// The open files of every process whose descriptor table this process may
// read (/proc/PID/fd). Processes of other users, and processes that end
// meanwhile, are skipped; a file that was deleted while open is left out.
// Throws OpenFilesUnknown when the processes, or a readable process's
// descriptors, cannot be listed.
// Keeps nothing between calls: callers cache the set.
class LibprocOpenFileProbe final : public OpenFileProbe {
public:
    // `processes` is the folder with a folder per process: /proc, or a
    // test's own.
    explicit LibprocOpenFileProbe(std::string processes = "/proc");

    std::unordered_set<std::string> snapshot() const override;
    std::unordered_set<std::string> snapshotOfOtherProcesses() const override;

private:
    std::vector<pid_t> allPids() const;
    std::unordered_set<std::string> openPaths(pid_t leftOut) const;

    std::string processes_;
};

}  // namespace tarnwick
