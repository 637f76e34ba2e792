#include "Store/WasteReportLock.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "Platform/PosixError.hpp"

namespace tarnwick {

WasteReportLock::WasteReportLock(const std::string& databasePath) : path_(databasePath + ".waste.lock") {
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) throw PosixError("open " + path_, errno != 0 ? errno : EIO);
}

WasteReportLock::~WasteReportLock() {
    if (fd_ >= 0) ::close(fd_);
}

void WasteReportLock::lock() {
    local_.lock();
    int rc;
    do {
        rc = ::flock(fd_, LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        const int code = errno;
        local_.unlock();
        throw PosixError("flock " + path_, code);
    }
}

void WasteReportLock::unlock() {
    ::flock(fd_, LOCK_UN);
    local_.unlock();
}

}  // namespace tarnwick
