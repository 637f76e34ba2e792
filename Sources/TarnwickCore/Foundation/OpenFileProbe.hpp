#pragma once

#include <string>
#include <unordered_set>

namespace tarnwick {

// Which files are open in some process right now. Files in use are left alone
// by compression, duplicate replacement and the move to the Trash.
class OpenFileProbe {
public:
    virtual ~OpenFileProbe() = default;
    virtual std::unordered_set<std::string> snapshot() const = 0;
    // The same, leaving out this process's own descriptors: what its own
    // threads read (a scan, a hash) is no other program's use of a file.
    virtual std::unordered_set<std::string> snapshotOfOtherProcesses() const { return snapshot(); }
};

}  // namespace tarnwick
