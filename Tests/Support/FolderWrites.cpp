/*
 * Records changes to a folder through a non-blocking inotify watch: the kernel queues events from
 * construction on, and take() drains the queue into short text lines. When the watch could not be
 * set up, take() returns nothing.
 */
#include "Support/FolderWrites.hpp"

#include <sys/inotify.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

namespace tarnwick::test {

namespace {

constexpr std::uint32_t writeEvents =
    IN_MODIFY | IN_CLOSE_WRITE | IN_CREATE | IN_ATTRIB | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;

// The last return is right only because take() tests the mask against writeEvents first.
std::string kindOf(std::uint32_t mask) {
    if (mask & IN_CLOSE_WRITE) return "closed-after-write";
    if (mask & IN_MODIFY) return "modified";
    if (mask & IN_CREATE) return "created";
    if (mask & IN_ATTRIB) return "attributes";
    if (mask & IN_DELETE) return "deleted";
    if (mask & IN_MOVED_FROM) return "moved-from";
    return "moved-to";
}

}  // namespace

FolderWrites::FolderWrites(const std::string& folder) {
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ >= 0) watch_ = ::inotify_add_watch(fd_, folder.c_str(), writeEvents);
}

FolderWrites::~FolderWrites() {
    if (fd_ >= 0) ::close(fd_);
}

std::vector<std::string> FolderWrites::take() {
    std::vector<std::string> out;
    alignas(inotify_event) char buffer[16384];
    for (;;) {
        const ssize_t n = fd_ >= 0 ? ::read(fd_, buffer, sizeof buffer) : -1;
        if (n <= 0) return out;
        for (ssize_t at = 0; at < n;) {
            inotify_event event;
            std::memcpy(&event, buffer + at, sizeof event);
            const char* name = buffer + at + sizeof event;
            // Drops notices the kernel adds unasked, such as IN_IGNORED; the name is absent when
            // the event is about the folder itself.
            if (event.mask & writeEvents) out.push_back(kindOf(event.mask) + " " + (event.len > 0 ? name : ""));
            // len counts the name with its null padding, so this lands on the next event's header.
            at += static_cast<ssize_t>(sizeof event + event.len);
        }
    }
}

}  // namespace tarnwick::test
