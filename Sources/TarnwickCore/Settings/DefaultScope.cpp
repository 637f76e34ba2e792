#include "Settings/DefaultScope.hpp"

#include <pwd.h>
#include <unistd.h>

#include <optional>

#include "Foundation/TarnwickPaths.hpp"

namespace tarnwick {
namespace {

std::optional<std::string> passwordHome() {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
        return std::nullopt;
    if (found->pw_dir == nullptr || *found->pw_dir == '\0') return std::nullopt;
    return std::string(found->pw_dir);
}

}  // namespace

std::vector<std::string> DefaultScope::roots() {
    return roots(TarnwickPaths::homeDirectory(), FolderProbe{});
}

std::vector<std::string> DefaultScope::roots(const std::string& home, const FolderProbe& probe) {
    // The home alone: the applications and shared-users folders exist only
    // on macOS, and the package prefixes (/usr/local, /opt/...) are system
    // folders that the built-in excludes cover whole.
    const std::string candidates[] = {home};
    std::vector<std::string> out;
    for (const std::string& candidate : candidates) {
        // The volume test is the costly one; it runs only for a writable folder.
        if (probe.isWritableDirectory(candidate) && probe.supportsCompression(candidate)) out.push_back(candidate);
    }
    return out;
}

std::string DefaultScope::realHome() {
    if (auto home = passwordHome()) return *home;
    return TarnwickPaths::homeDirectory();
}

}  // namespace tarnwick
