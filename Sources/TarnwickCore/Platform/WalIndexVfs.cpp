#include "Platform/WalIndexVfs.hpp"

#include <sqlite3.h>
#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "Platform/Emulation.hpp"
#include "Platform/PosixError.hpp"

namespace tarnwick {

namespace {

// SQLite's own lock of the index that every process using it holds shared.
constexpr off_t deadManByte = 120 + SQLITE_SHM_NLOCK;

// This process's own descriptor of SQLite's index of one database file,
// shared by its connections, for what SQLite's own code does not do. It stays
// open while SQLite's is: closing a descriptor of a file releases every
// byte-range lock the process holds on it, SQLite's included.
struct Index {
    dev_t device = 0;
    ino_t inode = 0;
    std::string path;
    int fd = -1;  // -1 when this process may not write it (SQLite then reads it as it may)
    int users = 0;
    std::atomic<bool> tellsSharing{true};  // the file system reports blocks shared with other files
};

// Our file: SQLite's own unix file follows it in the same allocation.
struct ShimFile {
    sqlite3_file base;
    sqlite3_file* real;
    std::string* path;  // the database's name
    Index* index;       // while SQLite has the index mapped for this connection
};

std::mutex& guard() {
    static std::mutex m;
    return m;
}

// A forked child inherits the map but none of the byte-range locks behind
// it: it starts a map of its own.
std::map<std::pair<dev_t, ino_t>, Index*>& indexes() {
    // Never destroyed: a walk that outlives the engine may still use it while
    // the process exits.
    static auto& all = *new std::map<std::pair<dev_t, ino_t>, Index*>;
    static pid_t owner = ::getpid();
    if (owner != ::getpid()) {
        all.clear();
        owner = ::getpid();
    }
    return all;
}

sqlite3_vfs* defaultVfs() {
    static sqlite3_vfs* unix = sqlite3_vfs_find("unix");
    return unix;
}

ShimFile* shim(sqlite3_file* f) { return reinterpret_cast<ShimFile*>(f); }
sqlite3_file* real(sqlite3_file* f) { return shim(f)->real; }

// Writes to the mapped index then land on blocks the file has already:
// on a copy-on-write file system each write through the map would need a new
// block, and a full disk would turn it into a signal. The flag only takes
// on an empty file; other file systems have no such flag and need none.
void withoutCopyOnWrite(int fd) {
    int flags = 0;
    if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0 || (flags & FS_NOCOW_FL) != 0) return;
    flags |= FS_NOCOW_FL;
    (void)::ioctl(fd, FS_IOC_SETFLAGS, &flags);
}

// The connection's index, the file SQLite names for it beside the database,
// opened by this process too. Called under the guard.
Index* attach(ShimFile* file) {
    struct stat db {};
    if (::stat(file->path->c_str(), &db) != 0) return nullptr;
    const auto key = std::make_pair(db.st_dev, db.st_ino);
    auto found = indexes().find(key);
    Index* index = nullptr;
    if (found != indexes().end()) {
        index = found->second;
    } else {
        index = new Index;
        index->device = db.st_dev;
        index->inode = db.st_ino;
        index->path = *file->path + "-shm";
        index->fd = ::open(index->path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, db.st_mode & 0777);
        struct stat own {};
        if (index->fd >= 0 && ::fstat(index->fd, &own) == 0 && own.st_size == 0) withoutCopyOnWrite(index->fd);
        indexes().emplace(key, index);
    }
    ++index->users;
    return index;
}

void detach(ShimFile* file) {
    Index* index = file->index;
    file->index = nullptr;
    if (!index || --index->users > 0) return;
    if (index->fd >= 0) ::close(index->fd);
    const auto found = indexes().find({index->device, index->inode});
    if (found != indexes().end() && found->second == index) indexes().erase(found);
    delete index;
}

// Blocks for the index up to its new size now (reading as zeros), so that a
// full disk is an error here rather than a signal at a write through the map
// later: 0, or the errno.
int reserveBlocks(int fd, off_t size, off_t needed) {
    while (::fallocate(fd, 0, size, needed - size) != 0) {
        if (errno == EINTR) continue;
        if (errno != EOPNOTSUPP) return errno;
        // No preallocation here: a real zero in each page.
        const long page = ::sysconf(_SC_PAGESIZE);
        for (off_t at = size / page * page + page - 1; at < needed; at += page) {
            const char zero = 0;
            if (::pwrite(fd, &zero, 1, at) != 1) return errno;
        }
        return ::ftruncate(fd, needed) == 0 ? 0 : errno;
    }
    return 0;
}

int shmMap(sqlite3_file* f, int region, int regionSize, int extend, void volatile** out) {
    ShimFile* file = shim(f);
    if (!file->index) {
        {
            std::lock_guard hold(guard());
            file->index = attach(file);
        }
        // SQLite opens the index first (the first process in resets it), so
        // that the blocks reserved below stay.
        const int rc = real(f)->pMethods->xShmMap(real(f), region, regionSize, 0, out);
        if (rc != SQLITE_OK) return rc;
        // The last process out removes the file; when that came between our
        // opening and SQLite's, ours is opened again on the one SQLite has.
        std::lock_guard hold(guard());
        Index* index = file->index;
        struct stat ours {};
        struct stat named {};
        if (index && index->fd >= 0 && index->users == 1 && ::fstat(index->fd, &ours) == 0 &&
            ::stat(index->path.c_str(), &named) == 0 && (ours.st_ino != named.st_ino || ours.st_dev != named.st_dev)) {
            const int again = ::open(index->path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
            if (again >= 0) {
                ::close(index->fd);
                index->fd = again;
            }
        }
        if (*out || !extend) return SQLITE_OK;
    }
    Index* index = file->index;
    if (extend && index && index->fd >= 0) {
        const off_t needed = static_cast<off_t>(region + 1) * regionSize;
        struct stat st {};
        if (::fstat(index->fd, &st) != 0) return SQLITE_IOERR_SHMSIZE;
        if (st.st_size < needed) {
            const int error = reserveBlocks(index->fd, st.st_size, needed);
            if (error == ENOSPC || error == EDQUOT) return SQLITE_FULL;
            if (error != 0) return SQLITE_IOERR_SHMSIZE;
        }
    }
    return real(f)->pMethods->xShmMap(real(f), region, regionSize, extend, out);
}

// Whether a block of the file is shared with another file, as a snapshot of
// its subvolume or a clone of the file leaves it: a write to such a block
// through the map needs a new one. Clears tellsSharing where the file system
// cannot tell (it then has no shared blocks either).
bool sharesBlocks(Index* index) {
    if (!index->tellsSharing) return false;
    bool shared = false;
    const int walked = sys::detail::forEachExtent(index->fd, [&](const struct fiemap_extent& extent) {
        if (extent.fe_flags & FIEMAP_EXTENT_SHARED) shared = true;
    });
    if (walked == 1) index->tellsSharing = false;
    return walked == 0 && shared;
}

// Copies bytes of the index onto themselves through the file: the file
// system then gives the blocks holding them to this file alone, or says the
// disk is full. Only with the lock that guards those bytes held, so no one
// changes them meanwhile. 0, or the errno.
int rewriteInPlace(int fd, off_t from, off_t to) {
    char buffer[32768];
    while (from < to) {
        const auto length = static_cast<std::size_t>(std::min<off_t>(to - from, sizeof buffer));
        const ssize_t n = ::pread(fd, buffer, length, from);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n < 0 ? errno : 0;
        ssize_t written = 0;
        while (written < n) {
            const ssize_t w = ::pwrite(fd, buffer + written, static_cast<std::size_t>(n - written), from + written);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return w < 0 ? errno : ENOSPC;
            written += w;
        }
        from += n;
    }
    return 0;
}

// After a snapshot or a clone took the index's blocks, the first write to
// each through the map would need a new block, and a full disk would turn it
// into a signal. So a connection that has just taken slots exclusive, and
// will write the bytes they guard, first has those bytes rewritten through
// the file (an error when the disk is full) and the new blocks placed. The
// bytes each slot guards are those of SQLite's index: the write slot the
// header copies and every page table, the checkpoint slot the backfill
// counts, each reader slot its read mark.
int keepWritesInPlace(Index* index, int offset, int count) {
    if (!sharesBlocks(index)) return SQLITE_OK;
    struct stat st {};
    if (::fstat(index->fd, &st) != 0) return SQLITE_IOERR_SHMLOCK;
    int error = 0;
    for (int slot = offset; slot < offset + count && error == 0; ++slot) {
        if (slot == 0) {
            error = rewriteInPlace(index->fd, 0, 96);
            if (error == 0) error = rewriteInPlace(index->fd, 136, st.st_size);
        } else if (slot == 1) {
            error = rewriteInPlace(index->fd, 96, 100);
            if (error == 0) error = rewriteInPlace(index->fd, 128, 132);
        } else if (slot >= 3) {
            error = rewriteInPlace(index->fd, 100 + 4 * (slot - 3), 104 + 4 * (slot - 3));
        }
    }
    if (error == 0 && ::fdatasync(index->fd) != 0) error = errno;
    if (error == ENOSPC || error == EDQUOT) return SQLITE_FULL;
    return error == 0 ? SQLITE_OK : SQLITE_IOERR_SHMLOCK;
}

int shmLock(sqlite3_file* f, int offset, int count, int flags) {
    const int rc = real(f)->pMethods->xShmLock(real(f), offset, count, flags);
    Index* index = shim(f)->index;
    if (rc != SQLITE_OK || (flags & SQLITE_SHM_UNLOCK) || !(flags & SQLITE_SHM_EXCLUSIVE) || !index || index->fd < 0) {
        return rc;
    }
    const int kept = keepWritesInPlace(index, offset, count);
    if (kept != SQLITE_OK) real(f)->pMethods->xShmLock(real(f), offset, count, SQLITE_SHM_UNLOCK | SQLITE_SHM_EXCLUSIVE);
    return kept;
}

void shmBarrier(sqlite3_file* f) { real(f)->pMethods->xShmBarrier(real(f)); }

int shmUnmap(sqlite3_file* f, int deleteFlag) {
    const int rc = real(f)->pMethods->xShmUnmap(real(f), deleteFlag);
    std::lock_guard hold(guard());
    detach(shim(f));
    return rc;
}

int fileClose(sqlite3_file* f) {
    ShimFile* file = shim(f);
    if (file->index) shmUnmap(f, 0);
    const int rc = real(f)->pMethods ? real(f)->pMethods->xClose(real(f)) : SQLITE_OK;
    delete file->path;
    file->path = nullptr;
    return rc;
}

// With the database itself locked exclusive, SQLite writes the index without
// taking its slots (the checkpoint of the last connection to close): no
// other connection uses it then, so all of it is made this file's own first.
int fileLock(sqlite3_file* f, int level) {
    const int rc = real(f)->pMethods->xLock(real(f), level);
    Index* index = shim(f)->index;
    if (rc != SQLITE_OK || level != SQLITE_LOCK_EXCLUSIVE || !index || index->fd < 0) return rc;
    const int kept = keepWritesInPlace(index, 0, SQLITE_SHM_NLOCK);
    if (kept != SQLITE_OK) real(f)->pMethods->xUnlock(real(f), SQLITE_LOCK_SHARED);
    return kept;
}

const sqlite3_io_methods methods = {
    3,
    fileClose,
    [](sqlite3_file* f, void* b, int n, sqlite3_int64 o) { return real(f)->pMethods->xRead(real(f), b, n, o); },
    [](sqlite3_file* f, const void* b, int n, sqlite3_int64 o) { return real(f)->pMethods->xWrite(real(f), b, n, o); },
    [](sqlite3_file* f, sqlite3_int64 n) { return real(f)->pMethods->xTruncate(real(f), n); },
    [](sqlite3_file* f, int flags) { return real(f)->pMethods->xSync(real(f), flags); },
    [](sqlite3_file* f, sqlite3_int64* n) { return real(f)->pMethods->xFileSize(real(f), n); },
    fileLock,
    [](sqlite3_file* f, int l) { return real(f)->pMethods->xUnlock(real(f), l); },
    [](sqlite3_file* f, int* r) { return real(f)->pMethods->xCheckReservedLock(real(f), r); },
    [](sqlite3_file* f, int op, void* a) { return real(f)->pMethods->xFileControl(real(f), op, a); },
    [](sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); },
    [](sqlite3_file* f) { return real(f)->pMethods->xDeviceCharacteristics(real(f)); },
    shmMap,
    shmLock,
    shmBarrier,
    shmUnmap,
    [](sqlite3_file* f, sqlite3_int64 o, int n, void** p) { return real(f)->pMethods->xFetch(real(f), o, n, p); },
    [](sqlite3_file* f, sqlite3_int64 o, void* p) { return real(f)->pMethods->xUnfetch(real(f), o, p); },
};

int vfsOpen(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* outFlags) {
    ShimFile* file = shim(f);
    file->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(f) + sizeof(ShimFile));
    file->path = nullptr;
    file->index = nullptr;
    file->base.pMethods = nullptr;
    const int rc = defaultVfs()->xOpen(defaultVfs(), name, file->real, flags, outFlags);
    if (!file->real->pMethods) return rc;
    if (file->real->pMethods->iVersion < 3) {
        file->real->pMethods->xClose(file->real);
        return SQLITE_CANTOPEN;
    }
    file->path = new (std::nothrow) std::string(name ? name : "");
    if (!file->path) {
        file->real->pMethods->xClose(file->real);
        return SQLITE_NOMEM;
    }
    file->base.pMethods = &methods;
    return rc;
}

