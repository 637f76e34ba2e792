#pragma once

#include <mutex>
#include <string>

namespace tarnwick {

// Serialises rewrites of the stored cleanup snapshot across threads (the
// in-process mutex) and processes (an exclusive flock on "<db>.waste.lock").
// Taken before the store mutex, never inside it.
class WasteReportLock {
public:
    // Opens (creating, 0600, close-on-exec) the lock file of a database.
    // Throws PosixError.
    explicit WasteReportLock(const std::string& databasePath);
    ~WasteReportLock();
    WasteReportLock(const WasteReportLock&) = delete;
    WasteReportLock& operator=(const WasteReportLock&) = delete;

    // The in-process mutex, then the file lock; unlock in reverse order.
    // lock() throws PosixError when flock fails, holding nothing.
    void lock();
    void unlock();

    const std::string& path() const { return path_; }
    int fd() const { return fd_; }

private:
    std::mutex local_;
    int fd_ = -1;
    std::string path_;
};

}  // namespace tarnwick
