/*
 * Opens the lock file and tries for an exclusive lock without blocking. The descriptor goes into
 * fd_ only on success, so fd_ >= 0 means the lock is held and the destructor has something to
 * close.
 */
#include "InstanceLock.hpp"

#include <cerrno>
#include <fcntl.h>

#include "Platform/AdvisoryLock.hpp"
#include "Platform/FileIO.hpp"

namespace tarnwick {

InstanceLock::InstanceLock(const std::string& supportDirectory) : path_(supportDirectory + "/app.lock") {}

InstanceLock::~InstanceLock() {
    if (fd_ >= 0) sys::close(fd_);
}

InstanceLock::Outcome InstanceLock::tryTake() {
    if (fd_ >= 0) return Outcome::taken;
    const int fd = sys::openOwnFile(path_, O_RDWR | O_CREAT | O_NOFOLLOW);
    if (fd < 0) return Outcome::unavailable;
    if (sys::lockExclusive(fd, false) == 0) {
        fd_ = fd;
        return Outcome::taken;
    }
    // Saved first, because close may overwrite errno.
    const int error = errno;
    sys::close(fd);
    return error == EWOULDBLOCK ? Outcome::heldElsewhere : Outcome::unavailable;
}

}  // namespace tarnwick
