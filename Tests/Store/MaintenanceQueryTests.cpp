/*
 * Checks the upkeep that keeps the store small: levels and strikes fade after quiet periods, stale
 * rows are pruned, orphaned folders are removed and free pages are given back. Rows are mostly
 * inserted by direct SQL so that their ages are exact, and the current time is passed in as an
 * argument where ages matter. Where a call has a dry run, it is made first and must report the
 * same count while leaving the table unchanged. Long jobs work in chunks and ask a callback
 * between them whether to stop.
 */
#include <sqlite3.h>

#include <cstdio>

#include "StoreFixture.hpp"

namespace tarnwick::test {
namespace {

constexpr std::int64_t queryDay = 86400;
// As long as the longest delay of the default churn policy, 32 days.
constexpr std::int64_t period = 32 * queryDay;
constexpr std::int64_t queryNow = 1'700'000'000;

class MaintenanceQueries : public StoreFixture {
protected:
    // The key is a plain small number instead of a path's hash, since these queries never need the
    // path. The saved size is fixed at 0.
    void tracked(std::int64_t h, std::int64_t state, std::int64_t level, std::int64_t until, std::int64_t seen) {
        std::lock_guard hold(store().lock());
        store().db().run("INSERT INTO tracked(h,state,backoff_level,backoff_until,saved,seen_at) VALUES(?,?,?,?,0,?)",
                         {h, state, level, until, seen});
    }
    // Returns -1 for both values when there is no row, which no stored level can be, so a test can
    // tell a pruned row from one at level 0.
    std::pair<std::int64_t, std::int64_t> levelAndEnd(std::int64_t h) {
        std::pair<std::int64_t, std::int64_t> row{-1, -1};
        std::lock_guard hold(store().lock());
        store().db().query("SELECT backoff_level, backoff_until FROM tracked WHERE h=?", {h},
                           [&](const SQLiteDB::Row& r) { row = {r.integer(0), r.integer(1)}; });
        return row;
    }
    void pattern(const std::string& name, std::int64_t strikes, std::int64_t until, std::int64_t seen) {
        std::lock_guard hold(store().lock());
        store().db().run("INSERT INTO dir_patterns(pattern,strikes,backoff_until,seen_at) VALUES(?,?,?,?)",
                         {name, strikes, until, seen});
    }
    // The callback answers whether to stop, so returning false lets the work run to its end.
    const StateStore::StopQuestion goOn = [] { return false; };
};

// Quiet time counts from the end of the back-off. Each full 32 days takes one level off and moves
// the end forward by the same 32 days, so the remainder still counts next time. After 70 days that
// is two levels, and an end 70 - 64 = 6 days ago.
TEST_F(MaintenanceQueries, BackoffDecaysOneLevelPerFullQuietPeriod) {
    const struct {
        const char* name;
        std::int64_t level;
        std::int64_t endedAgo;
        // In the 200-day case the end moves by all six full periods, 192 days, although there are
        // just two levels to lose. That leaves it 8 days in the past.
        std::pair<std::int64_t, std::int64_t> after;  // level, end relative to queryNow
    } cases[] = {
        {"70 days quiet forgives two levels and keeps the rest of a period", 3, 70 * queryDay, {1, -6 * queryDay}},
        {"31 days quiet changes nothing", 3, 31 * queryDay, {3, -31 * queryDay}},
        {"exactly one period forgives one level", 1, 32 * queryDay, {0, 0}},
        {"many periods stop at level 0", 2, 200 * queryDay, {0, -8 * queryDay}},
        {"a back-off still running is left", 4, -5 * queryDay, {4, 5 * queryDay}},
    };
    std::int64_t h = 0;
    for (const auto& c : cases) tracked(++h, 1, c.level, queryNow - c.endedAgo, 0);
    // Three of the five rows change: those quiet for 70, 32 and 200 days. The others have no full
    // period behind them.
    EXPECT_EQ(store().decayBackoff(queryNow, period, true, goOn), 3);
    EXPECT_EQ(levelAndEnd(1).first, 3);  // the dry run changed nothing
    EXPECT_EQ(store().decayBackoff(queryNow, period, false, goOn), 3);
    h = 0;
    for (const auto& c : cases) {
        const auto row = levelAndEnd(++h);
        EXPECT_EQ(row.first, c.after.first) << c.name;
        EXPECT_EQ(row.second - queryNow, c.after.second) << c.name;
    }
    // Decayed rows wait for another full quiet period; the row quiet for 31
    // days qualifies 1 queryDay later.
    EXPECT_EQ(store().decayBackoff(queryNow, period, false, goOn), 0);
    EXPECT_EQ(store().decayBackoff(queryNow + 1 * queryDay, period, false, goOn), 1);
    EXPECT_EQ(levelAndEnd(2).first, 2);
    // The first row's end lies 6 days before queryNow, so 25 days later it has been quiet for 31
    // days, one short of a period. The next day makes it 32.
    EXPECT_EQ(store().decayBackoff(queryNow + 25 * queryDay, period, false, goOn), 0);
    EXPECT_EQ(store().decayBackoff(queryNow + 26 * queryDay, period, false, goOn), 1);
    EXPECT_EQ(levelAndEnd(1).first, 0);
}

// A churned row goes when its level would have decayed to 0, or when it is unseen for longer than
// the limit and its back-off has ended. Compressed rows stay whatever their age, since they record
// what has been saved.
TEST_F(MaintenanceQueries, PruneDropsOnlyChurnRowsThatDecayedOrWentUnseen) {
    const std::int64_t unseen = 180 * queryDay;
    // The stored level is still 1 and no decay has run. Pruning works out the decay itself: 40
    // quiet days hold one full period, which brings it to 0.
    tracked(1, 1, 1, queryNow - 40 * queryDay, queryNow - 40 * queryDay);   // level decays to 0 by queryNow
    tracked(2, 0, 0, 0, 0);                             // compressed: never pruned
    tracked(3, 1, 5, queryNow - 1 * queryDay, queryNow - 181 * queryDay);   // unseen for 181 days, back-off ended
    tracked(4, 1, 5, queryNow + 1 * queryDay, queryNow - 181 * queryDay);   // unseen, but its back-off still runs
    tracked(5, 1, 5, queryNow - 1 * queryDay, queryNow - 179 * queryDay);   // seen recently and high level
    tracked(6, 0, 3, queryNow - 400 * queryDay, queryNow - 400 * queryDay); // compressed with an old level
    EXPECT_EQ(store().pruneBackoff(queryNow, period, unseen, true, goOn), 2);
    EXPECT_EQ(scalar(store(), "SELECT COUNT(*) FROM tracked"), 6);
    EXPECT_EQ(store().pruneBackoff(queryNow, period, unseen, false, goOn), 2);
    std::string left;
    {
        std::lock_guard hold(store().lock());
        // The inner SELECT puts the keys in order before they are joined, so the result can be
        // compared as one string.
        store().db().query("SELECT group_concat(h) FROM (SELECT h FROM tracked ORDER BY h)", {},
                           [&](const SQLiteDB::Row& r) { left = r.text(0); });
    }
    EXPECT_EQ(left, "2,4,5,6");
}

TEST_F(MaintenanceQueries, AChurnRowDecayedToZeroIsPrunedWithTheSameNow) {
    tracked(1, 1, 2, queryNow - 70 * queryDay, queryNow - 70 * queryDay);
    tracked(2, 0, 2, queryNow - 70 * queryDay, queryNow - 70 * queryDay);
    // 70 days hold two full periods and bring both rows from level 2 to 0, with their ends moved
    // to 6 days ago.
    EXPECT_EQ(store().decayBackoff(queryNow, period, false, goOn), 2);
    // By the moved end, the churned row has been quiet for just 6 days. It must go at once all the
    // same because its stored level is already 0, and the compressed row stays.
    EXPECT_EQ(store().pruneBackoff(queryNow, period, 180 * queryDay, false, goOn), 1);
    EXPECT_EQ(levelAndEnd(1).first, -1);
    EXPECT_EQ(levelAndEnd(2).first, 0);
}

TEST_F(MaintenanceQueries, LargeUpdatesRunInChunksAndStopBetweenThem) {
    {
        std::lock_guard hold(store().lock());
        // One transaction for all the inserts; otherwise SQLite would commit each of the 25000
        // separately, which is far slower.
        store().db().exec("BEGIN");
        for (std::int64_t h = 1; h <= 25000; ++h) {
            store().db().run("INSERT INTO tracked(h,state,backoff_level,backoff_until,saved,seen_at) VALUES(?,1,1,?,0,0)",
                             {h, queryNow - 40 * queryDay});
        }
        store().db().exec("COMMIT");
    }
    int asked = 0;
    // The question comes before each chunk. The first answer lets 10000 rows through and the
    // second stops the loop, and the finished chunk stays written and counted.
    EXPECT_EQ(store().decayBackoff(queryNow, period, false, [&] { return ++asked > 1; }), 10000);
    EXPECT_EQ(asked, 2);
    asked = 0;
    // The 15000 rows not reached before are picked up here, so a stopped run can simply be started
    // again.
    EXPECT_EQ(store().decayBackoff(queryNow, period, false, [&] { return ++asked > 100; }), 15000);
    EXPECT_EQ(asked, 2);  // 10000, then 5000: a short chunk ends the loop
    EXPECT_EQ(scalar(store(), "SELECT COUNT(*) FROM tracked WHERE backoff_level=0"), 25000);
    asked = 0;
    EXPECT_EQ(store().pruneBackoff(queryNow, period, 180 * queryDay, false, [&] { return ++asked > 100; }), 25000);
    // 25000 rows make chunks of 10000, 10000 and 5000, with one question before each.
    EXPECT_EQ(asked, 3);
}

// A strike is lost for each full 32 days without activity. 65 days take two of three strikes; 96
// days are exactly three periods and take them all, which removes the pattern.
TEST_F(MaintenanceQueries, PatternsLoseAStrikePerQuietPeriod) {
    const struct {
        const char* name;
        std::int64_t strikes;
        std::int64_t quiet;  // days since the last activity
        std::optional<std::int64_t> after;
    } cases[] = {
        {"/p/65", 3, 65, 1},
        {"/p/96", 3, 96, std::nullopt},
        {"/p/20", 3, 20, 3},
        {"/p/zero", 0, 1, std::nullopt},  // no strikes left: removed whatever its age
    };
    for (const auto& c : cases) pattern(c.name, c.strikes, 0, queryNow - c.quiet * queryDay);
    // Activity is the later of back-off end and last strike.
    pattern("/p/backoff", 2, queryNow - 10 * queryDay, queryNow - 90 * queryDay);

    // The dry run has to give the same two figures as the real one and leave all five patterns in
    // place.
    EXPECT_EQ(store().decayPatterns(queryNow, period, true), (PatternDecay{2, 2}));
    EXPECT_EQ(scalar(store(), "SELECT COUNT(*) FROM dir_patterns"), 5);
    EXPECT_EQ(store().decayPatterns(queryNow, period, false), (PatternDecay{2, 2}));
    for (const auto& c : cases) {
        std::optional<std::int64_t> strikes;
        std::lock_guard hold(store().lock());
        store().db().query("SELECT strikes FROM dir_patterns WHERE pattern=?", {c.name},
                           [&](const SQLiteDB::Row& r) { strikes = r.integer(0); });
        EXPECT_EQ(strikes, c.after) << c.name;
    }
    // The last-strike time moves forward by the two periods already paid for, 64 days. It then
    // lies one day back, and the next strike needs another 31 quiet days.
    EXPECT_EQ(scalar(store(), "SELECT seen_at FROM dir_patterns WHERE pattern='/p/65'"), queryNow - 65 * queryDay + 64 * queryDay);
    // The last strike is 90 days old, but the back-off ended 10 days ago. Counting from the strike
    // would have taken both strikes.
    EXPECT_EQ(scalar(store(), "SELECT strikes FROM dir_patterns WHERE pattern='/p/backoff'"), 2);
}

TEST_F(MaintenanceQueries, ClassesGoByAgeAndBeyondTheCapLeastRecentFirst) {
    const std::int64_t cutoff = queryNow - 90 * queryDay;
    {
        std::lock_guard hold(store().lock());
        store().db().exec("BEGIN");
        for (int i = 0; i < 12000; ++i) {
            // used_at falls with i; i 9998..10001 share one time across the cap,
            // where more samples and then the key decide.
            const std::int64_t used = i >= 9998 && i <= 10001 ? queryNow - 9999 : queryNow - i;
            // Gives the highest key of the tie more samples, so it can survive just if samples are
            // compared before keys.
            const std::int64_t samples = i == 10001 ? 9 : 1;
            char key[32];
            // Zero padding makes the text order of the keys the same as their number order, which
            // the tie-break by key relies on.
            std::snprintf(key, sizeof key, "2|k%05d", i);
            store().db().run("INSERT INTO classes(key,samples,ratio_sum,good,bad,used_at) VALUES(?,?,1,1,0,?)",
                             {key, samples, used});
        }
        // One second older than the cutoff. Its 50 samples do not save it, because age is judged
        // without regard to them.
        store().db().run("INSERT INTO classes(key,samples,ratio_sum,good,bad,used_at) VALUES('2|old',50,1,1,0,?)",
                         {cutoff - 1});
        store().db().exec("COMMIT");
    }
    // One class goes for its age. Of the other 12000, 2000 are beyond the cap of 10000.
    EXPECT_EQ(store().pruneClasses(cutoff, 10000, true), 1 + 2000);
    EXPECT_EQ(store().pruneClasses(cutoff, 10000, false), 1 + 2000);
    EXPECT_EQ(scalar(store(), "SELECT COUNT(*) FROM classes"), 10000);
    // Of the four tied classes the one with more samples and then the lower keys stay.
    for (const char* kept : {"2|k09997", "2|k10001", "2|k09998"}) {
        EXPECT_EQ(scalar(store(), std::string("SELECT COUNT(*) FROM classes WHERE key='") + kept + "'"), 1) << kept;
    }
    for (const char* gone : {"2|k09999", "2|k10000", "2|k10002"}) {
        EXPECT_EQ(scalar(store(), std::string("SELECT COUNT(*) FROM classes WHERE key='") + gone + "'"), 0) << gone;
    }
    EXPECT_EQ(scalar(store(), "SELECT COUNT(*) FROM classes WHERE key='2|old'"), 0);
}

TEST_F(MaintenanceQueries, HotRowsAreWalkedByKeyWithACursor) {
    store().addHot({{"/h/a", 1}, {"/h/b", 2}, {"/h/c", 3}, {"/top", 4}}, true);
    // No cursor means starting at the first row. After that the caller passes the key of the last
    // row it got, and the walk goes on strictly after it.
    const auto first = store().hotRows(std::nullopt, 2);
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0].path, "/h/a");
    EXPECT_EQ(first[1].path, "/h/b");
    // A row deleted between calls does not shift the walk.
    store().deleteHotRows({first[0]});
    // The cursor is a key and not a count of rows to skip. With an offset of 2, deleting /h/a
    // would have made the walk miss /h/c.
    const auto next = store().hotRows(StateStore::HotKey{first[1].dir, first[1].name}, 10);
    ASSERT_EQ(next.size(), 2u);
    EXPECT_EQ(next[0], (HotRow{first[1].dir, "c", "/h/c"}));
    // The root's file comes last although "/" sorts before "/h" as text, so callers must not
    // expect the walk to follow the order of paths.
    EXPECT_EQ(next[1].path, "/top");
    // An empty result marks the end of the walk.
    EXPECT_TRUE(store().hotRows(StateStore::HotKey{next[1].dir, next[1].name}, 10).empty());
}

