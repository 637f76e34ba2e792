#include "Settings/DefaultScope.hpp"

#include "Foundation/TarnwickPaths.hpp"
#include "Platform/HomeFolder.hpp"

namespace tarnwick {

std::vector<std::string> DefaultScope::roots() {
    return roots(TarnwickPaths::homeDirectory(), FolderProbe{});
}

std::vector<std::string> DefaultScope::roots(const std::string& home, const FolderProbe& probe) {
    // The home alone: the applications and shared-users folders exist only
    // on macOS, and the package prefixes (/usr/local, /opt/...) are system
    // folders that the built-in excludes cover whole.
    const std::string candidates[] = {home};
    std::vector<std::string> out;
    // A home of "/" (a service's) would be the whole system disk.
    if (home.find_first_not_of('/') == std::string::npos) return out;
    for (const std::string& candidate : candidates) {
        // The volume test is the costly one; it runs only for a writable folder.
        if (probe.isWritableDirectory(candidate) && probe.supportsCompression(candidate)) out.push_back(candidate);
    }
    return out;
}

std::string DefaultScope::realHome() {
    if (auto home = sys::HomeFolder::fromPasswordDatabase()) return *home;
    return TarnwickPaths::homeDirectory();
}

}  // namespace tarnwick