sqlite3_vfs* shimVfs() {
    static sqlite3_vfs vfs = [] {
        sqlite3_vfs v = *defaultVfs();
        v.iVersion = 3;
        v.szOsFile = static_cast<int>(sizeof(ShimFile)) + defaultVfs()->szOsFile;
        v.pNext = nullptr;
        v.zName = "tarnwick";
        v.pAppData = nullptr;
        v.xOpen = vfsOpen;
        v.xDelete = [](sqlite3_vfs*, const char* n, int s) { return defaultVfs()->xDelete(defaultVfs(), n, s); };
        v.xAccess = [](sqlite3_vfs*, const char* n, int fl, int* r) {
            return defaultVfs()->xAccess(defaultVfs(), n, fl, r);
        };
        v.xFullPathname = [](sqlite3_vfs*, const char* n, int size, char* out) {
            return defaultVfs()->xFullPathname(defaultVfs(), n, size, out);
        };
        v.xDlOpen = [](sqlite3_vfs*, const char* n) { return defaultVfs()->xDlOpen(defaultVfs(), n); };
        v.xDlError = [](sqlite3_vfs*, int n, char* out) { defaultVfs()->xDlError(defaultVfs(), n, out); };
        v.xDlSym = [](sqlite3_vfs*, void* h, const char* s) { return defaultVfs()->xDlSym(defaultVfs(), h, s); };
        v.xDlClose = [](sqlite3_vfs*, void* h) { defaultVfs()->xDlClose(defaultVfs(), h); };
        v.xRandomness = [](sqlite3_vfs*, int n, char* out) { return defaultVfs()->xRandomness(defaultVfs(), n, out); };
        v.xSleep = [](sqlite3_vfs*, int us) { return defaultVfs()->xSleep(defaultVfs(), us); };
        v.xCurrentTime = [](sqlite3_vfs*, double* t) { return defaultVfs()->xCurrentTime(defaultVfs(), t); };
        v.xGetLastError = [](sqlite3_vfs*, int n, char* out) {
            return defaultVfs()->xGetLastError(defaultVfs(), n, out);
        };
        v.xCurrentTimeInt64 = [](sqlite3_vfs*, sqlite3_int64* t) {
            return defaultVfs()->xCurrentTimeInt64(defaultVfs(), t);
        };
        v.xSetSystemCall = [](sqlite3_vfs*, const char* n, sqlite3_syscall_ptr p) {
            return defaultVfs()->xSetSystemCall(defaultVfs(), n, p);
        };
        v.xGetSystemCall = [](sqlite3_vfs*, const char* n) { return defaultVfs()->xGetSystemCall(defaultVfs(), n); };
        v.xNextSystemCall = [](sqlite3_vfs*, const char* n) {
            return defaultVfs()->xNextSystemCall(defaultVfs(), n);
        };
        return v;
    }();
    return &vfs;
}

}  // namespace

