#pragma once

#include "Foundation/Journal.hpp"
#include "Platform/FileIO.hpp"

namespace tarnwick {

// Holds the journal lock for one call when the process does not hold it for
// its life; closing the descriptor releases it, on every path.
class JournalCallLock {
public:
    explicit JournalCallLock(const Journal& journal) {
        if (journal.heldFD() < 0) fd_ = journal.openLocked();
    }
    ~JournalCallLock() {
        if (fd_ >= 0) sys::close(fd_);
    }
    JournalCallLock(const JournalCallLock&) = delete;
    JournalCallLock& operator=(const JournalCallLock&) = delete;

private:
    int fd_ = -1;
};

}  // namespace tarnwick
