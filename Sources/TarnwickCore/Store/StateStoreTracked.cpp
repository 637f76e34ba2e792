/*
 * Records in tracked what became of a file, under the hash of its path: state 0 is compressed,
 * state 1 decompressed again and in back-off. noteDecompressed raises the back-off of the file and
 * adds a strike to its folder pattern; markCompressed sets the state back but leaves the level, so
 * repeated churn waits longer. Other methods look rows up by path, folder or device and inode,
 * carry them along when files move, and clear those of files that are gone. The path's hash is the
 * key, so a new path means a new key.
 */
#include <algorithm>
#include <limits>

#include "Store/FolderPattern.hpp"
#include "Store/PathSplit.hpp"
#include "Store/StateStore.hpp"

namespace tarnwick {

namespace {

// Never destroyed, like the other texts here: a walk still running while the
// process exits may still write through the store.
const std::string& upsertHotChurn = *new std::string(
    "INSERT INTO hot(dir_id,name,hot_at,defer_until,attempts) "
    "VALUES(?1,?2,?3,MAX(?4,COALESCE((SELECT backoff_until FROM tracked WHERE h=?5),0)),0) "
    "ON CONFLICT(dir_id,name) DO UPDATE SET hot_at=excluded.hot_at, attempts=0, "
    "defer_until=MAX(hot.defer_until, excluded.defer_until)");

}  // namespace

// Raises the file's back-off by one level, queues it again for the end of that back-off and adds a
// strike to its folder pattern. Enough strikes put the whole pattern into back-off.
void StateStore::noteDecompressed(const std::string& path, std::int64_t now, const ChurnPolicy& policy,
                                  std::int64_t stillSaved) {
    const std::string pattern = FolderPattern::of(path);
    const PathSplit split = PathSplit::of(path);
    // One hold for every statement: nobody sees the new back-off without its hot row.
    std::lock_guard hold(lock_);
    const std::int64_t h = hasher_->hash(path);

    // A file without a row, or whose row cannot be read, starts from 0 and so gets level 1.
    std::int64_t level = 0;
    try {
        db_->query("SELECT backoff_level FROM tracked WHERE h=?", {h},
                   [&](const SQLiteDB::Row& row) { level = row.integer(0); });
    } catch (const SQLiteDB::Failure&) {
        level = 0;
    }
    const std::int64_t newLevel = level + 1;
    const std::int64_t end = now + policy.delay(newLevel);
    // An existing row keeps its recorded dev and ino here. The identity lookups ask for state 0
    // and pass over it until the file is compressed again.
    db_->run(
        "INSERT INTO tracked(h,state,backoff_level,backoff_until,saved,seen_at,path) VALUES(?,1,?,?,?,?,?) "
        "ON CONFLICT(h) DO UPDATE SET state=excluded.state, backoff_level=excluded.backoff_level, "
        "backoff_until=excluded.backoff_until, saved=excluded.saved, seen_at=excluded.seen_at, path=excluded.path",
        {h, newLevel, end, std::max<std::int64_t>(stillSaved, 0), now, path});

    // Comes after the tracked row, because the statement reads the new back-off from it by hash.
    const std::int64_t dirID = *_dirID(split.folder, true);
    db_->run(upsertHotChurn, {dirID, split.name, now, end, h});

    // A new pattern starts with one strike and no back-off. For a known one the end of a running
    // back-off is left as it is.
    db_->run(
        "INSERT INTO dir_patterns(pattern,strikes,backoff_until,seen_at) VALUES(?,1,0,?) "
        "ON CONFLICT(pattern) DO UPDATE SET strikes=strikes+1, seen_at=excluded.seen_at",
        {pattern, now});

    // Read after the update, so the strike just added is included. If this fails, the 0 leaves the
    // pattern's back-off unchanged for a positive limit.
    std::int64_t strikes = 0;
    try {
        db_->query("SELECT strikes FROM dir_patterns WHERE pattern=?", {pattern},
                   [&](const SQLiteDB::Row& row) { strikes = row.integer(0); });
    } catch (const SQLiteDB::Failure&) {
        strikes = 0;
    }
    if (strikes >= policy.directoryStrikeLimit) {
        // The strike that reaches the limit gives level 1 and later ones climb: with a limit of 3,
        // the third strike gives level 1 and the fifth level 3.
        const std::int64_t patternLevel = strikes - policy.directoryStrikeLimit + 1;
        db_->run("UPDATE dir_patterns SET backoff_until=? WHERE pattern=?", {now + policy.delay(patternLevel), pattern});
    }
}

// Works on the connection passed in. 0 stands for no back-off, for an unknown pattern as well as
// for a failed read.
std::int64_t StateStore::readDirectoryBackoffUntil(SQLiteDB& db, const std::string& path) {
    std::int64_t until = 0;
    try {
        db.query("SELECT backoff_until FROM dir_patterns WHERE pattern=?", {FolderPattern::of(path)},
                 [&](const SQLiteDB::Row& row) { until = row.integer(0); });
    } catch (const SQLiteDB::Failure&) {
        return 0;
    }
    return until;
}

std::int64_t StateStore::directoryBackoffUntil(const std::string& path) {
    std::lock_guard hold(lock_);
    return readDirectoryBackoffUntil(*db_, path);
}

// Records a finished compression and takes the file out of the queue in the same deferred write.
// An ino of 0 marks the identity as unknown, whatever dev holds; neither of the two is then
// stored.
void StateStore::markCompressed(const std::string& path, std::int64_t saved, std::uint64_t dev, std::uint64_t ino) {
    std::lock_guard hold(lock_);
    // The time of the call, not of the flush. The path's key is that of the
    // database the write lands in: a reopening before it may bring another.
    const std::int64_t now = nowSeconds();
    _deferOrRun([this, path, saved, now, dev, ino] {
        const std::int64_t h = hasher_->hash(path);
        _deleteHot(path);
        // Level and end of an existing row stay: a file that churns again after
        // this compression climbs to the next level. An unknown identity (a
        // NULL, made here rather than captured) keeps the one recorded.
        db_->run(
            "INSERT INTO tracked(h,state,saved,seen_at,path,dev,ino) VALUES(?1,0,?2,?3,?4,"
            "CASE WHEN ?6=0 THEN NULL ELSE ?5 END, NULLIF(?6,0)) "
            "ON CONFLICT(h) DO UPDATE SET state=0, saved=excluded.saved, seen_at=excluded.seen_at, path=excluded.path, "
            "dev=COALESCE(excluded.dev, tracked.dev), ino=COALESCE(excluded.ino, tracked.ino)",
            {h, saved, now, path, static_cast<std::int64_t>(dev), static_cast<std::int64_t>(ino)});
    });
}

// Finds a compressed file by its identity. Several paths may carry the same one, and which of them
// is returned is not defined. Read errors reach the caller.
std::optional<std::string> StateStore::trackedPathOf(std::uint64_t dev, std::uint64_t ino) {
    std::lock_guard hold(lock_);
    std::optional<std::string> path;
    // The ids are cast to signed just as markCompressed stores them, so large values compare
    // equal.
    db_->query("SELECT path FROM tracked WHERE ino=? AND dev=? AND state=0 AND path IS NOT NULL LIMIT 1",
               {static_cast<std::int64_t>(ino), static_cast<std::int64_t>(dev)},
               [&](const SQLiteDB::Row& row) { path = row.text(0); });
    return path;
}

// Empty if the file is unknown, not in state 0, or was recorded without an identity.
std::optional<std::pair<std::uint64_t, std::uint64_t>> StateStore::trackedIdentity(const std::string& path) {
    std::lock_guard hold(lock_);
    std::optional<std::pair<std::uint64_t, std::uint64_t>> identity;
    db_->query("SELECT dev, ino FROM tracked WHERE h=? AND state=0 AND ino IS NOT NULL", {hasher_->hash(path)},
               [&](const SQLiteDB::Row& row) {
                   identity.emplace(static_cast<std::uint64_t>(row.integer(0)), static_cast<std::uint64_t>(row.integer(1)));
               });
    return identity;
}

// Lists the compressed files strictly below a folder, at any depth. '0' follows '/' in byte order,
// so for "/a" the range holds "/a/x" but not "/ab".
std::vector<std::string> StateStore::trackedBelow(const std::string& folder) {
    std::lock_guard hold(lock_);
    std::vector<std::string> paths;
    db_->query("SELECT path FROM tracked WHERE path>? AND path<? AND state=0", {folder + "/", folder + "0"},
               [&](const SQLiteDB::Row& row) { paths.push_back(row.text(0)); });
    return paths;
}

void StateStore::moveTracked(const std::string& from, const std::string& to) {
    // A move onto itself must stop here: _moveTracked clears the row under the new key before
    // renaming, and that would be the very row to be moved.
    if (from == to) return;
    std::lock_guard hold(lock_);
    _deferOrRun([this, from, to] { _moveTracked(from, to); });
}

// Carries the rows of a file, or of a folder with what lies below it, to a new path. Tracked rows
// go first and queue entries second, because queueing looks up the back-off under the new hash.
void StateStore::_moveTracked(const std::string& from, const std::string& to) {
    // All or nothing, inside a batch's transaction or on its own.
    db_->exec("SAVEPOINT move_tracked");
    try {
        // What stood below the destination is gone: a folder is moved only
        // onto an empty one.
        db_->run("DELETE FROM tracked WHERE path>? AND path<?", {to + "/", to + "0"});
        struct Row {
            std::int64_t h;
            std::string path;
        };
        // The rows are gathered before the first change, as the loop below alters the very columns
        // this query selects by.
        std::vector<Row> rows;
        const std::int64_t self = hasher_->hash(from);
        // The moved path itself is found by hash, since its row may have no path stored; from then
        // stands in for it.
        db_->query("SELECT h, path FROM tracked WHERE h=? OR (path>? AND path<?)", {self, from + "/", from + "0"},
                   [&](const SQLiteDB::Row& row) { rows.push_back({row.integer(0), row.isNull(1) ? from : row.text(1)}); });
        for (const auto& row : rows) {
            // For a move from "/a/b" to "/x", the row "/a/b/c" becomes "/x" plus "/c".
            const std::string moved = row.h == self ? to : to + row.path.substr(from.size());
            const std::int64_t h = hasher_->hash(moved);
            // A file replaced by the move is gone; its row goes with it.
            db_->run("DELETE FROM tracked WHERE h=?", {h});
            db_->run("UPDATE tracked SET h=?, path=? WHERE h=?", {h, moved, row.h});
        }
        // Its files waiting in the queue wait on under their new names (a
        // folder's move has no event for the files inside it); one queued
        // under its new name already keeps that entry.
        struct Queued {
            std::string path;
            HotState state;
        };
        std::vector<Queued> queued;
        const PathSplit place = PathSplit::of(from);
        // Matches three places: from as a file in its folder, files directly in from, and files in
        // folders deeper below it.
        db_->query("SELECT d.path, h.name, h.hot_at, h.defer_until, h.attempts FROM hot h JOIN dirs d ON d.id=h.dir_id "
                   "WHERE (d.path=? AND h.name=?) OR d.path=? OR (d.path>? AND d.path<?)",
                   {place.folder, place.name, from, from + "/", from + "0"}, [&](const SQLiteDB::Row& row) {
                       queued.push_back({PathSplit::join(row.text(0), row.text(1)),
                                         {row.integer(2), row.integer(3), row.integer(4)}});
                   });
        for (const auto& file : queued) {
            const std::string moved = file.path == from ? to : to + file.path.substr(from.size());
            _deleteHot(file.path);
            const PathSplit split = PathSplit::of(moved);
            // The last argument leaves an entry already queued under the new name as it is.
            // Otherwise the time, postponement and attempts move along, and a tracked back-off can
            // still raise the postponement.
            upsertHot(*_dirID(split.folder, true), split.name, hasher_->hash(moved), file.state.hotAt,
                      file.state.deferUntil, file.state.attempts, false);
        }
        // Inside a batch this merely folds the changes into the outer transaction; on its own it
        // commits them.
        db_->exec("RELEASE move_tracked");
    } catch (...) {
        try {
            // ROLLBACK TO undoes the changes but leaves the savepoint open, so it has to be
            // released as well.
            db_->exec("ROLLBACK TO move_tracked; RELEASE move_tracked");
        } catch (const SQLiteDB::Failure&) {
        }
        throw;
    }
}

// Reads the rows that have a path in pages ordered by hash. The caller passes the last hash it
// received to get the next page.
std::vector<std::pair<std::int64_t, std::string>> StateStore::trackedPaths(std::optional<std::int64_t> after,
                                                                            int limit) {
    std::lock_guard hold(lock_);
    std::vector<std::pair<std::int64_t, std::string>> rows;
    db_->query("SELECT h, path FROM tracked WHERE path IS NOT NULL AND h>? ORDER BY h LIMIT ?",
               {after.value_or(std::numeric_limits<std::int64_t>::min()), limit},
               [&](const SQLiteDB::Row& row) { rows.emplace_back(row.integer(0), row.text(1)); });
    return rows;
}

// Clears the rows of files that no longer exist and returns how many of them were compressed. A
// dry run stops after counting.
int StateStore::forgetGoneTracked(const std::vector<std::int64_t>& hashes, bool dryRun) {
    std::lock_guard hold(lock_);
    int removed = 0;
    // Counted before the deletes and under the same hold of the lock, so the dry run and the real
    // one arrive at the number in the same way.
    for (const auto h : hashes) {
        db_->query("SELECT COUNT(*) FROM tracked WHERE h=? AND state=0", {h},
                   [&](const SQLiteDB::Row& row) { removed += static_cast<int>(row.integer(0)); });
    }
    if (dryRun || hashes.empty()) return removed;
    db_->exec("BEGIN IMMEDIATE");
    try {
        for (const auto h : hashes) {
            // A compressed file's row goes; a churned one keeps its back-off
            // for a file that comes again under the name, but saves nothing now.
            db_->run("DELETE FROM tracked WHERE h=? AND state=0", {h});
            // The DELETE has already taken the compressed row, so what can still match here is a
            // row in another state.
            db_->run("UPDATE tracked SET saved=0 WHERE h=?", {h});
        }
        db_->exec("COMMIT");
    } catch (...) {
        try {
            db_->exec("ROLLBACK");
        } catch (const SQLiteDB::Failure&) {
        }
        throw;
    }
    return removed;
}

// False for an unknown file, a churned one and a failed read alike.
bool StateStore::_isTrackedCompressed(const std::string& path) {
    bool compressed = false;
    try {
        db_->query("SELECT state FROM tracked WHERE h=?", {hasher_->hash(path)},
                   [&](const SQLiteDB::Row& row) { compressed = row.integer(0) == 0; });
    } catch (const SQLiteDB::Failure&) {
        return false;
    }
    return compressed;
}

bool StateStore::isTrackedCompressed(const std::string& path) {
    std::lock_guard hold(lock_);
    return _isTrackedCompressed(path);
}

// Works on the connection passed in. 0 means that the file has no back-off or that it could not be
// read.
std::int64_t StateStore::readBackoffUntil(SQLiteDB& db, std::int64_t hash) {
    std::int64_t until = 0;
    try {
        db.query("SELECT backoff_until FROM tracked WHERE h=?", {hash},
                 [&](const SQLiteDB::Row& row) { until = row.integer(0); });
    } catch (const SQLiteDB::Failure&) {
        return 0;
    }
    return until;
}

std::int64_t StateStore::backoffUntil(std::int64_t hash) { return readBackoffUntil(*db_, hash); }

}  // namespace tarnwick
