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
};

}  // namespace tarnwick
