#pragma once

#include <string>
#include <vector>

#include "Settings/FolderProbe.hpp"

namespace tarnwick {

// The folders a fresh installation proposes to watch.
class DefaultScope {
public:
    DefaultScope() = delete;

    // The home folder when it is a writable folder on a volume that supports
    // compression, as written (no standardisation, links not resolved); no
    // folder that a built-in exclude covers or that only macOS has. Examines
    // the disk on every call.
    static std::vector<std::string> roots();
    static std::vector<std::string> roots(const std::string& home, const FolderProbe& probe);

    // The real user's home folder from the password database; the process's
    // home folder when the entry is missing or has none.
    static std::string realHome();
};

}  // namespace tarnwick
