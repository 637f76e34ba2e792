#include "Platform/FolderNames.hpp"

#include <dirent.h>

namespace tarnwick::sys {

std::optional<std::vector<std::string>> folderNames(const std::string& folder) {
    DIR* dir = ::opendir(folder.c_str());  // glibc opens it close-on-exec
    if (!dir) return std::nullopt;
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
    return names;
}

}  // namespace tarnwick::sys
