#include "InstanceLock.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace tarnwick {

InstanceLock::InstanceLock(const std::string& supportDirectory) : path_(supportDirectory + "/app.lock") {}

InstanceLock::~InstanceLock() {
    if (fd_ >= 0) ::close(fd_);
}

InstanceLock::Outcome InstanceLock::tryTake() {
    if (fd_ >= 0) return Outcome::taken;
    // Our own file, never a user's: a plain descriptor, closed on exec so
    // that a command the application starts cannot keep the lock after it.
    const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return Outcome::unavailable;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        fd_ = fd;
        return Outcome::taken;
    }
    const int error = errno;
    ::close(fd);
    return error == EWOULDBLOCK ? Outcome::heldElsewhere : Outcome::unavailable;
}

}  // namespace tarnwick
