#pragma once

#include <optional>
#include <string>
#include <sys/types.h>

namespace tarnwick {

// A SQLite file system that is the default "unix" one, WAL index included
// (SQLite's own file beside the database, with SQLite's own locking, so every
// process and any other SQLite program finds one and the same index whatever
// becomes of folders elsewhere), made so that a full disk gives errors, never
// a signal: the index file is made without copy-on-write, its blocks are
// reserved before a region is mapped, and blocks a snapshot or clone shares
// are rewritten through the file before SQLite writes to them.
class WalIndexVfs {
public:
    // The registered name to open databases with (registered on first use).
    static const char* name();

    // The index this process's connections to the database use now, when
    // they have one of this file system's.
    static std::optional<std::string> indexPath(const std::string& databasePath);

    // Whether some process, this one included, has the database's index
    // open: it is using the database.
    static bool inUse(const std::string& databasePath);
};

}  // namespace tarnwick
