#pragma once

#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace tarnwick {

// A SQLite file system that is the default "unix" one except for the WAL
// index: that lives in a file on a memory file system, in a folder where
// only the database's owner can make files, named from the database file's
// device and inode, so that a full disk can never turn a write to the mapped
// index into a signal. Locking matches SQLite's own index: shared and
// exclusive slots per connection within the process, byte-range locks across
// processes, and a lock held by every process that has the index open so
// that the first one in resets what a crash left and the others find it.
class WalIndexVfs {
public:
    // The registered name to open databases with (registered on first use).
    static const char* name();

    // The file name of the index of the database file with this device and inode.
    static std::string indexName(dev_t device, ino_t inode);
    // The folders an index of a database of this owner may live in, in the
    // order they are chosen: the owner's runtime folder (/run/user/UID, the
    // one a login session names in XDG_RUNTIME_DIR), then a folder of the
    // owner's own on the memory file system (/dev/shm/tarnwick-UID), made when
    // missing. A folder counts only while it is the owner's and no one
    // else may write in it. An index some process uses is kept wherever it
    // is, so a runtime folder that appears later changes nothing.
    static std::vector<std::string> indexFolders(uid_t owner);
    // The index this process's connections to the database use now, when
    // they have one of this file system's.
    static std::optional<std::string> indexPath(const std::string& databasePath);
    // Test-only: the candidate folders for every owner, until cleared with nothing.
    static void setIndexFoldersForTesting(std::optional<std::vector<std::string>> folders);

    // Told, in a sentence, why an index fell back to SQLite's own file beside
    // the database. One receiver for the process, the latest owner's; an
    // owner's clear leaves a later owner's receiver in place.
    static void setNotice(const void* owner, std::function<void(const std::string&)> notice);
    static void clearNotice(const void* owner);
};

}  // namespace tarnwick
