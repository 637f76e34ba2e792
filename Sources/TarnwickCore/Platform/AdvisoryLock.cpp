/*
 * Takes and releases flock locks, either failing at once when the lock is held elsewhere or
 * waiting for it.
 */
#include "Platform/AdvisoryLock.hpp"

#include <cerrno>
#include <sys/file.h>

namespace tarnwick::sys {

int lockExclusive(int fd, bool wait) {
    if (!wait) return ::flock(fd, LOCK_EX | LOCK_NB);
    int rc;
    do {
        // A signal can interrupt the wait, so only EINTR tries again.
        rc = ::flock(fd, LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    return rc;
}

int unlockFile(int fd) { return ::flock(fd, LOCK_UN); }

}  // namespace tarnwick::sys
