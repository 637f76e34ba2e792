#include "Foundation/LibprocOpenFileProbe.hpp"

#include <unistd.h>

#include <charconv>

#include "Platform/FileStatus.hpp"
#include "Platform/FolderNames.hpp"

namespace tarnwick {

namespace {

bool stillLinked(const std::string& descriptorLink) {
    sys::FileStatus status;
    return sys::stat(descriptorLink, &status) == 0 && status.nlink > 0;
}

}  // namespace

std::vector<pid_t> LibprocOpenFileProbe::allPids() {
    std::vector<pid_t> pids;
    for (const auto& name : sys::folderNames("/proc").value_or(std::vector<std::string>{})) {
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

std::unordered_set<std::string> LibprocOpenFileProbe::openPaths(pid_t leftOut) {
    static constexpr std::string_view deleted = " (deleted)";
    std::unordered_set<std::string> paths;
    std::string target;
    for (const auto pid : allPids()) {
        if (pid == leftOut) continue;
        const auto folder = "/proc/" + std::to_string(pid) + "/fd";
        // Another user's process, or one that ended: not readable, skipped.
        const auto descriptors = sys::folderNames(folder);
        if (!descriptors) continue;
        for (const auto& name : *descriptors) {
            const std::string link = folder + "/" + name;
            if (sys::readLink(link, &target) != 0) continue;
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