TEST_F(MaintenanceQueries, DeletingHotRowsIsAllOrNothing) {
    store().addHot({{"/h/a", 1}, {"/h/b", 2}}, true);
    const auto rows = store().hotRows(std::nullopt, 10);
    // The trigger refuses to let b go. By then a may already be deleted, and the failure has to
    // bring it back.
    exec(store(), "CREATE TRIGGER keep_b BEFORE DELETE ON hot WHEN OLD.name='b' BEGIN SELECT RAISE(ABORT,'kept'); END");
    EXPECT_THROW(store().deleteHotRows({rows[0], rows[1]}), SQLiteDB::Failure);
    EXPECT_EQ(store().totals().hot, 2);
    // An empty list is accepted and changes nothing.
    store().deleteHotRows({});
    store().deleteHotRows({rows[0]});
    EXPECT_EQ(store().totals().hot, 1);
}

TEST_F(MaintenanceQueries, OrphanFoldersAreCountedThenRemoved) {
    store().addHot({{"/o/a/x", 1}, {"/o/b/y", 1}, {"/o/c/z", 1}}, true);
    store().forget("/o/a/x");
    store().forget("/o/b/y");
    EXPECT_EQ(store().orphanDirectories(true), 2);
    // forget took the file rows away but left their folders. They stay until this cleanup runs for
    // real, and the folder that still holds a file survives it.
    EXPECT_EQ(scalar(store(), "SELECT COUNT(*) FROM dirs"), 3);
    EXPECT_EQ(store().orphanDirectories(false), 2);
    EXPECT_EQ(scalar(store(), "SELECT COUNT(*) FROM dirs"), 1);
}

