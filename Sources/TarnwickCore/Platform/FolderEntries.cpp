/*
 * Wraps calls that make and remove folder entries, reporting failure as -1 with errno. makeFolders
 * works from the deepest folder upwards, calling itself for the parent until one exists, then
 * makes each on the way back. removeTree turns the library's error code into errno.
 */
#include "Platform/FolderEntries.hpp"

#include <cerrno>
#include <filesystem>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace tarnwick::sys {

int mkdir(const std::string& path, mode_t mode) { return ::mkdir(path.c_str(), mode); }

int unlink(const std::string& path) { return ::unlink(path.c_str()); }

int mkdtemp(std::string* pattern) {
    std::vector<char> name(pattern->begin(), pattern->end());
    name.push_back('\0');
    if (::mkdtemp(name.data()) == nullptr) return -1;
    pattern->assign(name.data());
    return 0;
}

int makeFolders(const std::string& path, mode_t mode) {
    if (path.empty()) return 0;
    struct ::stat status {};
    if (::stat(path.c_str(), &status) == 0) {
        if (S_ISDIR(status.st_mode)) return 0;
        errno = ENOTDIR;
        return -1;
    }
    if (errno != ENOENT) return -1;
    // Trailing slashes are skipped before the parent is cut: "/a/b/" gives "/a". Stopping at
    // position 0 keeps the root out of the recursion.
    auto end = path.find_last_not_of('/');
    if (end != std::string::npos) end = path.find_last_of('/', end);
    if (end != std::string::npos && end > 0 && makeFolders(path.substr(0, end), mode) != 0) return -1;
    if (::mkdir(path.c_str(), mode) == 0) return 0;
    // Made by another at the same time: a folder is what was asked for.
    if (errno == EEXIST && ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) return 0;
    return -1;
}

int removeTree(const std::string& path) {
    std::error_code error;
    std::filesystem::remove_all(path, error);
    if (!error) return 0;
    errno = error.value();
    return -1;
}

}  // namespace tarnwick::sys