const char* WalIndexVfs::name() {
    static const bool registered = [] {
        sqlite3_initialize();
        return sqlite3_vfs_register(shimVfs(), 0) == SQLITE_OK;
    }();
    (void)registered;
    return "tarnwick";
}

std::optional<std::string> WalIndexVfs::indexPath(const std::string& databasePath) {
    struct stat db {};
    if (::stat(databasePath.c_str(), &db) != 0) return std::nullopt;
    std::lock_guard hold(guard());
    const auto found = indexes().find({db.st_dev, db.st_ino});
    if (found == indexes().end()) return std::nullopt;
    return found->second->path;
}

bool WalIndexVfs::inUse(const std::string& databasePath) {
    struct stat db {};
    if (::stat(databasePath.c_str(), &db) != 0) return false;
    {
        std::lock_guard hold(guard());
        const auto key = std::make_pair(db.st_dev, db.st_ino);
        if (indexes().count(key) != 0) return true;
    }
    // No connection of this process has the index, so closing this
    // descriptor releases no lock of ours. Each process that has it holds
    // the dead-man byte.
    const int fd = ::open((databasePath + "-shm").c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = deadManByte;
    lock.l_len = 1;
    const bool used = ::fcntl(fd, F_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
    ::close(fd);
    return used;
}

}  // namespace tarnwick
