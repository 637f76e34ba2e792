#include "Store/StateStore.hpp"

#include <sqlite3.h>

#include <cerrno>
#include <fcntl.h>
#include <cmath>
#include <cstring>
#include <limits>
#include <tuple>

#include <nlohmann/json.hpp>

#include "Foundation/TarnwickLog.hpp"
#include "Platform/FileIO.hpp"
#include "Platform/FileStatus.hpp"
#include "Platform/FolderEntries.hpp"
#include "Platform/PosixError.hpp"
#include "Platform/Rename.hpp"
#include "Platform/SysConstants.hpp"
#include "Platform/Volume.hpp"
#include "Platform/WalIndexVfs.hpp"

namespace tarnwick {

namespace {

using Value = SQLiteDB::Value;

constexpr const char* createMeta = "CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value TEXT NOT NULL)";

// `path` is the file's path as last written (absent in rows of older
// versions): its row follows the file's moves and goes when the file is gone.
constexpr const char* createTracked =
    "CREATE TABLE IF NOT EXISTS tracked(h INTEGER PRIMARY KEY, state INTEGER NOT NULL, "
    "backoff_level INTEGER NOT NULL DEFAULT 0, backoff_until INTEGER NOT NULL DEFAULT 0, "
    "saved INTEGER NOT NULL DEFAULT 0, seen_at INTEGER NOT NULL, path TEXT)";

// Items 2 to 7 of the schema, then the duplicate tables.
// Never destroyed: a store may still open while the process exits.
const std::string& schemaCore = *new std::string(std::string(
    "CREATE TABLE IF NOT EXISTS classes(key TEXT PRIMARY KEY, samples INTEGER NOT NULL, ratio_sum REAL NOT NULL, "
    "good INTEGER NOT NULL, bad INTEGER NOT NULL, skipped_since_probe INTEGER NOT NULL DEFAULT 0, "
    "used_at INTEGER NOT NULL DEFAULT 0);"
    "CREATE TABLE IF NOT EXISTS dir_patterns(pattern TEXT PRIMARY KEY, strikes INTEGER NOT NULL, "
    "backoff_until INTEGER NOT NULL, seen_at INTEGER NOT NULL DEFAULT 0);"
    "CREATE TABLE IF NOT EXISTS dirs(id INTEGER PRIMARY KEY, path TEXT NOT NULL UNIQUE);"
    "CREATE TABLE IF NOT EXISTS hot(dir_id INTEGER NOT NULL, name TEXT NOT NULL, hot_at INTEGER NOT NULL, "
    "defer_until INTEGER NOT NULL DEFAULT 0, attempts INTEGER NOT NULL DEFAULT 0, "
    "PRIMARY KEY(dir_id, name)) WITHOUT ROWID;"
    "CREATE INDEX IF NOT EXISTS hot_due ON hot(hot_at);") +
                                                  createTracked + ";");

constexpr const char* schemaDedup =
    "CREATE TABLE IF NOT EXISTS dedup_map(dev INTEGER NOT NULL, ino INTEGER NOT NULL, size INTEGER NOT NULL, "
    "seen INTEGER NOT NULL, PRIMARY KEY(dev, ino)) WITHOUT ROWID;"
    "CREATE INDEX IF NOT EXISTS dedup_map_size ON dedup_map(dev, size);"
    "CREATE TABLE IF NOT EXISTS dedup_hashes(dev INTEGER NOT NULL, ino INTEGER NOT NULL, size INTEGER NOT NULL, "
    "mtime_ns INTEGER NOT NULL, digest TEXT NOT NULL, seen INTEGER NOT NULL, PRIMARY KEY(dev, ino)) WITHOUT ROWID;"
    // Linux cannot open a file by device and inode: the last path of each mapped file.
    "CREATE TABLE IF NOT EXISTS dedup_paths(dev INTEGER NOT NULL, ino INTEGER NOT NULL, path TEXT NOT NULL, "
    "PRIMARY KEY(dev, ino)) WITHOUT ROWID;";

// The files whose dry-run estimate the counters hold, with the hash of the
// path each was estimated at (added later: files of older versions have
// rows without one).
constexpr const char* schemaEstimated =
    "CREATE TABLE IF NOT EXISTS estimated(dev INTEGER NOT NULL, ino INTEGER NOT NULL, size INTEGER NOT NULL, "
    "mtime_ns INTEGER NOT NULL, bytes INTEGER NOT NULL, h INTEGER, PRIMARY KEY(dev, ino)) WITHOUT ROWID";

constexpr const char* upsertMeta =
    "INSERT INTO meta(key,value) VALUES(?,?) ON CONFLICT(key) DO UPDATE SET value=excluded.value";
constexpr const char* deleteMeta = "DELETE FROM meta WHERE key=?";

std::string folderOf(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

bool fileExists(const std::string& path) {
    sys::FileStatus st;
    return sys::lstat(path, &st) == 0;
}

std::optional<std::int64_t> fileSize(const std::string& path) {
    sys::FileStatus st;
    if (sys::stat(path, &st) != 0) return std::nullopt;
    return st.size;
}

// Runs ROLLBACK after a failure inside a transaction; its own failure is ignored
// so that the first failure is the one the caller sees.
void rollbackQuietly(SQLiteDB& db) {
    try {
        db.exec("ROLLBACK");
    } catch (const SQLiteDB::Failure&) {
    }
}

// Beside the database: written when a statement finds the open file damaged,
// so that the next start moves it aside although it opens.
std::string damageMarkerPath(const std::string& path) { return path + ".damaged"; }

void writeDamageMarker(const std::string& path, const std::string& description) {
    sys::UniqueFd fd(sys::open(damageMarkerPath(path), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    // Without the marker the damage is found again by the next statement.
    if (fd) (void)sys::pwrite(fd.get(), description.data(), description.size(), 0);
}

std::optional<std::string> readDamageMarker(const std::string& path) {
    sys::UniqueFd fd(sys::open(damageMarkerPath(path), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return std::nullopt;
    std::string text(4096, '\0');
    const ssize_t n = sys::pread(fd.get(), text.data(), text.size(), 0);
    text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return text;
}

// Whether the file begins as every SQLite database does.
bool startsAsDatabase(const std::string& path) {
    static constexpr char header[] = "SQLite format 3";
    sys::UniqueFd fd(sys::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return false;
    char start[sizeof header] = {};
    return sys::pread(fd.get(), start, sizeof start, 0) == static_cast<ssize_t>(sizeof start) &&
           std::memcmp(start, header, sizeof header) == 0;
}

// Moves the database file, then its -wal and -shm files, to the first free
// "<path>.corrupt-<stamp>[.<n>]" name; returns that name.
std::string moveAside(const std::string& path, double now) {
    const std::string stamp = std::to_string(static_cast<std::int64_t>(std::floor(now)));
    const char* suffixes[] = {"", "-wal", "-shm"};
    // An earlier copy moved aside in the same second is never replaced: the
    // first free ".corrupt-<stamp>[.<n>]" name for all three files is used.
    std::string target;
    for (int n = 0;; ++n) {
        const std::string base = path + ".corrupt-" + stamp + (n == 0 ? "" : "." + std::to_string(n));
        bool taken = false;
        for (const char* suffix : suffixes) taken = taken || fileExists(base + suffix);
        if (taken) continue;
        if (sys::renamex(path, base, sys::RENAME_EXCL) == 0) {
            target = base;
            break;
        }
        const int code = errno;
        if (code != EEXIST) throw PosixError("rename " + path + " to " + base, code);
    }
    for (const char* suffix : {"-wal", "-shm"}) {
        const std::string from = path + suffix;
        if (!fileExists(from)) continue;
        if (sys::renamex(from, target + suffix, sys::RENAME_EXCL) != 0) {
            throw PosixError("rename " + from + " to " + target + suffix, errno);
        }
    }
    return target;
}

}  // namespace

StateStore::StateStore(const std::string& path, Environment environment) : path_(path), env_(std::move(environment)) {
    if (!env_.clock) env_.clock = Clock::system();
    if (!env_.hasRoomToVacuum) env_.hasRoomToVacuum = [](const std::string& p) { return hasRoomToVacuum(p); };
    open();
}

StateStore::~StateStore() {
    // Writes kept for a busy store were committed as far as their callers
    // know: one more try, and what still cannot be written is said.
    std::lock_guard hold(lock_);
    if (db_ && !kept_.empty()) {
        flushLocked();
        if (!kept_.empty() && !db_->handle()) {
            log().write("state write failed (" + std::to_string(kept_.size()) +
                        " writes kept while the store had no database, at close): " + db_->unavailableReason());
        } else if (!kept_.empty()) {
            log().write("state write failed (" + std::to_string(kept_.size()) +
                        " writes kept while another process held the store, at close): database is locked");
        }
    }
    // The connection closes before the other descriptor of its file: that
    // one's close drops the connection's record locks.
    db_.reset();
}

std::int64_t StateStore::nowSeconds() const {
    return static_cast<std::int64_t>(std::floor(env_.clock->now()));
}

TarnwickLog& StateStore::log() const { return env_.log ? *env_.log : TarnwickLog::shared(); }

void StateStore::open() {
    const std::string folder = folderOf(path_);
    if (!folder.empty()) {
        if (sys::makeFolders(folder, 0777) != 0) throw PosixError("create folder " + folder, errno);
    }
    wasteLock_ = std::make_unique<WasteReportLock>(path_);
    openConnection();
}

void StateStore::openConnection() {
    db_ = std::make_unique<SQLiteDB>(path_);
    // The file the connection opened, to tell when another takes its name.
    dbFile_ = sys::UniqueFd(sys::open(path_, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    db_->onDamage([path = path_](const SQLiteDB::Failure& failure) { writeDamageMarker(path, failure.description()); });
    db_->exec(createMeta);

    std::optional<std::string> key;
    db_->query("SELECT value FROM meta WHERE key=?", {"hash_key"},
               [&](const SQLiteDB::Row& row) { key = row.text(0); });
    if (key) hasher_ = PathHasher::fromKey(*key);
    if (!hasher_) {
        const std::string fresh = PathHasher::newKey();
        db_->run(upsertMeta, {"hash_key", fresh});
        hasher_ = PathHasher::fromKey(fresh);
    }

    const bool migrated = migrateOldLayout(*db_, *hasher_, nowSeconds());
    createSchema(migrated);
    translateTrackedDevices();
}

void StateStore::createSchema(bool migrated) {
    db_->exec(schemaCore);
    db_->exec(schemaDedup);
    db_->exec(schemaEstimated);
    // Files of older versions lack these columns; on newer ones the ALTER fails.
    try {
        db_->exec("ALTER TABLE classes ADD COLUMN used_at INTEGER NOT NULL DEFAULT 0");
    } catch (const SQLiteDB::Failure&) {
    }
    try {
        db_->exec("ALTER TABLE dir_patterns ADD COLUMN seen_at INTEGER NOT NULL DEFAULT 0");
    } catch (const SQLiteDB::Failure&) {
    }
    try {
        db_->exec("ALTER TABLE estimated ADD COLUMN h INTEGER");
    } catch (const SQLiteDB::Failure&) {
    }
    db_->exec("CREATE INDEX IF NOT EXISTS estimated_path ON estimated(h)");
    try {
        db_->exec("ALTER TABLE tracked ADD COLUMN path TEXT");
    } catch (const SQLiteDB::Failure&) {
    }
    db_->exec("CREATE INDEX IF NOT EXISTS tracked_path ON tracked(path)");
    // The identity of a compressed file, which its other names and its way
    // back into the watched folders share; unknown in rows of older versions.
    for (const char* column : {"dev", "ino"}) {
        try {
            db_->exec(std::string("ALTER TABLE tracked ADD COLUMN ") + column + " INTEGER");
        } catch (const SQLiteDB::Failure&) {
        }
    }
    db_->exec("CREATE INDEX IF NOT EXISTS tracked_inode ON tracked(ino)");
    const std::int64_t now = nowSeconds();
    db_->run("UPDATE classes SET used_at=? WHERE used_at=0", {now});
    db_->run("DELETE FROM classes WHERE key NOT LIKE '2|%'");
    db_->run("UPDATE dir_patterns SET seen_at=? WHERE seen_at=0", {now});

    std::int64_t mode = -1;
    try {
        db_->query("PRAGMA auto_vacuum", {}, [&](const SQLiteDB::Row& row) { mode = row.integer(0); });
    } catch (const SQLiteDB::Failure&) {
        mode = -1;
    }
    if (mode == 2 && !migrated) return;
    // Without room the next opening decides again.
    if (env_.hasRoomToVacuum(path_)) db_->exec("PRAGMA auto_vacuum=INCREMENTAL; VACUUM; PRAGMA wal_checkpoint(TRUNCATE);");
}

bool StateStore::hasRoomToVacuum(const std::string& path) {
    const std::int64_t size = fileSize(path).value_or(0);
    const std::string parent = folderOf(path);
    // Made, not assigned: GCC 12 at -O2 reports the inlined assignment of "."
    // as an out-of-bounds copy.
    const std::string folder = parent.empty() ? std::string(".") : parent;
    const std::int64_t free = sys::availableBytes(folder).value_or(std::numeric_limits<std::int64_t>::max());
    constexpr std::int64_t margin = 67108864;
    if (size > (std::numeric_limits<std::int64_t>::max() - margin) / 2) return false;
    return 2 * size + margin < free;
}

// Records kept before they named volumes by identity hold a device number,
// which a remount may change: each takes the identity of the volume its file
// lies on where its path still names a file with its inode, and waits for a
// later opening where it does not (a volume not mounted now).
void StateStore::translateTrackedDevices() {
    std::vector<std::tuple<std::int64_t, std::string, std::uint64_t>> kept;
    db_->query("SELECT h, path, ino FROM tracked WHERE dev>=0 AND ino IS NOT NULL AND path IS NOT NULL", {},
               [&](const SQLiteDB::Row& row) {
                   kept.emplace_back(row.integer(0), row.text(1), static_cast<std::uint64_t>(row.integer(2)));
               });
    std::vector<std::pair<std::int64_t, std::uint64_t>> found;
    for (const auto& [h, path, ino] : kept) {
        sys::FileStatus status;
        if (sys::lstat(path, &status) != 0 || status.ino != ino) continue;
        const std::uint64_t volume = sys::volumeIdentity(status, path);
        if (sys::isVolumeIdentity(volume)) found.emplace_back(h, volume);
    }
    if (found.empty()) return;
    db_->exec("BEGIN IMMEDIATE");
    try {
        for (const auto& [h, volume] : found) {
            db_->run("UPDATE tracked SET dev=? WHERE h=?", {static_cast<std::int64_t>(volume), h});
        }
        db_->exec("COMMIT");
    } catch (...) {
        rollbackQuietly(*db_);
        throw;
    }
}

bool StateStore::migrateOldLayout(SQLiteDB& db, const PathHasher& hasher, std::int64_t now) {
    bool hasFiles = false;
    try {
        db.query("SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name='files'", {},
                 [&](const SQLiteDB::Row& row) { hasFiles = row.integer(0) > 0; });
    } catch (const SQLiteDB::Failure&) {
        hasFiles = false;
    }
    bool oldDirs = false;
    db.query("PRAGMA table_info(dirs)", {}, [&](const SQLiteDB::Row& row) {
        if (row.text(1) == "pattern") oldDirs = true;
    });
    if (!hasFiles && !oldDirs) return false;

    db.exec("BEGIN IMMEDIATE");
    try {
        if (oldDirs) db.exec("ALTER TABLE dirs RENAME TO dir_patterns");
        if (hasFiles) {
            db.exec(createTracked);
            struct OldRow {
                std::string path;
                bool compressed;
                std::int64_t backoffUntil;
                std::int64_t backoffLevel;
                std::int64_t saved;
            };
            std::vector<OldRow> rows;
            db.query(
                "SELECT path, state='compressed', backoff_until, backoff_level, saved FROM files "
                "WHERE state='compressed' OR backoff_level>0",
                {}, [&](const SQLiteDB::Row& row) {
                    rows.push_back({row.text(0), row.integer(1) != 0, row.integer(2), row.integer(3), row.integer(4)});
                });
            for (const auto& r : rows) {
                db.run(
                    "INSERT INTO tracked(h,state,backoff_level,backoff_until,saved,seen_at,path) VALUES(?,?,?,?,?,?,?) "
                    "ON CONFLICT(h) DO NOTHING",
                    {hasher.hash(r.path), r.compressed ? 0 : 1, r.backoffLevel, r.backoffUntil,
                     r.compressed ? r.saved : 0, now, r.path});
            }
            db.exec("DROP TABLE files");
            for (const char* key : {"initial_scan_done", "scan_active", "scan_cursor", "scan_roots", "scan_mode"}) {
                db.run(deleteMeta, {key});
            }
        }
        db.exec("COMMIT");
    } catch (...) {
        rollbackQuietly(db);
        throw;
    }
    return true;
}

std::shared_ptr<StateStore> StateStore::openMovingCorruptAside(const std::string& path, double now,
                                                               Environment environment) {
    TarnwickLog& log = environment.log ? *environment.log : TarnwickLog::shared();
    const auto report = [&](const std::string& description, const std::string& target) {
        log.write("state database was corrupt (" + description + "); moved to " + target + ", starting a new one");
    };
    // Found damaged by a statement of an earlier run. SQLite deletes the -wal
    // and -shm files when its last connection closes: only those another
    // process kept open are still there to move.
    // A database another process is using is never moved from under it:
    // the damage, when real, is found again and moved at a later start.
    if (const auto description = readDamageMarker(path)) {
        if (fileExists(path) && !WalIndexVfs::inUse(path)) report(*description, moveAside(path, now));
        (void)sys::unlink(damageMarkerPath(path));
    }
    try {
        return std::make_shared<StateStore>(path, environment);
    } catch (const SQLiteDB::Failure& failure) {
        if (!failure.isDamagedDatabase() || !fileExists(path) || WalIndexVfs::inUse(path)) throw;
        report(failure.description(), moveAside(path, now));
        (void)sys::unlink(damageMarkerPath(path));
        return std::make_shared<StateStore>(path, environment);
    }
}

bool StateStore::reopenIfReplaced() {
    std::lock_guard hold(lock_);
    return _reopenIfReplaced();
}

bool StateStore::_reopenIfReplaced() {
    // Never inside a transaction: its writes would go with the old connection.
    if (db_->inTransaction()) return false;
    // A successor that could not be opened is tried again at each use.
    const bool detached = !db_->handle();
    if (!dbFile_ && !detached) return false;
    // Gone without a successor: nothing to open in its place.
    if (sys::access(path_, F_OK) != 0 || (!detached && sys::namesOpenFile(path_, dbFile_.get()))) return false;
    const std::string what = "state database " + path_ + " was replaced by another file while open";
    if (!startsAsDatabase(path_) || sys::access(path_, R_OK | W_OK) != 0) {
        if (!unusableSuccessorSaid_) {
            log().write(what + (detached ? ", one that is no database this user may write: writes wait until one opens"
                                         : ", one that is no database this user may write: writes go on into the replaced one"));
            unusableSuccessorSaid_ = true;
        }
        return false;
    }
    // The old connection's write-ahead log has the name the new file's will
    // have, and SQLite leaves it behind when its file was renamed over: it is
    // folded into the replaced file and emptied first, or the new file would
    // take its pages for its own. Another process reading the replaced file
    // keeps it from emptying: writes go on into that one until a later try.
    if (!detached) {
        bool emptied = false;
        try {
            db_->query("PRAGMA wal_checkpoint(TRUNCATE)", {},
                       [&](const SQLiteDB::Row& row) { emptied = row.integer(0) == 0; });
        } catch (const SQLiteDB::Failure&) {
            emptied = false;
        }
        if (!emptied) return false;
    }
    // The old connection goes before the new one opens.
    db_.reset();
    dbFile_ = sys::UniqueFd();
    const std::optional<PathHasher> oldHasher = std::move(hasher_);
    hasher_.reset();
    try {
        try {
            openConnection();
        } catch (const SQLiteDB::Failure& failure) {
            if (!failure.isDamagedDatabase()) throw;
            // As at start-up: a damaged database is moved aside and a new one started.
            const std::string target = moveAside(path_, env_.clock->now());
            log().write("state database was corrupt (" + failure.description() + "); moved to " + target +
                        ", starting a new one");
            hasher_.reset();
            openConnection();
        }
    } catch (const std::exception& error) {
        // No connection is left to write to: every statement fails with the
        // reason, deferrable writes wait in order, and each later use tries
        // the file again.
        const std::string reason = "state database " + path_ + " could not be opened (" + error.what() + ")";
        db_ = std::make_unique<SQLiteDB>(SQLiteDB::Failure(reason, SQLITE_CANTOPEN));
        dbFile_ = sys::UniqueFd();
        hasher_ = oldHasher;
        if (!unusableSuccessorSaid_) {
            log().write(what + ", one that could not be opened (" + error.what() + "): writes wait until it opens");
            unusableSuccessorSaid_ = true;
        }
        return false;
    }
    unusableSuccessorSaid_ = false;
    ++metaWrites_;
    log().write(what + "; reopened it: later writes go to the new file, and what the replaced one alone held is lost");
    return true;
}

// ---- meta ----

std::optional<std::string> StateStore::_meta(const std::string& key) {
    std::optional<std::string> value;
    try {
        db_->query("SELECT value FROM meta WHERE key=?", {key}, [&](const SQLiteDB::Row& row) { value = row.text(0); });
    } catch (const SQLiteDB::Failure&) {
        return std::nullopt;
    }
    return value;
}

std::optional<std::string> StateStore::meta(const std::string& key) {
    std::lock_guard hold(lock_);
    return _meta(key);
}

void StateStore::_setMeta(const std::string& key, const std::string& value) {
    ++metaWrites_;
    db_->run(upsertMeta, {key, value});
}

void StateStore::setMeta(const std::string& key, const std::string& value) {
    std::lock_guard hold(lock_);
    _setMeta(key, value);
}

void StateStore::_removeMeta(const std::vector<std::string>& keys) {
    ++metaWrites_;
    for (const auto& key : keys) db_->run(deleteMeta, {key});
}

void StateStore::removeMeta(const std::vector<std::string>& keys) {
    std::lock_guard hold(lock_);
    _removeMeta(keys);
}

std::uint64_t StateStore::metaWrites() {
    std::lock_guard hold(lock_);
    return metaWrites_;
}

std::optional<std::uint64_t> StateStore::lastEventID() {
    const auto text = meta("last_event_id");
    if (!text || text->empty()) return std::nullopt;
    std::string_view digits = *text;
    if (digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

void StateStore::saveEventID(std::uint64_t id) { setMeta("last_event_id", std::to_string(id)); }

namespace {
constexpr const char* finishedRescanKey = "rescan_finished";
}  // namespace

std::optional<FinishedRescan> StateStore::finishedRescan() {
    const auto text = meta(finishedRescanKey);
    if (!text) return std::nullopt;
    // Anything unreadable is no rescan: the next one examines every file.
    const auto json = nlohmann::json::parse(*text, nullptr, false);
    if (!json.is_object() || !json.contains("began") || !json["began"].is_number_integer() || !json.contains("roots") ||
        !json["roots"].is_array()) {
        return std::nullopt;
    }
    FinishedRescan rescan;
    rescan.began = json["began"].get<std::int64_t>();
    for (const auto& root : json["roots"]) {
        if (!root.is_string()) return std::nullopt;
        rescan.roots.push_back(root.get<std::string>());
    }
    // Settings not said are no settings in force now: every file is examined.
    if (json.contains("settings") && json["settings"].is_string()) rescan.settings = json["settings"].get<std::string>();
    return rescan;
}

void StateStore::saveFinishedRescan(const FinishedRescan& rescan) {
    const nlohmann::json json = {{"began", rescan.began}, {"roots", rescan.roots}, {"settings", rescan.settings}};
    setMeta(finishedRescanKey, json.dump());
}

void StateStore::forgetFinishedRescan() { removeMeta({finishedRescanKey}); }

void StateStore::addEstimates(std::int64_t count, std::int64_t bytes, std::int64_t skipped) {
    if (count <= 0 && bytes == 0 && skipped <= 0) return;
    std::lock_guard hold(lock_);
    _addCounters(count, bytes, skipped);
}

void StateStore::addEstimates(const std::vector<EstimatedFile>& files, std::int64_t skipped) {
    if (files.empty() && skipped <= 0) return;
    std::lock_guard hold(lock_);
    db_->exec("BEGIN IMMEDIATE");
    try {
        std::int64_t count = 0;
        std::int64_t bytes = 0;
        for (const auto& file : files) {
            const std::optional<std::int64_t> h =
                file.path.empty() ? std::nullopt : std::optional<std::int64_t>(hasher_->hash(file.path));
            if (h) {
                // Another inode or device at the same path is the same file seen
                // again (a safe save, a volume mounted again under another device
                // number) or a file moved over it: its estimate gives way.
                std::vector<std::pair<std::int64_t, std::int64_t>> replaced;  // (dev, ino)
                db_->query("SELECT dev, ino, bytes FROM estimated WHERE h=? AND NOT (dev=? AND ino=?)",
                           {*h, file.dev, file.ino}, [&](const SQLiteDB::Row& row) {
                               replaced.emplace_back(row.integer(0), row.integer(1));
                               bytes -= row.integer(2);
                           });
                for (const auto& [dev, ino] : replaced) db_->run("DELETE FROM estimated WHERE dev=? AND ino=?", {dev, ino});
                count -= static_cast<std::int64_t>(replaced.size());
            }
            std::optional<EstimatedFile> before;
            db_->query("SELECT size, mtime_ns, bytes FROM estimated WHERE dev=? AND ino=?", {file.dev, file.ino},
                       [&](const SQLiteDB::Row& row) {
                           before = EstimatedFile{file.dev, file.ino, row.integer(0), row.integer(1), row.integer(2)};
                       });
            if (!before) ++count;
            if (!before || before->size != file.size || before->mtimeNs != file.mtimeNs) {
                bytes += file.bytes - (before ? before->bytes : 0);
            }
            const SQLiteDB::Value path = h ? SQLiteDB::Value(*h) : SQLiteDB::Value();
            if (before && before->size == file.size && before->mtimeNs == file.mtimeNs) {
                // Unchanged, perhaps renamed: its estimate stays, under its path now.
                if (h) db_->run("UPDATE estimated SET h=? WHERE dev=? AND ino=?", {path, file.dev, file.ino});
                continue;
            }
            db_->run("INSERT INTO estimated(dev,ino,size,mtime_ns,bytes,h) VALUES(?,?,?,?,?,?) ON CONFLICT(dev,ino) DO "
                     "UPDATE SET size=excluded.size, mtime_ns=excluded.mtime_ns, bytes=excluded.bytes, h=excluded.h",
                     {file.dev, file.ino, file.size, file.mtimeNs, file.bytes, path});
        }
        _addCounters(count, bytes, skipped);
        db_->exec("COMMIT");
    } catch (...) {
        rollbackQuietly(*db_);
        throw;
    }
}

void StateStore::_addCounters(std::int64_t count, std::int64_t bytes, std::int64_t skipped) {
    const std::pair<const char*, std::int64_t> counters[] = {
        {"estimate_count", count}, {"estimate_bytes", bytes}, {"skipped_count", skipped}};
    for (const auto& [key, value] : counters) {
        if (value == 0) continue;
        db_->run(
            "INSERT INTO meta(key,value) VALUES(?,?) ON CONFLICT(key) DO UPDATE SET "
            "value=CAST(value AS INTEGER)+CAST(excluded.value AS INTEGER)",
            {key, std::to_string(value)});
    }
}

void StateStore::resetEstimates() {
    std::lock_guard hold(lock_);
    db_->exec("BEGIN IMMEDIATE");
    try {
        _removeMeta({"estimate_count", "estimate_bytes", "skipped_count"});
        db_->exec("DELETE FROM estimated");
        db_->exec("COMMIT");
    } catch (...) {
        rollbackQuietly(*db_);
        throw;
    }
}

std::int64_t StateStore::_count(const std::string& sql, std::initializer_list<SQLiteDB::Value> values) {
    std::int64_t count = 0;
    db_->query(sql, values, [&](const SQLiteDB::Row& row) { count = row.integer(0); });
    return count;
}

Totals StateStore::totals() {
    std::lock_guard hold(lock_);
    Totals totals;
    try {
        totals.hot = static_cast<int>(_count("SELECT COUNT(*) FROM hot", {}));
    } catch (const SQLiteDB::Failure&) {
    }
    try {
        // A churned file's row keeps what its parts compressed before still save.
        db_->query("SELECT COALESCE(SUM(state=0),0), COALESCE(SUM(saved),0) FROM tracked", {},
                   [&](const SQLiteDB::Row& row) {
                       totals.compressed = static_cast<int>(row.integer(0));
                       totals.savedBytes = row.integer(1);
                   });
    } catch (const SQLiteDB::Failure&) {
        totals.compressed = 0;
        totals.savedBytes = 0;
    }
    const auto counter = [&](const char* key) -> std::int64_t {
        try {
            return _count("SELECT CAST(value AS INTEGER) FROM meta WHERE key=?", {key});
        } catch (const SQLiteDB::Failure&) {
            return 0;
        }
    };
    totals.queued = static_cast<int>(counter("estimate_count"));
    totals.estimatedBytes = counter("estimate_bytes");
    totals.skipped = static_cast<int>(counter("skipped_count"));
    return totals;
}

void StateStore::applyMeta(const MetaChange& change) {
    if (change.upserts.empty() && change.deletes.empty()) return;
    std::lock_guard hold(lock_);
    ++metaWrites_;
    db_->exec("BEGIN IMMEDIATE");
    try {
        for (const auto& [key, value] : change.upserts) db_->run(upsertMeta, {key, value});
        for (const auto& key : change.deletes) db_->run(deleteMeta, {key});
        db_->exec("COMMIT");
    } catch (...) {
        rollbackQuietly(*db_);
        throw;
    }
}

void StateStore::saveWaste(const nlohmann::json& snapshot, const std::string& key) {
    // Encoded outside the mutex; object keys come out sorted.
    const std::string text = snapshot.dump();
    std::lock_guard hold(lock_);
    ++metaWrites_;
    db_->run(upsertMeta, {key, text});
}

}  // namespace tarnwick
