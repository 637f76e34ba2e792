/*
 * Exercises the queue of files waiting to be compressed: how rows enter it, how they become due,
 * and how each operation changes a row's hot time, defer and attempts. Most tests put the store
 * into a known state, through its public calls or by direct SQL, run one operation and compare the
 * whole row. The rule that recurs is that a defer may be raised by the queue's operations but not
 * lowered. Folder rows are checked along with the file rows, since a queued file needs its
 * folder's row and trimming has to drop folders left empty.
 */
#include "Store/PathSplit.hpp"
#include "StoreFixture.hpp"

namespace tarnwick::test {
namespace {

class HotQueue : public StoreFixture {
protected:
    std::optional<HotState> row(const std::string& path) {
        std::lock_guard hold(store().lock());
        return store()._hotRow(path);
    }
    // A tracked back-off for a file, as a churn leaves it.
    void trackedBackoff(const std::string& path, std::int64_t until) {
        std::lock_guard hold(store().lock());
        store().db().run("INSERT INTO tracked(h,state,backoff_level,backoff_until,saved,seen_at) VALUES(?,1,1,?,0,0)",
                         {store().hasher().hash(path), until});
    }
    // Takes the pattern already collapsed, such as /data/run#. A plain folder name containing
    // digits would match no file.
    void patternBackoff(const std::string& pattern, std::int64_t until) {
        std::lock_guard hold(store().lock());
        store().db().run("INSERT INTO dir_patterns(pattern,strikes,backoff_until,seen_at) VALUES(?,3,?,0)",
                         {pattern, until});
    }
    // The UPDATE has no WHERE and changes every queued row. Use it on an empty queue, or when all
    // rows are meant to share one state, as in the test of a moved folder.
    void setRow(const std::string& path, HotState state) {
        store().addHot({{path, state.hotAt}}, true);
        exec(store(), "UPDATE hot SET defer_until=" + std::to_string(state.deferUntil) +
                          ", attempts=" + std::to_string(state.attempts));
    }
};

TEST_F(HotQueue, AddHotWritesRowsWithTheirBackoffAndSkipsBackedOffFolders) {
    // addHot compares back-offs with the store's clock, not with the hot time of 100 passed for
    // the files. A pattern ending at now + 1 still blocks, and one ending exactly at now does not.
    const auto now = static_cast<std::int64_t>(startTime);
    trackedBackoff("/data/late/file", 1'800'000'000);
    patternBackoff("/data/run#", now + 1);  // still ahead
    patternBackoff("/data/old#", now);      // just ended
    store().addHot({{"/data/late/file", 100},
                    {"/data/run7/a", 100},
                    {"/data/run22/b", 100},
                    {"/data/old1/c", 100},
                    {"/top", 100}},
                   false);
    EXPECT_EQ(row("/data/late/file"), (HotState{100, 1'800'000'000, 0}));
    EXPECT_FALSE(row("/data/run7/a"));
    EXPECT_FALSE(row("/data/run22/b"));
    EXPECT_EQ(row("/data/old1/c"), (HotState{100, 0, 0}));
    EXPECT_EQ(row("/top"), (HotState{100, 0, 0}));
    // The three are /data/late, /data/old1 and the root. Files skipped for their folder's back-off
    // leave no folder row behind either.
    EXPECT_EQ(scalar(store(), "SELECT COUNT(*) FROM dirs"), 3);
    EXPECT_EQ(scalar(store(), "SELECT COUNT(*) FROM dirs WHERE path='/'"), 1);
}

// The flag decides what happens to a row already in the queue. With it, the hot time is replaced,
// the attempts return to 0 and the defer becomes the largest of the stored and tracked values.
// Without it, even a later tracked back-off of 700 does not touch the stored 500.
TEST_F(HotQueue, QueueingAQueuedFileRefreshesOrLeavesIt) {
    const struct {
        const char* name;
        bool refresh;
        HotState before;
        std::int64_t tracked;  // the file's tracked back-off, 0 for none
        HotState after;
    } cases[] = {
        {"refresh restarts the cool-down and keeps a larger defer", true, {300, 500, 2}, 0, {900, 500, 0}},
        {"refresh raises defer to the tracked back-off", true, {300, 500, 2}, 700, {900, 700, 0}},
        {"without refresh the row is left alone", false, {300, 500, 2}, 700, {300, 500, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one path, so both tables are emptied first. A tracked back-off left from
        // the case before would raise the defer in the next.
        exec(store(), "DELETE FROM hot; DELETE FROM tracked");
        setRow("/q/file", c.before);
        if (c.tracked) trackedBackoff("/q/file", c.tracked);
        store().addHot({{"/q/file", 900}}, c.refresh);
        EXPECT_EQ(row("/q/file"), c.after);
    }
}

TEST_F(HotQueue, AFailingAddHotLeavesNoneOfItsPathsWritten) {
    store().addHot({{"/a/one", 1}}, true);
    // A folder row that cannot be inserted fails the call midway.
    exec(store(), "CREATE TRIGGER no_z BEFORE INSERT ON dirs WHEN NEW.path='/z' BEGIN SELECT RAISE(ABORT,'no z'); END");
    // The first path is valid and would be queued on its own. It must be gone after the failure,
    // so a caller can repeat the whole call.
    EXPECT_THROW(store().addHot({{"/a/two", 2}, {"/z/three", 3}}, true), SQLiteDB::Failure);
    EXPECT_FALSE(row("/a/two"));
    EXPECT_EQ(store().totals().hot, 1);
}

// The arguments are now, the cool-down and the limit. With 1000 and 100, a row is due when it was
// hot at 900 or earlier: /root-file at 900 just qualifies, and /d/young at 950 does not.
TEST_F(HotQueue, DueReturnsCooledRowsOldestFirstWithinTheLimit) {
    store().addHot({{"/d/young", 950}, {"/d/old", 100}, {"/root-file", 900}, {"/d/waiting", 200}, {"/d/mid", 500}},
                   true);
    // One second past now is enough to hold the row back, although its hot time of 200 has long
    // cooled.
    exec(store(), "UPDATE hot SET defer_until=1001 WHERE name='waiting'");
    const auto files = store().due(1000, 100, 10);
    std::vector<std::string> paths;
    for (const auto& f : files) paths.push_back(f.path);
    EXPECT_EQ(paths, (std::vector<std::string>{"/d/old", "/d/mid", "/root-file"}));
    EXPECT_EQ(files[0], (TrackedFile{"/d/old", FileState::hot, 100, 0, 0, 0}));
    EXPECT_EQ(store().due(1000, 100, 2).size(), 2u);
    // A defer equal to now has ended, so the row joins the other three.
    exec(store(), "UPDATE hot SET defer_until=1000 WHERE name='waiting'");
    EXPECT_EQ(store().due(1000, 100, 10).size(), 4u);
    // The rows stay queued.
    EXPECT_EQ(store().totals().hot, 5);
}

TEST_F(HotQueue, TheCapTrimsTheOldestRowsAndTheirEmptyFolders) {
    std::vector<std::pair<std::string, std::int64_t>> files;
    // Folder f<k> holds the files hot at 10k .. 10k+9: the oldest folders empty first.
    for (int i = 0; i < 20000; ++i) files.emplace_back("/t/f" + std::to_string(i / 10) + "/n" + std::to_string(i), i);
    store().addHot(files, false);
    // Exactly 20000 rows are still allowed; the trim starts with the row after that.
    EXPECT_EQ(store().totals().hot, 20000);
    store().addHot({{"/t/new/one", 1'000'000}}, false);
    // The trim goes well below the cap, so the next additions do not each start another one. Of
    // 20001 rows the 2001 oldest go, those hot at 0 to 2000, and 18000 remain.
    EXPECT_EQ(store().totals().hot, 18000);
    EXPECT_EQ(scalar(store(), "SELECT MIN(hot_at) FROM hot"), 2001);
    // f0 .. f199 lost all their files; f200 keeps 9.
    EXPECT_EQ(scalar(store(), "SELECT COUNT(*) FROM dirs"), 2000 - 200 + 1);
    EXPECT_TRUE(row("/t/new/one"));
}

TEST_F(HotQueue, DeferredOperationsMoveTheRowAsTheirTableSays) {
    // deferUntil takes no hot time, so the row gets the clock's current time, which is still the
    // fixture's start time here.
    const auto now = static_cast<std::int64_t>(startTime);
    // An empty before means the file is not queued, and an empty after means the row must be gone.
    // The operations differ in the hot time they leave: deferUntil sets it to the clock's time,
    // retryLater to its argument, and hold keeps that of a queued file.
    const struct {
        const char* name;
        std::optional<HotState> before;
        std::function<void(StateStore&)> op;
        std::optional<HotState> after;
    } cases[] = {
        {"deferUntil earlier keeps the stored defer and restarts the cool-down",
         HotState{100, 5000, 1},
         [](StateStore& s) { s.deferUntil("/w/f", 4000); },
         HotState{now, 5000, 1}},
        {"deferUntil later raises the defer",
         HotState{100, 5000, 1},
         [](StateStore& s) { s.deferUntil("/w/f", 6000); },
         HotState{now, 6000, 1}},
        {"hold keeps the place in age order",
         HotState{100, 0, 2},
         [](StateStore& s) { s.hold("/w/f", 777, 3000); },
         HotState{100, 3000, 2}},
        {"hold of a file not queued adds it with the given time", std::nullopt,
         [](StateStore& s) { s.hold("/w/f", 777, 3000); }, HotState{777, 3000, 0}},
        {"retryLater requeues at now with its attempts",
         HotState{100, 400, 2},
         [](StateStore& s) { s.retryLater("/w/f", 9000); },
         HotState{9000, 400, 2}},
        {"forget drops the row", HotState{100, 0, 0}, [](StateStore& s) { s.forget("/w/f"); }, std::nullopt},
        {"remove drops the row", HotState{100, 0, 0}, [](StateStore& s) { s.remove("/w/f"); }, std::nullopt},
        {"forget of an unknown folder does nothing", std::nullopt, [](StateStore& s) { s.forget("/nowhere/f"); },
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Folder rows are cleared too. Otherwise the folder left by an earlier case could change
        // how an operation treats a file that is not queued.
        exec(store(), "DELETE FROM hot; DELETE FROM dirs");
        if (c.before) setRow("/w/f", *c.before);
        c.op(store());
        EXPECT_EQ(row("/w/f"), c.after);
    }
}

TEST_F(HotQueue, DeferralNeverShrinksWhateverTheOrder) {
    // The values rise, fall and repeat, so the stored defer should run 500, 500, 900, 900, 900,
    // 900.
    const std::int64_t untils[] = {500, 200, 900, 100, 900, 50};
    std::int64_t highest = 0;
    for (std::int64_t until : untils) {
        store().deferUntil("/g/file", until);
        highest = std::max(highest, until);
        EXPECT_EQ(row("/g/file")->deferUntil, highest);
        store().retryLater("/g/file", 10);
        EXPECT_EQ(row("/g/file")->deferUntil, highest);
        store().addHot({{"/g/file", 20}}, true);
        EXPECT_EQ(row("/g/file")->deferUntil, highest);
        // hold passes a defer of 0 here, the lowest it could ask for, and the row must still keep
        // the highest value seen.
        store().hold("/g/file", 30, 0);
        EXPECT_EQ(row("/g/file")->deferUntil, highest);
    }
}

// The file has a row in both tables. remove has to clear both, or file() would go on reporting it
// from the one that is left.
TEST_F(HotQueue, RemoveAlsoForgetsTheTrackedRow) {
    store().markCompressed("/r/file", 10);
    store().addHot({{"/r/file", 1}}, true);
    store().remove("/r/file");
    EXPECT_FALSE(row("/r/file"));
    EXPECT_FALSE(store().isTrackedCompressed("/r/file"));
    EXPECT_FALSE(store().file("/r/file"));
}

TEST_F(HotQueue, UnreadableFilesAreRetriedThenGivenUp) {
    store().addHot({{"/u/file", 1}}, true);
    // A defer other than 0 shows that counting a failure leaves it alone, while the hot time moves
    // to the time of the failure.
    exec(store(), "UPDATE hot SET defer_until=40");
    // The limit passed is 3. The first two failures are counted on the row; the third reaches the
    // limit, so the call returns true and the row is dropped.
    const struct {
        std::int64_t now;
        bool gaveUp;
        std::optional<HotState> after;
    } steps[] = {
        {100, false, HotState{100, 40, 1}},
        {200, false, HotState{200, 40, 2}},
        {300, true, std::nullopt},
    };
    for (const auto& step : steps) {
        EXPECT_EQ(store().noteUnreadable("/u/file", step.now, 3), step.gaveUp) << step.now;
        EXPECT_EQ(row("/u/file"), step.after) << step.now;
    }
    // A file never queued counts its first failure.
    EXPECT_FALSE(store().noteUnreadable("/u/other", 5, 3));
    EXPECT_EQ(row("/u/other"), (HotState{5, 0, 1}));
    // The row already has one attempt. The limit is taken from the call and not stored, so with a
    // limit of 1 this failure gives the file up.
    EXPECT_TRUE(store().noteUnreadable("/u/other", 5, 1));
}

TEST_F(HotQueue, FileCombinesTheHotAndTrackedRows) {
    store().markCompressed("/c/only-tracked", 4096);
    store().addHot({{"/c/only-hot", 42}}, true);
    store().noteDecompressed("/c/both", 1000, ChurnPolicy{});
    EXPECT_EQ(store().file("/c/only-tracked"),
              (TrackedFile{"/c/only-tracked", FileState::compressed, 0, 0, 0, 4096}));
    EXPECT_EQ(store().file("/c/only-hot"), (TrackedFile{"/c/only-hot", FileState::hot, 42, 0, 0, 0}));
    // A row in both tables is reported as hot. The hot time and defer come with the queue entry,
    // the level of 1 from the tracked row.
    EXPECT_EQ(store().file("/c/both"), (TrackedFile{"/c/both", FileState::hot, 1000, 1000 + 86400, 1, 0}));
    EXPECT_FALSE(store().file("/c/none"));
    EXPECT_EQ(store().hotAt("/c/only-hot"), 42);
    // A file known just from its compression has no hot time, and the result is empty rather than
    // 0.
    EXPECT_FALSE(store().hotAt("/c/only-tracked"));
}

TEST_F(HotQueue, MarkHotQueuesEveryPathAtOneTime) {
    store().markHot({"/m/a", "/m/b"}, 77);
    EXPECT_EQ(row("/m/a"), (HotState{77, 0, 0}));
    EXPECT_EQ(row("/m/b"), (HotState{77, 0, 0}));
}

// A folder's move carries the queue entries of the files inside it (its own
// events name only the folder); a name outside it that shares its start, and
// an entry made under a new name already, stay as they are.
TEST_F(HotQueue, AMovedFolderTakesTheQueueEntriesOfItsFilesAlong) {
    const HotState waiting{500, 900, 1};
    for (const char* path : {"/data/a/x/f", "/data/a/g", "/data/ab/h", "/data/b/g"}) setRow(path, waiting);
    // The file under the new name was touched again: its hot time becomes 700 and its attempts 0,
    // while the defer of 900 stays. This makes it differ from the entry about to be moved onto the
    // same name.
    store().addHot({{"/data/b/g", 700}}, true);
    store().moveTracked("/data/a", "/data/b");
    EXPECT_EQ(row("/data/b/x/f"), waiting);
    // Both folders hold a file g. The entry already at the destination wins, and the one from the
    // old folder disappears instead of replacing it or failing the move.
    EXPECT_EQ(row("/data/b/g"), (HotState{700, 900, 0}));
    EXPECT_EQ(row("/data/ab/h"), waiting);
    EXPECT_FALSE(row("/data/a/x/f"));
    EXPECT_FALSE(row("/data/a/g"));
}

TEST_F(HotQueue, PathsSplitAtTheirLastSlash) {
    const struct {
        const char* path;
        PathSplit split;
        const char* joined;
    } cases[] = {
        {"/a/b/c", {"/a/b", "c"}, "/a/b/c"},
        {"/file", {"/", "file"}, "/file"},
        {"bare", {"", "bare"}, "/bare"},
        {"/a/", {"/a", ""}, "/a/"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PathSplit::of(c.path), c.split) << c.path;
        // Joining does not restore every input: a bare name comes back with a leading slash. For a
        // file in the root, the folder "/" must not add a second slash.
        EXPECT_EQ(PathSplit::join(c.split.folder, c.split.name), c.joined) << c.path;
    }
}

}  // namespace
}  // namespace tarnwick::test
