/*
 * Checks how a file that is decompressed again after its compression gets put off for longer and
 * longer, and how folders full of such files are put off as a group. Two plain tests cover the
 * delay arithmetic and the collapsing of digits in folder names. The rest drive a real store:
 * noteDecompressed writes a tracked row, a hot row and a strike for the folder's pattern, and
 * markCompressed later turns the tracked row back. The fixture's helpers read those rows straight
 * from the database, so stored values are compared and not just what the public calls report.
 */
#include "Store/FolderPattern.hpp"
#include "StoreFixture.hpp"

namespace tarnwick::test {
namespace {

constexpr std::int64_t backoffDay = 86400;

class ChurnBackoff : public StoreFixture {
protected:
    // Fields follow the column order of the SELECT in tracked(). The defaulted comparison lets a
    // test check a whole row at once, so a column changed by mistake fails it too.
    struct Tracked {
        std::int64_t state, level, until, saved, seen;
        bool operator==(const Tracked&) const = default;
    };
    // Empty when the path has no row, because the callback that fills the result then never runs.
    // Rows are keyed by the hash of the path, so the lookup has to use the store's own hasher.
    std::optional<Tracked> tracked(const std::string& path) {
        std::optional<Tracked> row;
        std::lock_guard hold(store().lock());
        store().db().query("SELECT state,backoff_level,backoff_until,saved,seen_at FROM tracked WHERE h=?",
                           {store().hasher().hash(path)}, [&](const SQLiteDB::Row& r) {
                               row = Tracked{r.integer(0), r.integer(1), r.integer(2), r.integer(3), r.integer(4)};
                           });
        return row;
    }
    std::optional<HotState> hot(const std::string& path) {
        std::lock_guard hold(store().lock());
        return store()._hotRow(path);
    }
};

// The delay is one day times 2 to the power of level - 1, cut at 32 days. Level 6 gives 2^5 = 32
// days; level 7 would give 64 and is cut. Level 0 is treated like level 1.
TEST(ChurnPolicy, DelayDoublesPerLevelUpToTheCap) {
    const ChurnPolicy standard;
    const struct {
        std::int64_t level;
        std::int64_t delay;
    } cases[] = {{0, backoffDay}, {1, backoffDay}, {2, 2 * backoffDay}, {3, 4 * backoffDay}, {4, 8 * backoffDay},
                 {5, 16 * backoffDay}, {6, 32 * backoffDay}, {7, 32 * backoffDay}, {100, 32 * backoffDay}};
    for (const auto& c : cases) EXPECT_EQ(standard.delay(c.level), c.delay) << c.level;

    // The cap of 2^40 is out of reach here, so this shows a second bound: doubling stops after 20
    // steps. Level 21 gives 2^20, and level 30 gives the same instead of 2^29.
    const ChurnPolicy unbounded{1, std::int64_t{1} << 40, 3};
    EXPECT_EQ(unbounded.delay(21), std::int64_t{1} << 20);
    EXPECT_EQ(unbounded.delay(30), std::int64_t{1} << 20);
    // 2^60 doubled 20 times does not fit in 64 bits. The result must be the cap and not a wrapped
    // or negative number.
    const ChurnPolicy huge{std::int64_t{1} << 60, std::int64_t{1} << 62, 3};
    EXPECT_EQ(huge.delay(30), std::int64_t{1} << 62);
}

TEST(FolderPattern, RunsOfNumbersCollapseToOneHash) {
    const struct {
        const char* text;
        const char* collapsed;
    } cases[] = {
        {"a1b22c333", "a#b#c#"},
        {"", ""},
        {"/Users/a/logs/2024-05-01", "/Users/a/logs/#-#-#"},
        {"/data/run1", "/data/run#"},
        {"/x/\xD9\xA3\xD9\xA4y", "/x/#y"},   // Arabic-Indic digits
        {"/x/\xE2\x85\xA2", "/x/#"},         // Roman numeral three (a letter number)
        {"/x/\xC2\xBD" "1", "/x/#"},            // one half, then a digit: one run
        {"/x/\xFF" "9", "/x/\xFF#"},         // a byte that is no UTF-8 stays
    };
    for (const auto& c : cases) EXPECT_EQ(FolderPattern::collapse(c.text), c.collapsed) << c.text;
    // The last path component is dropped before the collapse, so the 7 of file7 has no effect. A
    // file in the root belongs to "/", and a bare name has an empty folder.
    EXPECT_EQ(FolderPattern::of("/data/run22/file7"), "/data/run#");
    EXPECT_EQ(FolderPattern::of("/file"), "/");
    EXPECT_EQ(FolderPattern::of("file"), "");
}

TEST_F(ChurnBackoff, TheFirstChurnBacksOffOneDayAndQueuesTheFile) {
    store().markCompressed("/p/file", 5000);
    store().noteDecompressed("/p/file", 1000, ChurnPolicy{});
    // The churn replaces the saved 5000 with 0, since no remaining saving was passed. The back-off
    // ends at 1000 + 86400 = 87400, and the hot row gets the same time as its defer.
    EXPECT_EQ(tracked("/p/file"), (Tracked{1, 1, 1000 + backoffDay, 0, 1000}));
    EXPECT_EQ(hot("/p/file"), (HotState{1000, 1000 + backoffDay, 0}));
    EXPECT_FALSE(store().isTrackedCompressed("/p/file"));
}

// A file written after its compression keeps the parts compressed before:
// what they still save stays in the totals until the next compression
// replaces the record, never counted twice.
TEST_F(ChurnBackoff, AChurnedFileKeepsWhatItsCompressedPartsStillSave) {
    store().markCompressed("/p/file", 5000);
    store().markCompressed("/p/other", 300);
    // The fourth argument is what the file still saves. It goes into the total with the other
    // file's 300, giving 4500, though the file no longer counts as compressed.
    store().noteDecompressed("/p/file", 1000, ChurnPolicy{}, 4200);
    EXPECT_EQ(tracked("/p/file"), (Tracked{1, 1, 1000 + backoffDay, 4200, 1000}));
    EXPECT_FALSE(store().isTrackedCompressed("/p/file"));
    Totals totals = store().totals();
    EXPECT_EQ(totals.compressed, 1);
    EXPECT_EQ(totals.savedBytes, 4500);
    // The new saving takes the place of the 4200: 9000 + 300 = 9300. Adding to it would give
    // 13500.
    store().markCompressed("/p/file", 9000);
    totals = store().totals();
    EXPECT_EQ(totals.compressed, 2);
    EXPECT_EQ(totals.savedBytes, 9300);
}

TEST_F(ChurnBackoff, LevelsClimbToTheCapAndStayThere) {
    std::int64_t now = 1000;
    const std::int64_t expected[] = {1, 2, 4, 8, 16, 32, 32, 32};
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        store().markCompressed("/p/file", 100);
        store().noteDecompressed("/p/file", now, ChurnPolicy{});
        const auto row = tracked("/p/file");
        ASSERT_TRUE(row);
        EXPECT_EQ(row->level, static_cast<std::int64_t>(i + 1));
        EXPECT_EQ(row->until - now, expected[i] * backoffDay) << "churn " << i + 1;
        // The next churn comes one second after the back-off has ended. The level climbs all the
        // same, so the end of a back-off does not reset it. It goes on to 8 while the delay stays
        // at 32 days.
        now = row->until + 1;
    }
}

TEST_F(ChurnBackoff, MarkCompressedKeepsLevelAndEndAndDropsTheHotRow) {
    store().noteDecompressed("/p/file", 1000, ChurnPolicy{});
    // This second churn falls inside the first back-off and still raises the level to 2. The new
    // end counts from the churn itself: 2000 + 2 * 86400 = 174800.
    store().noteDecompressed("/p/file", 2000, ChurnPolicy{});
    ASSERT_TRUE(hot("/p/file"));
    // The clock gives fractions of a second, and the stored time drops them: 5000.5 becomes 5000.
    clock->set(5000.5);
    store().markCompressed("/p/file", 777);
    EXPECT_EQ(tracked("/p/file"), (Tracked{0, 2, 2000 + 2 * backoffDay, 777, 5000}));
    EXPECT_FALSE(hot("/p/file"));
    EXPECT_TRUE(store().isTrackedCompressed("/p/file"));
    {
        std::lock_guard hold(store().lock());
        EXPECT_TRUE(store()._isTrackedCompressed("/p/file"));
        EXPECT_EQ(store().backoffUntil(store().hasher().hash("/p/file")), 2000 + 2 * backoffDay);
        // A file without a tracked row has a back-off end of 0, which reads as already over.
        EXPECT_EQ(store().backoffUntil(store().hasher().hash("/p/other")), 0);
    }
}

// With the default limit of three strikes, the first two are just counted. The third puts the
// pattern off for one day, and each later one doubles that: strike 5 gives 4 days.
TEST_F(ChurnBackoff, FolderPatternsCollectStrikesAndBackOffFromTheLimit) {
    // Files in /data/run1 and /data/run22 strike the same pattern.
    const struct {
        const char* path;
        std::int64_t now;
        std::int64_t strikes;
        std::int64_t until;  // of the pattern
    } steps[] = {
        {"/data/run1/a", 100, 1, 0},
        {"/data/run22/b", 200, 2, 0},
        {"/data/run1/c", 300, 3, 300 + backoffDay},
        {"/data/run5/d", 400, 4, 400 + 2 * backoffDay},
        {"/data/run5/e", 500, 5, 500 + 4 * backoffDay},
    };
    for (const auto& step : steps) {
        store().noteDecompressed(step.path, step.now, ChurnPolicy{});
        EXPECT_EQ(scalar(store(), "SELECT strikes FROM dir_patterns WHERE pattern='/data/run#'"), step.strikes);
        // The path asked about was never noted itself. It is held back because /data/run9
        // collapses to the same pattern as the folders that were struck.
        EXPECT_EQ(store().directoryBackoffUntil(std::string("/data/run9/x")), step.until) << step.path;
        EXPECT_EQ(scalar(store(), "SELECT seen_at FROM dir_patterns WHERE pattern='/data/run#'"), step.now);
    }
    EXPECT_EQ(store().directoryBackoffUntil("/elsewhere/x"), 0);
    // While the pattern is put off, queueing files under it writes nothing.
    clock->set(600);
    store().addHot({{"/data/run77/new", 600}, {"/other/new", 600}}, true);
    EXPECT_FALSE(hot("/data/run77/new"));
    EXPECT_TRUE(hot("/other/new"));
}

// With a limit of 1 the very first strike starts the back-off. The same file strikes twice here,
// so strikes count churns and not distinct files.
TEST_F(ChurnBackoff, AnotherStrikeLimitChangesWhenPatternsBackOff) {
    const ChurnPolicy strict{backoffDay, 32 * backoffDay, 1};
    store().noteDecompressed("/s/file", 100, strict);
    EXPECT_EQ(store().directoryBackoffUntil("/s/x"), 100 + backoffDay);
    store().noteDecompressed("/s/file", 200, strict);
    EXPECT_EQ(store().directoryBackoffUntil("/s/x"), 200 + 2 * backoffDay);
}

TEST_F(ChurnBackoff, TheChurnQueuesTheFileForAtLeastItsBackoff) {
    // A queued file with a later defer keeps it; its hot time restarts.
    store().addHot({{"/q/file", 50}}, true);
    // The stored defer lies beyond the end the churn works out, 1000 + 86400 = 87400. The later of
    // the two must win, while the attempts start again from 0.
    exec(store(), "UPDATE hot SET defer_until=999999, attempts=2");
    store().noteDecompressed("/q/file", 1000, ChurnPolicy{});
    EXPECT_EQ(hot("/q/file"), (HotState{1000, 999999, 0}));
}

TEST_F(ChurnBackoff, ADeferredMarkIsInvisibleUntilTheFlushAndKeepsItsCallTime) {
    store().beginBatch();
    clock->set(4000);
    store().markCompressed("/b/file", 10);
    clock->set(9000);
    EXPECT_FALSE(store().isTrackedCompressed("/b/file"));
    store().endBatch();
    EXPECT_TRUE(store().isTrackedCompressed("/b/file"));
    // The row carries the time of the markCompressed call, 4000, and not the 9000 at which the
    // batch was written. A long batch therefore does not make files look more recently seen.
    EXPECT_EQ(tracked("/b/file")->seen, 4000);
}

TEST_F(ChurnBackoff, AFailingWriteEndsTheChurnNoteAndKeepsWhatWasWritten) {
    // The trigger makes the strike, the last of the three writes, fail. In SQLite, ABORT undoes
    // the failing statement alone, so the tracked and hot rows written before it remain.
    exec(store(), "CREATE TRIGGER no_strikes BEFORE INSERT ON dir_patterns BEGIN SELECT RAISE(ABORT,'no strikes'); END");
    try {
        store().noteDecompressed("/f/file", 100, ChurnPolicy{});
        // FAIL also returns from the test, so the checks after the try block run just when the
        // failure was really thrown.
        FAIL() << "no failure";
    } catch (const SQLiteDB::Failure& failure) {
        EXPECT_NE(failure.description().find(": no strikes"), std::string::npos);
    }
    EXPECT_EQ(tracked("/f/file"), (Tracked{1, 1, 100 + backoffDay, 0, 100}));
    EXPECT_TRUE(hot("/f/file"));
    EXPECT_EQ(scalar(store(), "SELECT COUNT(*) FROM dir_patterns"), 0);
}

}  // namespace
}  // namespace tarnwick::test
