#include <algorithm>

#include "Store/FolderPattern.hpp"
#include "Store/PathSplit.hpp"
#include "Store/StateStore.hpp"

namespace tarnwick {

namespace {

const std::string upsertHotChurn =
    "INSERT INTO hot(dir_id,name,hot_at,defer_until,attempts) "
    "VALUES(?1,?2,?3,MAX(?4,COALESCE((SELECT backoff_until FROM tracked WHERE h=?5),0)),0) "
    "ON CONFLICT(dir_id,name) DO UPDATE SET hot_at=excluded.hot_at, attempts=0, "
    "defer_until=MAX(hot.defer_until, excluded.defer_until)";

}  // namespace

void StateStore::noteDecompressed(const std::string& path, std::int64_t now, const ChurnPolicy& policy,
                                  std::int64_t stillSaved) {
    const std::string pattern = FolderPattern::of(path);
    const PathSplit split = PathSplit::of(path);
    // One hold for every statement: nobody sees the new back-off without its hot row.
    std::lock_guard hold(lock_);
    const std::int64_t h = hasher_->hash(path);

    std::int64_t level = 0;
    try {
        db_->query("SELECT backoff_level FROM tracked WHERE h=?", {h},
                   [&](const SQLiteDB::Row& row) { level = row.integer(0); });
    } catch (const SQLiteDB::Failure&) {
        level = 0;
    }
    const std::int64_t newLevel = level + 1;
    const std::int64_t end = now + policy.delay(newLevel);
    db_->run(
        "INSERT INTO tracked(h,state,backoff_level,backoff_until,saved,seen_at) VALUES(?,1,?,?,?,?) "
        "ON CONFLICT(h) DO UPDATE SET state=excluded.state, backoff_level=excluded.backoff_level, "
        "backoff_until=excluded.backoff_until, saved=excluded.saved, seen_at=excluded.seen_at",
        {h, newLevel, end, std::max<std::int64_t>(stillSaved, 0), now});

    const std::int64_t dirID = *_dirID(split.folder, true);
    db_->run(upsertHotChurn, {dirID, split.name, now, end, h});

    db_->run(
        "INSERT INTO dir_patterns(pattern,strikes,backoff_until,seen_at) VALUES(?,1,0,?) "
        "ON CONFLICT(pattern) DO UPDATE SET strikes=strikes+1, seen_at=excluded.seen_at",
        {pattern, now});

    std::int64_t strikes = 0;
    try {
        db_->query("SELECT strikes FROM dir_patterns WHERE pattern=?", {pattern},
                   [&](const SQLiteDB::Row& row) { strikes = row.integer(0); });
    } catch (const SQLiteDB::Failure&) {
        strikes = 0;
    }
    if (strikes >= policy.directoryStrikeLimit) {
        const std::int64_t patternLevel = strikes - policy.directoryStrikeLimit + 1;
        db_->run("UPDATE dir_patterns SET backoff_until=? WHERE pattern=?", {now + policy.delay(patternLevel), pattern});
    }
}

std::int64_t StateStore::directoryBackoffUntil(const std::string& path) {
    const std::string pattern = FolderPattern::of(path);
    std::lock_guard hold(lock_);
    std::int64_t until = 0;
    try {
        db_->query("SELECT backoff_until FROM dir_patterns WHERE pattern=?", {pattern},
                   [&](const SQLiteDB::Row& row) { until = row.integer(0); });
    } catch (const SQLiteDB::Failure&) {
        return 0;
    }
    return until;
}

void StateStore::markCompressed(const std::string& path, std::int64_t saved) {
    std::lock_guard hold(lock_);
    // The time and key of the call, not of the flush.
    const std::int64_t now = nowSeconds();
    const std::int64_t h = hasher_->hash(path);
    _deferOrRun([this, path, saved, now, h] {
        _deleteHot(path);
        // Level and end of an existing row stay: a file that churns again after
        // this compression climbs to the next level.
        db_->run(
            "INSERT INTO tracked(h,state,saved,seen_at) VALUES(?,0,?,?) "
            "ON CONFLICT(h) DO UPDATE SET state=0, saved=excluded.saved, seen_at=excluded.seen_at",
            {h, saved, now});
    });
}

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

std::int64_t StateStore::backoffUntil(std::int64_t hash) {
    std::int64_t until = 0;
    try {
        db_->query("SELECT backoff_until FROM tracked WHERE h=?", {hash},
                   [&](const SQLiteDB::Row& row) { until = row.integer(0); });
    } catch (const SQLiteDB::Failure&) {
        return 0;
    }
    return until;
}

}  // namespace tarnwick
