#include "Platform/WalIndexVfs.hpp"

#include <sqlite3.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "Platform/PosixError.hpp"

namespace tarnwick {

namespace {

// Lock bytes in the index file, where SQLite's own index keeps them.
constexpr off_t lockBase = 120;
constexpr off_t deadManByte = lockBase + SQLITE_SHM_NLOCK;

// One index per database file per process, shared by its connections.
struct Index {
    dev_t device = 0;
    ino_t inode = 0;
    std::string path;
    int fd = -1;
    int users = 0;
    int regionSize = 0;
    std::vector<void*> regions;
    int shared[SQLITE_SHM_NLOCK] = {};      // connections holding each slot shared
    bool exclusive[SQLITE_SHM_NLOCK] = {};  // a connection holds it exclusive
};

struct Connection {
    Index* index = nullptr;
    unsigned sharedMask = 0;
    unsigned exclusiveMask = 0;
};

// Our file: SQLite's own unix file follows it in the same allocation.
struct ShimFile {
    sqlite3_file base;
    sqlite3_file* real;
    std::string* path;  // the database's name, for its device and inode
    Connection* connection;
    bool fallback;  // this file's index is SQLite's own beside the database
    dev_t device;   // of the database, while fallback
    ino_t inode;
};

std::mutex& guard() {
    static std::mutex m;
    return m;
}

// A forked child inherits the map but none of the byte-range locks behind
// it: it starts a map of its own, leaving the parent's entries to the
// connections the child may have inherited.
std::map<std::pair<dev_t, ino_t>, Index*>& indexes() {
    static std::map<std::pair<dev_t, ino_t>, Index*> all;
    static pid_t owner = ::getpid();
    if (owner != ::getpid()) {
        all.clear();
        owner = ::getpid();
    }
    return all;
}

// Connections of this process whose index is SQLite's own beside the
// database, by database: the process's next connection joins them.
std::map<std::pair<dev_t, ino_t>, int>& besideUsers() {
    static std::map<std::pair<dev_t, ino_t>, int> all;
    static pid_t owner = ::getpid();
    if (owner != ::getpid()) {
        all.clear();
        owner = ::getpid();
    }
    return all;
}

// Set by tests before any store opens; its own lock, since the choice is made under the guard.
std::mutex& testFoldersLock() {
    static std::mutex m;
    return m;
}

std::optional<std::vector<std::string>>& testFolders() {
    static std::optional<std::vector<std::string>> folders;
    return folders;
}

std::function<void(const std::string&)>& noticeReceiver() {
    static std::function<void(const std::string&)> receiver;
    return receiver;
}

const void*& noticeOwner() {
    static const void* owner = nullptr;
    return owner;
}

void notice(const std::string& text) {
    if (noticeReceiver()) noticeReceiver()(text);
}

sqlite3_vfs* defaultVfs() {
    static sqlite3_vfs* unix = sqlite3_vfs_find("unix");
    return unix;
}

ShimFile* shim(sqlite3_file* f) { return reinterpret_cast<ShimFile*>(f); }
sqlite3_file* real(sqlite3_file* f) { return shim(f)->real; }

// A byte-range lock on the index file, never waiting: 0, or the errno.
int rangeLock(int fd, short type, off_t start, off_t length, bool wait = false) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = start;
    lock.l_len = length;
    while (::fcntl(fd, wait ? F_SETLKW : F_SETLK, &lock) != 0) {
        if (errno != EINTR) return errno;
    }
    return 0;
}

void releaseIndex(Index* index, bool remove) {
    for (void* region : index->regions) ::munmap(region, static_cast<std::size_t>(index->regionSize));
    // Only the last process out (the one that gets the dead-man lock
    // exclusive) may remove the index: the next one in would reset it anyway,
    // and a stale index would hold memory until the machine restarts.
    (void)remove;
    if (rangeLock(index->fd, F_WRLCK, deadManByte, 1) == 0) ::unlink(index->path.c_str());
    ::close(index->fd);
    const auto found = indexes().find({index->device, index->inode});
    if (found != indexes().end() && found->second == index) indexes().erase(found);
    delete index;
}

// Whether some process has the index at path open: each holds its dead-man
// byte, as SQLite's own processes do on the index beside the database. Only
// asked while this process has no connection to that index, so closing the
// descriptor here releases no lock of ours.
bool inUse(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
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

// A folder in which only its owner (and root) can make or remove files.
bool privateFolderOf(const std::string& folder, uid_t owner) {
    struct stat st {};
    return ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == owner &&
           (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The folder when it is the owner's private one, made so when it is missing
// and may be (only the last candidate: the runtime folder is the system's to make).
bool usableFolder(const std::string& folder, uid_t owner, bool make) {
    if (privateFolderOf(folder, owner)) return true;
    if (!make) return false;
    if (::mkdir(folder.c_str(), 0700) != 0) return false;
    if (::geteuid() != owner && ::lchown(folder.c_str(), owner, static_cast<gid_t>(-1)) != 0) return false;
    return privateFolderOf(folder, owner);
}

// Held while a process chooses the index of a database, so that two
// processes choosing at once see each other's choice.
class ChoiceLock {
public:
    explicit ChoiceLock(const std::string& databasePath) {
        const auto slash = databasePath.rfind('/');
        const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : databasePath.substr(0, slash);
        fd_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        while (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    ~ChoiceLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    ChoiceLock(const ChoiceLock&) = delete;
    ChoiceLock& operator=(const ChoiceLock&) = delete;

private:
    int fd_ = -1;
};

// Opens (or makes) the index file at path for the database, as the owner's;
// -1 with the refusal, or an SQLite error code in *rc. Called under the guard.
int openIndexFile(const std::string& path, const struct stat& db, std::string* refusal, int* rc) {
    const mode_t mode = db.st_mode & 0777;
    // The last process out removes the index; one that opened it just
    // before then finds the name gone, or another file's, and opens again.
    for (int attempt = 0; attempt < 100; ++attempt) {
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd < 0) {
            *refusal = PosixError::describe(path, errno);
            return -1;
        }
        struct stat own {};
        // Root gives the index to the database's owner, as SQLite does with
        // its own, so that the owner's processes share it rather than refuse it.
        if (::geteuid() == 0 && ::fstat(fd, &own) == 0 && own.st_uid == 0 && db.st_uid != 0) {
            (void)!::fchown(fd, db.st_uid, db.st_gid);
        }
        const uid_t expected = ::geteuid() == 0 ? db.st_uid : ::geteuid();
        if (::fstat(fd, &own) != 0 || !S_ISREG(own.st_mode) || (own.st_uid != expected && own.st_uid != ::geteuid())) {
            ::close(fd);
            *refusal = path + ": not a file of this user";
            return -1;
        }
        // The mode the database has, as SQLite gives its own index.
        if ((own.st_mode & 0777) != mode) ::fchmod(fd, mode);
        // The first process in resets what a crashed one left; every process
        // then holds the dead-man lock shared for as long as it has the index.
        if (rangeLock(fd, F_WRLCK, deadManByte, 1) == 0) {
            if (::ftruncate(fd, 0) != 0) {
                ::close(fd);
                *rc = SQLITE_IOERR_SHMOPEN;
                return -1;
            }
        }
        if (rangeLock(fd, F_RDLCK, deadManByte, 1, true) != 0) {
            ::close(fd);
            *rc = SQLITE_IOERR_SHMOPEN;
            return -1;
        }
        struct stat named {};
        if (::stat(path.c_str(), &named) == 0 && named.st_ino == own.st_ino && named.st_dev == own.st_dev) return fd;
        ::close(fd);
    }
    *rc = SQLITE_IOERR_SHMOPEN;
    return -1;
}

// Where the connection's index is to be, chosen by every process alike from
// what the file system shows: an index some process uses already (in a
// candidate folder, or SQLite's own beside the database), else the first
// candidate folder that is the owner's private one. Two indexes for one
// log would corrupt the database. Called under the guard; SQLITE_OK with
// file->connection set, or with *beside set (and a reason to log when the
// index could not be ours), or an error code.
int attach(ShimFile* file, bool* beside, std::string* refusal) {
    struct stat db {};
    if (::stat(file->path->c_str(), &db) != 0) return SQLITE_IOERR_FSTAT;
    const auto key = std::make_pair(db.st_dev, db.st_ino);
    // This process's other connections decided already.
    if (besideUsers().count(key) != 0) {
        *beside = true;
        return SQLITE_OK;
    }
    auto found = indexes().find(key);
    Index* index = nullptr;
    if (found != indexes().end()) {
        index = found->second;
    } else {
        const ChoiceLock choosing(*file->path);
        const std::string name = WalIndexVfs::indexName(db.st_dev, db.st_ino);
        const std::vector<std::string> folders = WalIndexVfs::indexFolders(db.st_uid);
        std::optional<std::string> chosen;
        for (const auto& folder : folders) {
            if (privateFolderOf(folder, db.st_uid) && inUse(folder + "/" + name)) {
                chosen = folder + "/" + name;
                break;
            }
        }
        if (!chosen && inUse(*file->path + "-shm")) {
            *beside = true;
            return SQLITE_OK;
        }
        for (std::size_t i = 0; !chosen && i < folders.size(); ++i) {
            if (usableFolder(folders[i], db.st_uid, i + 1 == folders.size())) chosen = folders[i] + "/" + name;
        }
        if (!chosen) {
            *beside = true;
            *refusal = "no private folder of the database's owner for it (" + folders.back() + ")";
            return SQLITE_OK;
        }
        int rc = SQLITE_OK;
        const int fd = openIndexFile(*chosen, db, refusal, &rc);
        if (fd < 0) {
            if (rc != SQLITE_OK) return rc;
            *beside = true;
            return SQLITE_OK;
        }
        index = new Index;
        index->device = db.st_dev;
        index->inode = db.st_ino;
        index->path = *chosen;
        index->fd = fd;
        indexes().emplace(key, index);
    }
    ++index->users;
    file->connection = new Connection;
    file->connection->index = index;
    return SQLITE_OK;
}

// The connection's index is SQLite's own beside the database from now on.
void joinBeside(ShimFile* file) {
    struct stat db {};
    file->fallback = true;
    file->device = 0;
    file->inode = 0;
    if (::stat(file->path->c_str(), &db) != 0) return;
    file->device = db.st_dev;
    file->inode = db.st_ino;
    ++besideUsers()[{db.st_dev, db.st_ino}];
}

void leaveBeside(ShimFile* file) {
    file->fallback = false;
    const auto found = besideUsers().find({file->device, file->inode});
    if (found != besideUsers().end() && --found->second <= 0) besideUsers().erase(found);
}

int shmMap(sqlite3_file* f, int region, int regionSize, int extend, void volatile** out) {
    ShimFile* file = shim(f);
    if (file->fallback) return real(f)->pMethods->xShmMap(real(f), region, regionSize, extend, out);
    std::lock_guard hold(guard());
    *out = nullptr;
    if (!file->connection) {
        std::string refusal;
        bool beside = false;
        const int rc = attach(file, &beside, &refusal);
        if (rc != SQLITE_OK) return rc;
        if (beside) {
            if (!refusal.empty()) notice("the database index stays beside the database: " + refusal);
            joinBeside(file);
            return real(f)->pMethods->xShmMap(real(f), region, regionSize, extend, out);
        }
    }
    Index* index = file->connection->index;
    if (index->regionSize == 0) index->regionSize = regionSize;
    if (regionSize != index->regionSize) return SQLITE_IOERR_SHMMAP;
    if (static_cast<int>(index->regions.size()) <= region) {
        const off_t needed = static_cast<off_t>(region + 1) * regionSize;
        struct stat st {};
        if (::fstat(index->fd, &st) != 0) return SQLITE_IOERR_SHMSIZE;
        if (st.st_size < needed) {
            if (!extend) return SQLITE_OK;
            // Real pages now (zero-filled), so that a full memory file system
            // is an error here rather than a signal later.
            const long page = ::sysconf(_SC_PAGESIZE);
            for (off_t at = st.st_size / page * page + page - 1; at < needed; at += page) {
                const char zero = 0;
                if (::pwrite(index->fd, &zero, 1, at) != 1) return SQLITE_IOERR_SHMSIZE;
            }
            if (::ftruncate(index->fd, needed) != 0) return SQLITE_IOERR_SHMSIZE;
        }
        while (static_cast<int>(index->regions.size()) <= region) {
            const off_t at = static_cast<off_t>(index->regions.size()) * regionSize;
            void* mapped = ::mmap(nullptr, static_cast<std::size_t>(regionSize), PROT_READ | PROT_WRITE, MAP_SHARED,
                                  index->fd, at);
            if (mapped == MAP_FAILED) return SQLITE_IOERR_SHMMAP;
            index->regions.push_back(mapped);
        }
    }
    *out = index->regions[static_cast<std::size_t>(region)];
    return SQLITE_OK;
}

int shmLock(sqlite3_file* f, int offset, int count, int flags) {
    ShimFile* file = shim(f);
    if (file->fallback) return real(f)->pMethods->xShmLock(real(f), offset, count, flags);
    if (offset < 0 || count < 1 || offset + count > SQLITE_SHM_NLOCK) return SQLITE_MISUSE;
    std::lock_guard hold(guard());
    Connection* c = file->connection;
    if (!c) return SQLITE_IOERR_SHMLOCK;
    Index* index = c->index;
    const unsigned mask = ((1u << (offset + count)) - 1u) & ~((1u << offset) - 1u);
    if (flags & SQLITE_SHM_UNLOCK) {
        for (int slot = offset; slot < offset + count; ++slot) {
            const unsigned bit = 1u << slot;
            bool last = false;
            if (c->exclusiveMask & bit) {
                index->exclusive[slot] = false;
                last = true;
            } else if (c->sharedMask & bit) {
                last = --index->shared[slot] == 0;
            }
            if (last && rangeLock(index->fd, F_UNLCK, lockBase + slot, 1) != 0) return SQLITE_IOERR_UNLOCK;
        }
        c->sharedMask &= ~mask;
        c->exclusiveMask &= ~mask;
        return SQLITE_OK;
    }
    if (flags & SQLITE_SHM_SHARED) {
        // SQLite takes shared locks one slot at a time.
        if (c->sharedMask & mask) return SQLITE_OK;
        if (index->exclusive[offset]) return SQLITE_BUSY;
        if (index->shared[offset] == 0) {
            const int error = rangeLock(index->fd, F_RDLCK, lockBase + offset, 1);
            if (error == EAGAIN || error == EACCES) return SQLITE_BUSY;
            if (error != 0) return SQLITE_IOERR_LOCK;
        }
        ++index->shared[offset];
        c->sharedMask |= mask;
        return SQLITE_OK;
    }
    // Exclusive: no other connection of this process may hold any of the slots.
    for (int slot = offset; slot < offset + count; ++slot) {
        const unsigned bit = 1u << slot;
        if (c->exclusiveMask & bit) continue;
        const int others = index->shared[slot] - ((c->sharedMask & bit) ? 1 : 0);
        if (index->exclusive[slot] || others > 0) return SQLITE_BUSY;
    }
    if ((c->exclusiveMask & mask) == mask) return SQLITE_OK;
    const int error = rangeLock(index->fd, F_WRLCK, lockBase + offset, count);
    if (error == EAGAIN || error == EACCES) return SQLITE_BUSY;
    if (error != 0) return SQLITE_IOERR_LOCK;
    for (int slot = offset; slot < offset + count; ++slot) {
        const unsigned bit = 1u << slot;
        if (c->sharedMask & bit) --index->shared[slot];
        index->exclusive[slot] = true;
    }
    c->sharedMask &= ~mask;
    c->exclusiveMask |= mask;
    return SQLITE_OK;
}

void shmBarrier(sqlite3_file* f) {
    if (shim(f)->fallback) {
        real(f)->pMethods->xShmBarrier(real(f));
        return;
    }
    std::atomic_thread_fence(std::memory_order_seq_cst);
    std::lock_guard hold(guard());
}

void detach(ShimFile* file, bool remove) {
    Connection* c = file->connection;
    if (!c) return;
    Index* index = c->index;
    delete c;
    file->connection = nullptr;
    if (--index->users == 0) releaseIndex(index, remove);
}

int shmUnmap(sqlite3_file* f, int deleteFlag) {
    ShimFile* file = shim(f);
    if (file->fallback) {
        {
            std::lock_guard hold(guard());
            leaveBeside(file);
        }
        return real(f)->pMethods->xShmUnmap(real(f), deleteFlag);
    }
    if (!file->connection) return SQLITE_OK;
    shmLock(f, 0, SQLITE_SHM_NLOCK, SQLITE_SHM_UNLOCK);
    std::lock_guard hold(guard());
    detach(file, deleteFlag != 0);
    return SQLITE_OK;
}

int fileClose(sqlite3_file* f) {
    ShimFile* file = shim(f);
    if (file->connection) shmUnmap(f, 0);
    if (file->fallback) {
        std::lock_guard hold(guard());
        leaveBeside(file);
    }
    const int rc = real(f)->pMethods ? real(f)->pMethods->xClose(real(f)) : SQLITE_OK;
    delete file->path;
    file->path = nullptr;
    return rc;
}

const sqlite3_io_methods methods = {
    3,
    fileClose,
    [](sqlite3_file* f, void* b, int n, sqlite3_int64 o) { return real(f)->pMethods->xRead(real(f), b, n, o); },
    [](sqlite3_file* f, const void* b, int n, sqlite3_int64 o) { return real(f)->pMethods->xWrite(real(f), b, n, o); },
    [](sqlite3_file* f, sqlite3_int64 n) { return real(f)->pMethods->xTruncate(real(f), n); },
    [](sqlite3_file* f, int flags) { return real(f)->pMethods->xSync(real(f), flags); },
    [](sqlite3_file* f, sqlite3_int64* n) { return real(f)->pMethods->xFileSize(real(f), n); },
    [](sqlite3_file* f, int l) { return real(f)->pMethods->xLock(real(f), l); },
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
    file->connection = nullptr;
    file->fallback = false;
    file->device = 0;
    file->inode = 0;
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

std::string WalIndexVfs::indexName(dev_t device, ino_t inode) {
    char name[64];
    std::snprintf(name, sizeof name, "tarnwick-index-%llx-%llx", static_cast<unsigned long long>(device),
                  static_cast<unsigned long long>(inode));
    return name;
}

std::vector<std::string> WalIndexVfs::indexFolders(uid_t owner) {
    {
        std::lock_guard hold(testFoldersLock());
        if (testFolders()) return *testFolders();
    }
    const std::string user = std::to_string(owner);
    return {"/run/user/" + user, "/dev/shm/tarnwick-" + user};
}

std::optional<std::string> WalIndexVfs::indexPath(const std::string& databasePath) {
    struct stat db {};
    if (::stat(databasePath.c_str(), &db) != 0) return std::nullopt;
    std::lock_guard hold(guard());
    const auto found = indexes().find({db.st_dev, db.st_ino});
    if (found == indexes().end()) return std::nullopt;
    return found->second->path;
}

void WalIndexVfs::setIndexFoldersForTesting(std::optional<std::vector<std::string>> folders) {
    std::lock_guard hold(testFoldersLock());
    testFolders() = std::move(folders);
}

void WalIndexVfs::setNotice(const void* owner, std::function<void(const std::string&)> receiver) {
    std::lock_guard hold(guard());
    noticeOwner() = owner;
    noticeReceiver() = std::move(receiver);
}

void WalIndexVfs::clearNotice(const void* owner) {
    std::lock_guard hold(guard());
    if (noticeOwner() != owner) return;
    noticeOwner() = nullptr;
    noticeReceiver() = nullptr;
}

}  // namespace tarnwick
