#include "Foundation/LibprocOpenFileProbe.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cstring>

#include "Platform/FileStatus.hpp"

namespace tarnwick {

namespace {

DIR* openFolder(const char* path) {
    const int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    DIR* dir = ::fdopendir(fd);
    if (!dir) ::close(fd);
    return dir;
}

// The target of one descriptor link; links longer than the buffer are read
// again with a larger one.
bool readTarget(int folder, const char* name, std::string& target) {
    std::size_t size = 4096;
    for (;;) {
        target.resize(size);
        const auto n = ::readlinkat(folder, name, target.data(), size);
        if (n < 0) return false;
        if (static_cast<std::size_t>(n) < size) {
            target.resize(static_cast<std::size_t>(n));
            return true;
        }
        if (size >= (std::size_t{1} << 20)) return false;
        size *= 2;
    }
}

bool stillLinked(const std::string& descriptorLink) {
    sys::FileStatus status;
    return sys::stat(descriptorLink, &status) == 0 && status.nlink > 0;
}

}  // namespace

std::vector<pid_t> LibprocOpenFileProbe::allPids() {
    std::vector<pid_t> pids;
    DIR* proc = openFolder("/proc");
    if (!proc) return pids;
    while (const auto* entry = ::readdir(proc)) {
        const char* name = entry->d_name;
        const auto length = std::strlen(name);
        pid_t pid = 0;
        const auto [end, error] = std::from_chars(name, name + length, pid);
        if (error != std::errc() || end != name + length || pid <= 0) continue;
        pids.push_back(pid);
    }
    ::closedir(proc);
    return pids;
}

std::unordered_set<std::string> LibprocOpenFileProbe::snapshot() const { return openPaths(0); }

std::unordered_set<std::string> LibprocOpenFileProbe::snapshotOfOtherProcesses() const { return openPaths(::getpid()); }

std::unordered_set<std::string> LibprocOpenFileProbe::openPaths(pid_t leftOut) {
    static constexpr std::string_view deleted = " (deleted)";
    std::unordered_set<std::string> paths;
    std::string target;
    for (const auto pid : allPids()) {
        if (pid == leftOut) continue;
        const auto folder = "/proc/" + std::to_string(pid) + "/fd";
        // Another user's process, or one that ended: not readable, skipped.
        DIR* fds = openFolder(folder.c_str());
        if (!fds) continue;
        while (const auto* entry = ::readdir(fds)) {
            if (entry->d_name[0] == '.') continue;
            if (!readTarget(::dirfd(fds), entry->d_name, target)) continue;
            // Pipes, sockets and anonymous descriptors have no path.
            if (target.empty() || target.front() != '/') continue;
            // The kernel marks a deleted file by the suffix; a file that is
            // really named so still has a link and stays in use.
            if (target.ends_with(deleted) && !stillLinked(folder + "/" + entry->d_name)) continue;
            paths.insert(target);
        }
        ::closedir(fds);
    }
    return paths;
}

}  // namespace tarnwick
