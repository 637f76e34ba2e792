/*
 * Looks after the database's size and age: it reports disk use and pages, walks the queue for
 * cleaning, and lets back-offs, folder patterns and classes fade or go. Work that may touch many
 * tracked rows goes through chunked, which releases lock_ between portions and asks whether to
 * stop; incrementalVacuum gives way in the same manner. The dry runs count with the conditions of
 * the real ones and change nothing. They answer 0 where a read fails, whereas the real runs throw.
 */
#include "Platform/FileStatus.hpp"
#include "Store/PathSplit.hpp"
#include "Store/StateStore.hpp"

namespace tarnwick {

namespace {

// Here ?1 is the current time and ?2 the length of a decay period. A row qualifies once at least
// one full period has passed since its back-off ended.
constexpr const char* backoffDecayCondition = "backoff_level>0 AND backoff_until<?1 AND (?1-backoff_until)>=?2";
// Rows in state 1 whose back-off is over go if the full periods since then use up the level, or if
// the file was last seen before ?3. With a period of 100 and an end 250 seconds ago, levels up to
// 2 go.
constexpr const char* backoffPruneCondition =
    "state=1 AND backoff_until<=?1 AND (backoff_level<=((?1-backoff_until)/?2) OR seen_at<?3)";
// With two arguments SQLite's MAX is a plain function of one row, not an aggregate.
constexpr const char* lastActivity = "MAX(backoff_until, seen_at)";

// A pattern's quiet time counts from the later of its back-off end and its last sighting, and must
// fill at least one period.
std::string patternCondition() {
    return std::string(lastActivity) + "<?1 AND (?1-" + lastActivity + ")>=?2";
}

// A file that does not exist counts as 0, which is ordinary for the write-ahead log.
std::int64_t sizeOrZero(const std::string& path) {
    sys::FileStatus st;
    return sys::stat(path, &st) == 0 ? st.size : 0;
}

}  // namespace

// The write-ahead log is counted because committed pages can sit there before they reach the main
// file.
std::int64_t StateStore::diskBytes() const { return sizeOrZero(path_) + sizeOrZero(path_ + "-wal"); }

// The two numbers are read apart, so one failing becomes 0 without spoiling the other.
PageStats StateStore::_pageStats() {
    PageStats stats;
    try {
        stats.pages = _count("PRAGMA page_count", {});
    } catch (const SQLiteDB::Failure&) {
        stats.pages = 0;
    }
    try {
        stats.free = _count("PRAGMA freelist_count", {});
    } catch (const SQLiteDB::Failure&) {
        stats.free = 0;
    }
    return stats;
}

PageStats StateStore::pageStats() {
    std::lock_guard hold(lock_);
    return _pageStats();
}

// Reads the queue page by page. The caller passes the key of the last row it got: after (3, "b")
// come (3, "c") and then (4, "a"). As the cursor is a key and not an offset, rows deleted between
// two pages do not make the next one skip others.
std::vector<HotRow> StateStore::hotRows(const std::optional<HotKey>& after, int limit) {
    std::lock_guard hold(lock_);
    // (-1, "") lies before every row.
    const HotKey cursor = after.value_or(HotKey{-1, ""});
    std::vector<HotRow> rows;
    try {
        db_->query(
            "SELECT hot.dir_id, hot.name, dirs.path FROM hot JOIN dirs ON dirs.id=hot.dir_id "
            "WHERE (hot.dir_id, hot.name) > (?, ?) ORDER BY hot.dir_id, hot.name LIMIT ?",
            {cursor.first, cursor.second, limit}, [&](const SQLiteDB::Row& row) {
                HotRow hot;
                hot.dir = row.integer(0);
                hot.name = row.text(1);
                hot.path = PathSplit::join(row.text(2), hot.name);
                rows.push_back(std::move(hot));
            });
    } catch (const SQLiteDB::Failure&) {
        // The rows read before the failure are the answer.
    }
    return rows;
}

// Deletes rows found by hotRows, all or none.
void StateStore::deleteHotRows(const std::vector<HotRow>& rows) {
    std::lock_guard hold(lock_);
    db_->exec("BEGIN IMMEDIATE");
    try {
        for (const auto& row : rows) {
            // The lock was free since the rows were read. Comparing the folder's path as well as
            // its id makes sure the id still stands for the same folder.
            db_->run("DELETE FROM hot WHERE dir_id=? AND name=? AND dir_id IN (SELECT id FROM dirs WHERE path=?)",
                     {row.dir, row.name, PathSplit::of(row.path).folder});
        }
        db_->exec("COMMIT");
    } catch (...) {
        try {
            db_->exec("ROLLBACK");
        } catch (const SQLiteDB::Failure&) {
        }
        throw;
    }
}

// Counts or deletes folders without a queued file and returns their number.
int StateStore::orphanDirectories(bool dryRun) {
    std::lock_guard hold(lock_);
    if (dryRun) {
        try {
            return static_cast<int>(_count("SELECT COUNT(*) FROM dirs WHERE id NOT IN (SELECT dir_id FROM hot)", {}));
        } catch (const SQLiteDB::Failure&) {
            return 0;
        }
    }
    return db_->run("DELETE FROM dirs WHERE id NOT IN (SELECT dir_id FROM hot)");
}

// Repeats a statement until a run changes fewer than chunkRows rows, and returns the total, also
// when stopped early. The statement must limit itself to chunkRows and leave the rows it changed
// outside its own condition, or the loop would not end. If the rows fill exactly two chunks, a
// third run changes 0 and ends it.
int StateStore::chunked(const std::string& statement, const std::vector<SQLiteDB::Value>& values,
                        const StopQuestion& shouldStop) {
    int total = 0;
    for (;;) {
        // Asked without the mutex, so a long run gives way between chunks.
        if (shouldStop && shouldStop()) return total;
        int changed;
        {
            std::lock_guard hold(lock_);
            changed = db_->run(statement, values);
        }
        total += changed;
        if (changed < chunkRows) return total;
    }
}

// Lowers the back-off level by one for each full period of quiet. capSeconds is a divisor and must
// be positive.
int StateStore::decayBackoff(std::int64_t now, std::int64_t capSeconds, bool dryRun, const StopQuestion& shouldStop) {
    const std::string condition = backoffDecayCondition;
    if (dryRun) {
        std::lock_guard hold(lock_);
        try {
            return static_cast<int>(_count("SELECT COUNT(*) FROM tracked WHERE " + condition, {now, capSeconds}));
        } catch (const SQLiteDB::Failure&) {
            return 0;
        }
    }
    // The end moves forward by the periods used up, so the remainder counts next time and no
    // period counts twice. Level 3 with end 1000, at 1250 with a period of 100, becomes level 1
    // with end 1200. The row then lies within one period of now and no longer matches, as chunked
    // needs.
    return chunked(
        "UPDATE tracked SET backoff_level=MAX(0, backoff_level-((?1-backoff_until)/?2)), "
        "backoff_until=backoff_until+((?1-backoff_until)/?2)*?2\n"
        "WHERE h IN (SELECT h FROM tracked WHERE " +
            condition + " LIMIT " + std::to_string(chunkRows) + ")",
        {now, capSeconds}, shouldStop);
}

// Deletes churned rows whose back-off no longer matters. Compressed files, in state 0, are not
// touched.
int StateStore::pruneBackoff(std::int64_t now, std::int64_t capSeconds, std::int64_t unseenSeconds, bool dryRun,
                             const StopQuestion& shouldStop) {
    const std::string condition = backoffPruneCondition;
    const std::vector<SQLiteDB::Value> values{now, capSeconds, now - unseenSeconds};
    if (dryRun) {
        std::lock_guard hold(lock_);
        try {
            std::int64_t count = 0;
            db_->query("SELECT COUNT(*) FROM tracked WHERE " + condition, values,
                       [&](const SQLiteDB::Row& row) { count = row.integer(0); });
            return static_cast<int>(count);
        } catch (const SQLiteDB::Failure&) {
            return 0;
        }
    }
    return chunked("DELETE FROM tracked WHERE h IN (SELECT h FROM tracked WHERE " + condition + " LIMIT " +
                       std::to_string(chunkRows) + ")",
                   values, shouldStop);
}

// Removes classes unused since cutoff, then the least recently used ones beyond cap. With 5 old
// and 120 recent classes and a cap of 100, 25 go.
int StateStore::pruneClasses(std::int64_t cutoff, std::int64_t cap, bool dryRun) {
    std::lock_guard hold(lock_);
    if (dryRun) {
        std::int64_t old = 0;
        std::int64_t recent = 0;
        try {
            old = _count("SELECT COUNT(*) FROM classes WHERE used_at<?", {cutoff});
        } catch (const SQLiteDB::Failure&) {
            old = 0;
        }
        try {
            recent = _count("SELECT COUNT(*) FROM classes WHERE used_at>=?", {cutoff});
        } catch (const SQLiteDB::Failure&) {
            recent = 0;
        }
        return static_cast<int>(old + std::max<std::int64_t>(recent - cap, 0));
    }
    const int unused = db_->run("DELETE FROM classes WHERE used_at<?", {cutoff});
    // SQLite takes an OFFSET just together with a LIMIT, and -1 means no limit. The key as last
    // sort column settles ties, so the choice of what goes is definite.
    const int beyondCap = db_->run(
        "DELETE FROM classes WHERE key IN (SELECT key FROM classes WHERE used_at>=? "
        "ORDER BY used_at DESC, samples DESC, key LIMIT -1 OFFSET ?)",
        {cutoff, cap});
    return unused + beyondCap;
}

// Takes one strike off a folder pattern for each full quiet period and deletes patterns left
// without strikes. A pattern can count in both numbers of the result.
PatternDecay StateStore::decayPatterns(std::int64_t now, std::int64_t capSeconds, bool dryRun) {
    const std::string condition = patternCondition();
    const std::string activity = lastActivity;
    std::lock_guard hold(lock_);
    PatternDecay result;
    if (dryRun) {
        try {
            result.decayed = static_cast<int>(_count("SELECT COUNT(*) FROM dir_patterns WHERE " + condition, {now, capSeconds}));
        } catch (const SQLiteDB::Failure&) {
            result.decayed = 0;
        }
        // The real run deletes after its update, so this counts patterns already at 0 as well as
        // those the decay would bring there.
        try {
            result.removed = static_cast<int>(_count("SELECT COUNT(*) FROM dir_patterns WHERE strikes<=0 OR (" + condition +
                                                         " AND strikes<=((?1-" + activity + ")/?2))",
                                                     {now, capSeconds}));
        } catch (const SQLiteDB::Failure&) {
            result.removed = 0;
        }
        return result;
    }
    // Five strikes last active at 1000, at 1350 with a period of 100, become two strikes with
    // seen_at 1300. Moving seen_at forward keeps a second run from taking the same periods off
    // again.
    result.decayed = db_->run("UPDATE dir_patterns SET strikes=MAX(0,strikes-((?1-" + activity + ")/?2)), seen_at=" +
                                  activity + "+((?1-" + activity + ")/?2)*?2 WHERE " + condition,
                              {now, capSeconds});
    result.removed = db_->run("DELETE FROM dir_patterns WHERE strikes<=0");
    return result;
}

// Returns free pages to the file system up to 1000 at a time, with the lock released in between.
void StateStore::incrementalVacuum(const StopQuestion& shouldStop) {
    if (shouldStop && shouldStop()) return;
    for (;;) {
        {
            std::lock_guard hold(lock_);
            // A failed read gives 0 free pages, so it ends the loop too.
            if (_pageStats().free < 1) return;
            db_->exec("PRAGMA incremental_vacuum(1000)");
        }
        if (shouldStop && shouldStop()) return;
    }
}

}  // namespace tarnwick
