#pragma once

#include <functional>
#include <string>
#include <sys/types.h>

namespace tarnwick {

// A SQLite file system that is the default "unix" one except for the WAL
// index: that lives in a file on the memory file system, named from the
// database file's device and inode, so that a full disk can never turn a
// write to the mapped index into a signal. Locking matches SQLite's own
// index: shared and exclusive slots per connection within the process,
// byte-range locks across processes, and a lock held by every process that
// has the index open so that the first one in resets what a crash left.
class WalIndexVfs {
public:
    // The registered name to open databases with (registered on first use).
    static const char* name();

    // Where the index of the database file with this device and inode lives.
    static std::string indexPath(dev_t device, ino_t inode);

    // Told, in a sentence, why an index fell back to SQLite's own file beside
    // the database. One receiver for the process, the latest owner's; an
    // owner's clear leaves a later owner's receiver in place.
    static void setNotice(const void* owner, std::function<void(const std::string&)> notice);
    static void clearNotice(const void* owner);
};

}  // namespace tarnwick