TEST_F(MaintenanceQueries, IncrementalVacuumRunsOnlyWhileFreePagesRemain) {
    int vacuums = 0;
    sqlite3_set_authorizer(
        store().db().handle(),
        [](void* count, int action, const char* what, const char*, const char*, const char*) {
            if (action == SQLITE_PRAGMA && std::string(what) == "incremental_vacuum") ++*static_cast<int*>(count);
            return SQLITE_OK;
        },
        &vacuums);
    store().incrementalVacuum([] { return false; });
    EXPECT_EQ(vacuums, 0);

    // Deleted rows leave their pages on SQLite's free list and the file keeps its size. That
    // provides well over one step's worth of pages to give back.
    exec(store(), "CREATE TABLE filler(b BLOB); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<3000) "
                  "INSERT INTO filler SELECT zeroblob(3000) FROM n; DELETE FROM filler;");
    const auto before = store().pageStats();
    // A step frees up to 1000 pages, so the exact count below needs more than that to be free.
    ASSERT_GT(before.free, 1000);
    store().incrementalVacuum([] { return true; });
    // The question comes before the first step too; a stop asked for at the start does no work.
    EXPECT_EQ(vacuums, 0);
    int asked = 0;
    // Lets one step through and stops before the second.
    store().incrementalVacuum([&] { return ++asked > 1; });
    EXPECT_EQ(vacuums, 1);
    EXPECT_EQ(store().pageStats().free, before.free - 1000);
    store().incrementalVacuum([] { return false; });
    EXPECT_EQ(store().pageStats().free, 0);
    EXPECT_LT(store().pageStats().pages, before.pages - 700);
    // The authorizer holds a pointer to the local counter, while the store belongs to the fixture
    // and outlives this function. It must be taken off before the counter goes away.
    sqlite3_set_authorizer(store().db().handle(), nullptr, nullptr);
}

TEST_F(MaintenanceQueries, DiskBytesCountTheFileAndItsLog) {
    // A write is needed first so that SQLite's write-ahead log holds something.
    store().addHot({{"/d/a", 1}}, true);
    const auto size = [](const std::string& p) { return static_cast<std::int64_t>(readRaw(p).size()); };
    EXPECT_EQ(store().diskBytes(), size(dbPath) + size(dbPath + "-wal"));
    // Without this, the sum above would also hold for a count that ignores an empty log.
    EXPECT_GT(size(dbPath + "-wal"), 0);
}

}  // namespace
}  // namespace tarnwick::test
