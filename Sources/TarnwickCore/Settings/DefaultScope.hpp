#pragma once

#include <string>
#include <vector>

#include "Settings/FolderProbe.hpp"

namespace tarnwick {

// The folders a fresh installation proposes to watch.
class DefaultScope {
public:
    DefaultScope() = delete;

    // The home folder, "/Applications", "/Users/Shared", "/opt/homebrew",
    // "/usr/local", "/opt/local": those that are writable folders on a volume
    // that supports compression, in that order, as written (no
    // standardisation, links not resolved). Examines the disk on every call.
    static std::vector<std::string> roots();
    static std::vector<std::string> roots(const std::string& home, const FolderProbe& probe);

    // The real user's home folder from the password database; the process's
    // home folder when the entry is missing or has none.
    static std::string realHome();
};

}  // namespace tarnwick
