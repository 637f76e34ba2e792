/*
 * Keeps one counter and one descriptor behind a mutex, and moves the counter when a zero-timeout
 * poll reports a change.
 */
#include "Platform/MountGeneration.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace tarnwick::sys {

std::uint64_t mountGeneration() {
    static std::mutex lock;
    static int fd = -1;
    static bool opened = false;
    static std::uint64_t generation = 0;
    std::lock_guard hold(lock);
    if (!opened) {
        // Set before the open, so a failed open is not tried again.
        opened = true;
        // The kernel marks a change since the file was opened, or last polled.
        fd = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    }
    if (fd < 0) return ++generation;
    struct pollfd watch {fd, POLLPRI, 0};
    int ready = 0;
    do {
        ready = ::poll(&watch, 1, 0);
    } while (ready < 0 && errno == EINTR);
    // A failed poll counts as a change, since a needless new number costs less than a missed
    // mount.
    if (ready < 0 || (ready > 0 && (watch.revents & (POLLPRI | POLLERR)) != 0)) ++generation;
    return generation;
}

}  // namespace tarnwick::sys
