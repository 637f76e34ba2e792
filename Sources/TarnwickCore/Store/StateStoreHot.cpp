/*
 * Keeps the queue of files waiting to be handled: a row of hot holds a file's name, times and
 * attempts, and points to its folder in dirs. addHot and markHot fill the queue, due reads what is
 * ripe, and the methods for single files postpone, retry or drop entries. Those single-file writes
 * pass through _deferOrRun, which runs them now or keeps them for later in their order. The
 * methods with a leading underscore do not lock; their callers hold lock_.
 */
#include "Store/FolderPattern.hpp"
#include "Store/PathSplit.hpp"
#include "Store/StateStore.hpp"

namespace tarnwick {

namespace {

// Never destroyed, like the other texts here: a walk still running while the
// process exits may still write through the store.
// The one upsert of a hot row. ?4 is the lower bound of defer_until; the
// file's tracked back-off raises it further.
const std::string& insertHot = *new std::string(
    "INSERT INTO hot(dir_id,name,hot_at,defer_until,attempts) "
    "VALUES(?1,?2,?3,MAX(?4,COALESCE((SELECT backoff_until FROM tracked WHERE h=?5),0)),?6)");
// A postponement is never shortened.
const std::string& upsertHotUpdate = *new std::string(
    insertHot +
    " ON CONFLICT(dir_id,name) DO UPDATE SET hot_at=excluded.hot_at, attempts=excluded.attempts, "
    "defer_until=MAX(hot.defer_until, excluded.defer_until)");
// For a file already queued this changes nothing: its time, postponement and attempts stay.
const std::string& upsertHotKeep = *new std::string(insertHot + " ON CONFLICT(dir_id,name) DO NOTHING");

}  // namespace

// The hash is not stored; it finds the file's tracked back-off. With a lower bound of 0 and a
// back-off until 500 a new row gets defer_until 500, while an existing row with 700 stays at 700
// when updated. The values must keep the order of ?1 to ?6.
void StateStore::upsertHot(std::int64_t dirID, const std::string& name, std::int64_t hash, std::int64_t hotAt,
                           std::int64_t lowerBound, std::int64_t attempts, bool update) {
    db_->run(update ? upsertHotUpdate : upsertHotKeep, {dirID, name, hotAt, lowerBound, hash, attempts});
}

// With create set, the result holds an id or the call throws, which is why callers dereference it
// unchecked. Without create, an empty result means that the folder is unknown or could not be
// read.
std::optional<std::int64_t> StateStore::_dirID(const std::string& folder, bool create) {
    const auto lookup = [&]() -> std::optional<std::int64_t> {
        std::optional<std::int64_t> id;
        // A failed read counts as not found. When creating, the INSERT is then tried and reports
        // the trouble by throwing.
        try {
            db_->query("SELECT id FROM dirs WHERE path=?", {folder},
                       [&](const SQLiteDB::Row& row) { id = row.integer(0); });
        } catch (const SQLiteDB::Failure&) {
            return std::nullopt;
        }
        return id;
    };
    if (auto id = lookup()) return id;
    if (!create) return std::nullopt;
    db_->run("INSERT INTO dirs(path) VALUES(?)", {folder});
    if (auto id = lookup()) return id;
    // Only a read failing right after the insert gets here.
    throw SQLiteDB::Failure("SELECT id FROM dirs WHERE path=?: the new folder row cannot be read", 1);
}

// Works on the connection passed in, not on the store's own. A failed read looks like a file that
// is not queued.
std::optional<HotState> StateStore::readHotRow(SQLiteDB& db, const std::string& path) {
    const PathSplit split = PathSplit::of(path);
    std::optional<HotState> row;
    try {
        db.query("SELECT hot.hot_at,hot.defer_until,hot.attempts FROM hot JOIN dirs ON dirs.id=hot.dir_id "
                 "WHERE dirs.path=? AND hot.name=?",
                 {split.folder, split.name},
                 [&](const SQLiteDB::Row& r) { row = HotState{r.integer(0), r.integer(1), r.integer(2)}; });
    } catch (const SQLiteDB::Failure&) {
        return std::nullopt;
    }
    return row;
}

std::optional<HotState> StateStore::_hotRow(const std::string& path) { return readHotRow(*db_, path); }

// Looks the folder up without creating it, since an unknown folder has no queued files. The dirs
// row stays even when its last file goes; _trimHot and orphanDirectories clear such rows.
void StateStore::_deleteHot(const std::string& path) {
    const PathSplit split = PathSplit::of(path);
    const auto id = _dirID(split.folder, false);
    if (!id) return;
    db_->run("DELETE FROM hot WHERE dir_id=? AND name=?", {*id, split.name});
}

// Tells whether the pattern of the file's folder is still in back-off. The answer is the same for
// all files of one folder, so memo spares a query per file; it holds for one value of now and must
// not outlive the batch.
bool StateStore::_inChurnBackoff(const std::string& path, std::int64_t now,
                                 std::unordered_map<std::string, bool>& memo) {
    PathSplit split = PathSplit::of(path);
    if (const auto found = memo.find(split.folder); found != memo.end()) return found->second;
    // Stays 0 when the pattern has no row, which lets the file through.
    std::int64_t until = 0;
    try {
        db_->query("SELECT backoff_until FROM dir_patterns WHERE pattern=?", {FolderPattern::collapse(split.folder)},
                   [&](const SQLiteDB::Row& row) { until = row.integer(0); });
    } catch (const SQLiteDB::Failure&) {
        until = 0;
    }
    const bool answer = now < until;
    // Moves the folder string away, so split.folder must not be used after this.
    memo.emplace(std::move(split.folder), answer);
    return answer;
}

// Keeps the queue within hotCap_ by dropping the rows with the oldest hot_at. If the count cannot
// be read, nothing is trimmed.
void StateStore::_trimHot() {
    std::int64_t count = 0;
    try {
        count = _count("SELECT COUNT(*) FROM hot", {});
    } catch (const SQLiteDB::Failure&) {
        count = 0;
    }
    if (count <= hotCap_) return;
    // Nine tenths of the cap stay, so the trim does not run on every insert.
    const std::int64_t keep = hotCap_ * 9 / 10;
    db_->run("DELETE FROM hot WHERE (dir_id,name) IN (SELECT dir_id,name FROM hot ORDER BY hot_at LIMIT ?)",
             {count - keep});
    // Folders whose last queued file was trimmed go too.
    db_->run("DELETE FROM dirs WHERE id NOT IN (SELECT dir_id FROM hot)");
}

// Queues the files in one transaction of its own, so it must not be called inside another. Files
// in a folder under back-off are skipped. With refresh, a file already queued takes the new time
// and starts again at 0 attempts; without it, its entry stays as it is.
void StateStore::_addHot(const std::vector<std::pair<std::string, std::int64_t>>& files, bool refresh) {
    const std::int64_t now = nowSeconds();
    db_->exec("BEGIN IMMEDIATE");
    try {
        std::unordered_map<std::string, bool> memo;
        std::unordered_map<std::string, std::int64_t> folders;
        for (const auto& [path, hotTime] : files) {
            if (_inChurnBackoff(path, now, memo)) continue;
            PathSplit split = PathSplit::of(path);
            auto folder = folders.find(split.folder);
            // The folder's id is looked up or created at its first file and reused for the rest of
            // the batch.
            if (folder == folders.end()) {
                folder = folders.emplace(split.folder, *_dirID(split.folder, true)).first;
            }
            upsertHot(folder->second, split.name, hasher_->hash(path), hotTime, 0, 0, refresh);
        }
        // Trimming has to wait until the loop is done: it deletes folders without files, and the
        // ids in folders would then point to rows that are gone.
        _trimHot();
        db_->exec("COMMIT");
    } catch (...) {
        // A failing ROLLBACK is swallowed so that the caller gets the error that caused it.
        try {
            db_->exec("ROLLBACK");
        } catch (const SQLiteDB::Failure&) {
        }
        throw;
    }
}

void StateStore::addHot(const std::vector<std::pair<std::string, std::int64_t>>& files, bool refresh) {
    std::lock_guard hold(lock_);
    _addHot(files, refresh);
}

// Gives all paths the same time and refreshes entries already queued, so their cooldown starts
// anew.
void StateStore::markHot(const std::vector<std::string>& paths, std::int64_t at) {
    std::vector<std::pair<std::string, std::int64_t>> files;
    files.reserve(paths.size());
    for (const auto& path : paths) files.emplace_back(path, at);
    addHot(files, true);
}

// Lists files whose cooldown and postponement have both passed, oldest first. At 1000 with a
// cooldown of 300, a file hot at 700 is due and one hot at 701 is not. The rows stay in the queue,
// so a file is listed again until something removes or postpones it.
std::vector<TrackedFile> StateStore::due(std::int64_t now, std::int64_t cooldown, int limit) {
    std::lock_guard hold(lock_);
    std::vector<TrackedFile> files;
    try {
        db_->query(
            "SELECT dirs.path, hot.name, hot.hot_at, hot.defer_until FROM hot JOIN dirs ON dirs.id=hot.dir_id "
            "WHERE hot.hot_at<=? AND hot.defer_until<=? ORDER BY hot.hot_at LIMIT ?",
            {now - cooldown, now, limit}, [&](const SQLiteDB::Row& row) {
                TrackedFile file;
                file.path = PathSplit::join(row.text(0), row.text(1));
                file.state = FileState::hot;
                file.hotAt = row.integer(2);
                file.backoffUntil = row.integer(3);
                files.push_back(std::move(file));
            });
    } catch (const SQLiteDB::Failure&) {
        // The rows read before the failure are the answer.
    }
    return files;
}

// Decides when a write happens; the caller holds lock_. An open batch takes it into pending_, a
// store that cannot write now takes it into kept_, otherwise it runs here and its errors reach the
// caller. A new write does not overtake one that still waits. As it may run long after the call,
// it must capture its values by copy.
void StateStore::_deferOrRun(Write write) {
    if (pending_) {
        pending_->push_back(std::move(write));
        return;
    }
    // Writes a busy store kept go first; while they still wait, so does this one.
    if (!kept_.empty()) flushLocked();
    // A replaced database is looked for just when no older write is waiting.
    if (kept_.empty()) _reopenIfReplaced();
    if (!kept_.empty() || !db_->handle()) {
        kept_.push_back(std::move(write));
        return;
    }
    write();
}

void StateStore::forget(const std::string& path) {
    std::lock_guard hold(lock_);
    _deferOrRun([this, path] { _deleteHot(path); });
}

// Takes the file out of the queue and out of tracked as one deferred write.
void StateStore::remove(const std::string& path) {
    std::lock_guard hold(lock_);
    _deferOrRun([this, path] {
        _deleteHot(path);
        db_->run("DELETE FROM tracked WHERE h=?", {hasher_->hash(path)});
        // A folder that went takes the rows of every file below it along.
        db_->run("DELETE FROM tracked WHERE path>? AND path<?", {path + "/", path + "0"});
    });
}

// Postpones a file and restarts its cooldown at the time of the call, even if the write runs
// later. An existing later postponement wins, and the attempts counted so far are kept.
void StateStore::deferUntil(const std::string& path, std::int64_t until) {
    std::lock_guard hold(lock_);
    const std::int64_t now = nowSeconds();
    _deferOrRun([this, path, until, now] {
        // Read when the write runs, not when it is queued, so that the changes of writes waiting
        // before it are seen.
        const auto row = _hotRow(path);
        const PathSplit split = PathSplit::of(path);
        const auto id = _dirID(split.folder, true);
        upsertHot(*id, split.name, hasher_->hash(path), now, until, row ? row->attempts : 0, true);
    });
}

// Postpones like deferUntil, but leaves the cooldown of a queued file alone: the hotAt passed in
// counts just for a file not yet in the queue.
void StateStore::hold(const std::string& path, std::int64_t hotAt, std::int64_t until) {
    std::lock_guard hold(lock_);
    _deferOrRun([this, path, hotAt, until] {
        const auto row = _hotRow(path);
        const PathSplit split = PathSplit::of(path);
        const auto id = _dirID(split.folder, true);
        upsertHot(*id, split.name, hasher_->hash(path), row ? row->hotAt : hotAt, until, row ? row->attempts : 0,
                  true);
    });
}

// Restarts the cooldown without counting an attempt, so a file put off this way comes no closer to
// the limit in noteUnreadable.
void StateStore::retryLater(const std::string& path, std::int64_t now) {
    std::lock_guard hold(lock_);
    _deferOrRun([this, path, now] {
        const auto row = _hotRow(path);
        const PathSplit split = PathSplit::of(path);
        const auto id = _dirID(split.folder, true);
        upsertHot(*id, split.name, hasher_->hash(path), now, row ? row->deferUntil : 0, row ? row->attempts : 0,
                  true);
    });
}

// Counts a failed attempt and returns true once the file is given up. With maxTries 3 the first
// two calls store 1 and 2 attempts; the third reaches 3, removes the entry and returns true.
bool StateStore::noteUnreadable(const std::string& path, std::int64_t now, std::int64_t maxTries) {
    std::int64_t next = 0;
    {
        std::lock_guard hold(lock_);
        const auto row = _hotRow(path);
        next = (row ? row->attempts : 0) + 1;
    }
    const bool gaveUp = next >= maxTries;
    std::lock_guard hold(lock_);
    if (gaveUp) {
        _deferOrRun([this, path] { _deleteHot(path); });
    } else {
        // Carries the count computed above, so what is stored agrees with the answer already
        // returned. The postponement in the row is read again when the write runs.
        _deferOrRun([this, path, now, next] {
            const auto row = _hotRow(path);
            const PathSplit split = PathSplit::of(path);
            const auto id = _dirID(split.folder, true);
            upsertHot(*id, split.name, hasher_->hash(path), now, row ? row->deferUntil : 0, next, true);
        });
    }
    return gaveUp;
}

std::optional<std::int64_t> StateStore::hotAt(const std::string& path) {
    std::lock_guard hold(lock_);
    const auto row = _hotRow(path);
    if (!row) return std::nullopt;
    return row->hotAt;
}

// Merges the queue entry and the tracked row of a file into one answer. It is empty if neither
// exists or can be read.
std::optional<TrackedFile> StateStore::file(const std::string& path) {
    std::lock_guard hold(lock_);
    const auto row = _hotRow(path);
    struct Tracked {
        std::int64_t state, level, until, saved;
    };
    std::optional<Tracked> tracked;
    try {
        db_->query("SELECT state,backoff_level,backoff_until,saved FROM tracked WHERE h=?", {hasher_->hash(path)},
                   [&](const SQLiteDB::Row& r) { tracked = Tracked{r.integer(0), r.integer(1), r.integer(2), r.integer(3)}; });
    } catch (const SQLiteDB::Failure&) {
        tracked.reset();
    }
    if (!row && !tracked) return std::nullopt;
    TrackedFile file;
    file.path = path;
    // A queue entry outweighs the tracked state: a file compressed earlier and queued again counts
    // as hot. Without an entry, state 0 means compressed and another state hot.
    file.state = row ? FileState::hot : (tracked->state == 0 ? FileState::compressed : FileState::hot);
    file.hotAt = row ? row->hotAt : 0;
    // The later of the two ends holds, so neither the file's back-off nor its postponement is cut
    // short.
    file.backoffUntil = std::max(tracked ? tracked->until : 0, row ? row->deferUntil : 0);
    file.backoffLevel = tracked ? static_cast<int>(tracked->level) : 0;
    file.savedBytes = tracked ? tracked->saved : 0;
    return file;
}

}  // namespace tarnwick
