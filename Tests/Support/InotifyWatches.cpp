/*
 * Builds two sorted lists of inode numbers, one from the kernel's account of this process's
 * inotify watches and one from a walk of a folder tree, so that a test can compare them directly.
 */
#include "Support/InotifyWatches.hpp"

#include <sys/inotify.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace tarnwick::test {

std::vector<std::uint64_t> watchedInodes() {
    std::vector<std::uint64_t> out;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fdinfo")) {
        std::ifstream in(entry.path());
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind("inotify wd:", 0) != 0) continue;
            const auto at = line.find(" ino:");
            const auto mask = line.find(" mask:");
            if (at == std::string::npos || mask == std::string::npos) continue;
            // The kernel prints the mask and the inode in hexadecimal, hence base 16; parsing
            // stops at the space after the number.
            const auto events = std::stoul(line.substr(mask + 6), nullptr, 16);
            if ((events & IN_MODIFY) == 0 && (events & IN_DELETE) != 0) continue;
            out.push_back(std::stoull(line.substr(at + 5), nullptr, 16));
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::uint64_t> folderInodes(const std::string& top) {
    std::vector<std::uint64_t> out;
    struct stat st {};
    if (::lstat(top.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return out;
    out.push_back(st.st_ino);
    std::error_code ec;
    for (std::filesystem::recursive_directory_iterator it(top, ec), end; !ec && it != end; it.increment(ec)) {
        // The link test is needed because is_directory follows links: a link to a folder would
        // pass it, and lstat would then add the link's own inode.
        if (it->is_symlink() || !it->is_directory()) continue;
        if (::lstat(it->path().c_str(), &st) == 0) out.push_back(st.st_ino);
    }
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace tarnwick::test
