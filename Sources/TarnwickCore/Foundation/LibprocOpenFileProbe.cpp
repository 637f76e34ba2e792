#include "Foundation/LibprocOpenFileProbe.hpp"

#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "Foundation/OpenFilesUnknown.hpp"
#include "Platform/FileStatus.hpp"
#include "Platform/FolderNames.hpp"

namespace tarnwick {

namespace {

// The failures that say the process is not this user's or has ended.
bool passedBy(int error) { return error == EACCES || error == EPERM || error == ENOENT || error == ESRCH; }

bool stillLinked(const std::string& descriptorLink) {
    sys::FileStatus status;
    return sys::stat(descriptorLink, &status) == 0 && status.nlink > 0;
}

}  // namespace

LibprocOpenFileProbe::LibprocOpenFileProbe(std::string processes) : processes_(std::move(processes)) {}

std::vector<pid_t> LibprocOpenFileProbe::allPids() const {
    const auto names = sys::folderNames(processes_);
    // No listing is no answer, never "no process": an empty set would let
    // every caller take each file for unused.
    if (!names) throw OpenFilesUnknown(processes_, errno);
    std::vector<pid_t> pids;
    for (const auto& name : *names) {
        pid_t pid = 0;
        const char* end = name.data() + name.size();
        const auto [at, error] = std::from_chars(name.data(), end, pid);
        if (error != std::errc() || at != end || pid <= 0) continue;
        pids.push_back(pid);
    }
    return pids;
}

std::unordered_set<std::string> LibprocOpenFileProbe::snapshot() const { return openPaths(0); }

std::unordered_set<std::string> LibprocOpenFileProbe::snapshotOfOtherProcesses() const {
    return openPaths(::getpid());
}

std::unordered_set<std::string> LibprocOpenFileProbe::openPaths(pid_t leftOut) const {
    static constexpr std::string_view deleted = " (deleted)";
    std::unordered_set<std::string> paths;
    std::string target;
    for (const auto pid : allPids()) {
        if (pid == leftOut) continue;
        const auto folder = processes_ + "/" + std::to_string(pid) + "/fd";
        // Another user's process, or one that ended: not readable, skipped.
        // Any other failure (no descriptor or memory left for the listing)
        // hides what the process holds open.
        const auto descriptors = sys::folderNames(folder);
        if (!descriptors) {
            if (passedBy(errno)) continue;
            throw OpenFilesUnknown(folder, errno);
        }
        for (const auto& name : *descriptors) {
            const std::string link = folder + "/" + name;
            if (sys::readLink(link, &target) != 0) {
                // A descriptor closed meanwhile holds nothing open; one whose
                // path the kernel cannot give whole is on none Tarnwick
                // handles, which all have paths a call can name.
                if (passedBy(errno) || errno == ENAMETOOLONG) continue;
                throw OpenFilesUnknown(link, errno);
            }
            // Pipes, sockets and anonymous descriptors have no path.
            if (target.empty() || target.front() != '/') continue;
            // The kernel marks a deleted file by the suffix; a file that is
            // really named so still has a link and stays in use.
            if (target.ends_with(deleted) && !stillLinked(link)) continue;
            paths.insert(target);
        }
    }
    return paths;
}

}  // namespace tarnwick
