#include "Platform/FolderNames.hpp"

#include <cerrno>
#include <dirent.h>

#include "Platform/FaultInjection.hpp"

namespace tarnwick::sys {

std::optional<std::vector<std::string>> folderNames(const std::string& folder) {
    DIR* dir = ::opendir(folder.c_str());  // glibc opens it close-on-exec
    if (!dir) return std::nullopt;
    std::vector<std::string> names;
    for (;;) {
        // readdir tells its end from its failure only by errno.
        errno = 0;
        const dirent* entry = detail::injectedFault(FaultKind::folderRead) ? nullptr : ::readdir(dir);
        if (!entry) break;
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    const int error = errno;
    ::closedir(dir);
    // A listing cut short is no listing: callers would take it for the whole.
    if (error != 0) {
        errno = error;
        return std::nullopt;
    }
    return names;
}

}  // namespace tarnwick::sys
