#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tarnwick::sys {

// The process holding an advisory lock (flock) on a file, as the kernel's
// table of locks names it, and its command line.
struct LockHolder {
    int pid = 0;
    std::vector<std::string> commandLine;  // empty when it cannot be read

    bool operator==(const LockHolder&) const = default;

    // The holder of the lock on the file at `path`: a process that has the
    // file open and is listed with a lock on its inode. None when no process
    // holds one, or when the table or its descriptors cannot be read.
    static std::optional<LockHolder> of(const std::string& path);
};

}  // namespace tarnwick::sys
