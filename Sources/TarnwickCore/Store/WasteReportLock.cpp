/*
 * Holds two locks because an flock belongs to the open file: threads sharing fd_ would all be
 * granted it at once, so only local_ keeps them apart, while the flock keeps other processes out.
 */
#include "Store/WasteReportLock.hpp"

#include <cerrno>

#include "Platform/AdvisoryLock.hpp"
#include "Platform/FileIO.hpp"
#include "Platform/PosixError.hpp"

namespace tarnwick {

WasteReportLock::WasteReportLock(const std::string& databasePath) : path_(databasePath + ".waste.lock") {
    fd_ = sys::openOwnFile(path_, O_RDWR | O_CREAT);
    if (fd_ < 0) throw PosixError("open " + path_, errno != 0 ? errno : EIO);
}

WasteReportLock::~WasteReportLock() {
    if (fd_ >= 0) sys::close(fd_);
}

void WasteReportLock::lock() {
    local_.lock();
    if (sys::lockExclusive(fd_, true) != 0) {
        // Saved first, since a later call may change errno.
        const int code = errno;
        local_.unlock();
        throw PosixError("flock " + path_, code);
    }
}

void WasteReportLock::unlock() {
    sys::unlockFile(fd_);
    local_.unlock();
}

}  // namespace tarnwick
