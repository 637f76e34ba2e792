/*
 * Finds the process that holds a flock lock on a path by matching the file's inode against
 * /proc/locks. As inodes repeat across file systems, hasOpen then confirms a candidate by device
 * and inode through its /proc descriptors, and the first confirmed one is returned with its
 * command line. These reads happen at separate moments, so a process that exits in between yields
 * no holder or no words.
 */
#include "Platform/LockHolder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <sstream>

namespace tarnwick::sys {

namespace {

// Whether the process has the file open: a lock of the table is matched by
// its inode alone (btrfs lists the file system's device, not the subvolume's).
bool hasOpen(int pid, const struct stat& file) {
    const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    DIR* fds = ::opendir(folder.c_str());
    if (!fds) return false;
    bool open = false;
    while (const dirent* entry = ::readdir(fds)) {
        if (entry->d_name[0] == '.') continue;
        struct stat st {};
        // stat follows the /proc link to the open file itself, so the match holds whatever name it
        // was opened by.
        if (::stat((folder + "/" + entry->d_name).c_str(), &st) == 0 && st.st_dev == file.st_dev &&
            st.st_ino == file.st_ino) {
            open = true;
            break;
        }
    }
    ::closedir(fds);
    return open;
}

std::vector<std::string> commandLineOf(int pid) {
    // The kernel ends each argument with NUL; a process already gone leaves the list empty.
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::vector<std::string> words;
    std::string word;
    while (std::getline(in, word, '\0')) words.push_back(word);
    return words;
}

}  // namespace

std::optional<LockHolder> LockHolder::of(const std::string& path) {
    struct stat file {};
    if (::stat(path.c_str(), &file) != 0) return std::nullopt;
    std::ifstream table("/proc/locks");
    std::string line;
    // "1: FLOCK  ADVISORY  WRITE 4242 00:2f:1234 0 EOF"; a waiter's line has
    // "->" after the number.
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string number, kind, mode, access, pidText, place;
        if (!(fields >> number >> kind) || kind == "->") continue;
        if (kind != "FLOCK" || !(fields >> mode >> access >> pidText >> place)) continue;
        const auto inodeAt = place.rfind(':');
        if (inodeAt == std::string::npos) continue;
        unsigned long long inode = 0;
        // In "00:2f:1234" the inode is the decimal text after the last colon, "1234".
        const char* first = place.data() + inodeAt + 1;
        const char* last = place.data() + place.size();
        // Comparing ptr with the end demands that the whole field is a number, so "12x" is passed
        // over.
        if (std::from_chars(first, last, inode).ptr != last || inode != file.st_ino) continue;
        int pid = 0;
        const char* pidEnd = pidText.data() + pidText.size();
        if (std::from_chars(pidText.data(), pidEnd, pid).ptr != pidEnd || pid <= 0) continue;
        if (!hasOpen(pid, file)) continue;
        return LockHolder{pid, commandLineOf(pid)};
    }
    return std::nullopt;
}

}  // namespace tarnwick::sys
