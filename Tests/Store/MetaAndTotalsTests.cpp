#include <nlohmann/json.hpp>

#include "StoreFixture.hpp"

namespace tarnwick::test {
namespace {

using MetaAndTotals = StoreFixture;

// One step of the estimate tables: a file's estimate added, and the totals after it.
struct EstimateStep {
    const char* what;
    EstimatedFile file;
    int count;
    std::int64_t bytes;
};

void expectTotalsAfterEach(StateStore& store, const std::vector<EstimateStep>& steps) {
    for (const auto& step : steps) {
        store.addEstimates(std::vector<EstimatedFile>{step.file}, 0);
        EXPECT_EQ(store.totals().queued, step.count) << step.what;
        EXPECT_EQ(store.totals().estimatedBytes, step.bytes) << step.what;
    }
}

TEST_F(MetaAndTotals, MetaValuesAreStoredReplacedAndRemoved) {
    EXPECT_FALSE(store().meta("k"));
    store().setMeta("k", "one");
    store().setMeta("k", "two");
    EXPECT_EQ(store().meta("k"), "two");
    store().setMeta("other", "");
    EXPECT_EQ(store().meta("other"), "");
    store().removeMeta({"k", "missing"});
    EXPECT_FALSE(store().meta("k"));
    EXPECT_TRUE(store().meta("other"));
}

TEST_F(MetaAndTotals, EveryMetaWriteMovesTheStampEvenAnEmptyOne) {
    const auto start = store().metaWrites();
    store().setMeta("a", "1");
    store().removeMeta({});
    store().applyMeta(MetaChange{{{"b", "2"}}, {}});
    store().applyMeta(MetaChange{});  // nothing to do: no write
    store().saveWaste(nlohmann::json::object(), "waste");
    store().addEstimates(1, 1, 1);    // counters are no meta writes
    EXPECT_EQ(store().metaWrites(), start + 4);
    // A failing write still moved it.
    exec(store(), "CREATE TRIGGER no_meta BEFORE INSERT ON meta BEGIN SELECT RAISE(ABORT,'refused'); END");
    EXPECT_THROW(store().setMeta("c", "3"), SQLiteDB::Failure);
    EXPECT_EQ(store().metaWrites(), start + 5);
}

TEST_F(MetaAndTotals, LastEventIDReadsOnlyUnsignedDecimals) {
    const struct {
        std::optional<std::string> stored;
        std::optional<std::uint64_t> read;
    } cases[] = {
        {std::nullopt, std::nullopt},
        {"", std::nullopt},
        {"abc", std::nullopt},
        {"12x", std::nullopt},
        {"-1", std::nullopt},
        {"+", std::nullopt},
        {"18446744073709551616", std::nullopt},
        {"0", 0},
        {"+42", 42},
        {"18446744073709551615", 18446744073709551615ull},
    };
    for (const auto& c : cases) {
        store().removeMeta({"last_event_id"});
        if (c.stored) store().setMeta("last_event_id", *c.stored);
        EXPECT_EQ(store().lastEventID(), c.read) << c.stored.value_or("(none)");
    }
    store().saveEventID(18446744073709551615ull);
    EXPECT_EQ(store().meta("last_event_id"), "18446744073709551615");
}

// The last finished rescan is kept as it was saved; a store of an older
// version, or a value it cannot read, has none, so that every file is examined.
TEST_F(MetaAndTotals, TheFinishedRescanIsKeptOrNoneWhenUnreadable) {
    EXPECT_FALSE(store().finishedRescan());
    const FinishedRescan saved{{"/home/u/a", "/home/u/line\nbreak"}, 1'760'000'000'123'456'789LL, R"({"minSize":4})"};
    store().saveFinishedRescan(saved);
    EXPECT_EQ(store().finishedRescan(), saved);
    // One saved before the settings were kept reads as under settings none has.
    store().setMeta("rescan_finished", R"({"began":5,"roots":["/a"]})");
    EXPECT_EQ(store().finishedRescan(), (FinishedRescan{{"/a"}, 5, ""}));
    const std::string key = "rescan_finished";
    for (const char* unreadable : {"", "12", "{}", R"({"began":1})", R"({"began":"1","roots":[]})",
                                   R"({"began":1,"roots":[2]})", R"({"began":1.5,"roots":[]})"}) {
        store().setMeta(key, unreadable);
        EXPECT_FALSE(store().finishedRescan()) << unreadable;
    }
    store().saveFinishedRescan(saved);
    store().forgetFinishedRescan();
    EXPECT_FALSE(store().finishedRescan());
    EXPECT_FALSE(store().meta(key));
}

TEST_F(MetaAndTotals, TotalsSumTheCountersAndTheTrackedSavings) {
    EXPECT_EQ(store().totals(), Totals{});
    store().addEstimates(0, 0, 0);
    EXPECT_FALSE(store().meta("estimate_count"));
    EXPECT_FALSE(store().meta("estimate_bytes"));
    store().addEstimates(2, 100, 1);
    store().addEstimates(2, 100, 1);
    store().addEstimates(0, -30, 0);
    store().markCompressed("/t/a", 1000);
    store().markCompressed("/t/b", 24);
    store().noteDecompressed("/t/c", 5, ChurnPolicy{});
    store().addHot({{"/t/d", 1}}, true);
    EXPECT_EQ(store().totals(), (Totals{2, 4, 2, 2, 1024, 170}));
    EXPECT_EQ(store().meta("estimate_count"), "4");
    store().setMeta("skipped_count", "junk");
    store().addEstimates(0, 0, 3);
    EXPECT_EQ(store().totals().skipped, 3);
    store().resetEstimates();
    EXPECT_EQ(store().totals(), (Totals{2, 0, 2, 0, 1024, 0}));
}

TEST_F(MetaAndTotals, AFilesEstimateCountsOnceUntilTheFileChanges) {
    const EstimatedFile first{7, 100, 5000, 1'000'000'000, 3000};
    const std::vector<EstimateStep> steps = {
        {"a new file counts", first, 1, 3000},
        {"the same file again adds nothing", first, 1, 3000},
        {"the same file with another estimate adds nothing", {7, 100, 5000, 1'000'000'000, 9999}, 1, 3000},
        {"a new size replaces its estimate", {7, 100, 8000, 1'000'000'000, 5000}, 1, 5000},
        {"a new modification time replaces its estimate", {7, 100, 8000, 2'000'000'000, 4000}, 1, 4000},
        {"another inode counts", {7, 101, 8000, 2'000'000'000, 1000}, 2, 5000},
        {"the same inode on another device counts", {8, 101, 8000, 2'000'000'000, 1000}, 3, 6000},
    };
    expectTotalsAfterEach(store(), steps);
    // One batch naming a file twice counts it once; skips still add up.
    store().addEstimates(std::vector<EstimatedFile>{{9, 1, 10, 1, 50}, {9, 1, 10, 1, 50}}, 2);
    EXPECT_EQ(store().totals().queued, 4);
    EXPECT_EQ(store().totals().estimatedBytes, 6050);
    EXPECT_EQ(store().totals().skipped, 2);

    // A reset forgets the files too: the next pass counts them again.
    store().resetEstimates();
    store().addEstimates(std::vector<EstimatedFile>{first}, 0);
    EXPECT_EQ(store().totals().queued, 1);
    EXPECT_EQ(store().totals().estimatedBytes, 3000);

    // Kept across a reopening.
    closeStore();
    store().addEstimates(std::vector<EstimatedFile>{first}, 0);
    EXPECT_EQ(store().totals().queued, 1);
}

// What stays for a file is its path: another inode or device at the path of
// an estimated file (a safe save, its volume mounted again) replaces that
// estimate, and a file estimated again under another path (renamed) keeps its
// own. The table of an earlier version, without paths, takes them on.
TEST_F(MetaAndTotals, AnEstimateGivesWayToTheFileNowAtItsPath) {
    exec(store(), "DROP TABLE estimated");
    exec(store(),
         "CREATE TABLE estimated(dev INTEGER NOT NULL, ino INTEGER NOT NULL, size INTEGER NOT NULL, "
         "mtime_ns INTEGER NOT NULL, bytes INTEGER NOT NULL, PRIMARY KEY(dev, ino)) WITHOUT ROWID");
    closeStore();
    const std::vector<EstimateStep> steps = {
        {"a file counts", {7, 100, 5000, 1, 3000, "/r/a"}, 1, 3000},
        {"saved safely: another inode at its path", {7, 101, 5000, 1, 3000, "/r/a"}, 1, 3000},
        {"its volume mounted again: another device", {8, 101, 5000, 1, 3200, "/r/a"}, 1, 3200},
        {"renamed: the same file under another path", {8, 101, 5000, 1, 3200, "/r/b"}, 1, 3200},
        {"a new file at the old path counts", {8, 102, 5000, 1, 1000, "/r/a"}, 2, 4200},
        {"moved over the other one: that one gives way", {8, 102, 5000, 1, 1000, "/r/b"}, 1, 1000},
    };
    expectTotalsAfterEach(store(), steps);
}

TEST_F(MetaAndTotals, ADatabaseOfAnEarlierVersionKeepsItsCountersAndCountsFilesOnce) {
    store().addEstimates(5, 700, 1);
    exec(store(), "DROP TABLE estimated");
    closeStore();
    EXPECT_EQ(store().totals().queued, 5);
    EXPECT_EQ(store().totals().estimatedBytes, 700);
    const EstimatedFile file{1, 2, 3, 4, 100};
    store().addEstimates(std::vector<EstimatedFile>{file}, 0);
    store().addEstimates(std::vector<EstimatedFile>{file}, 0);
    EXPECT_EQ(store().totals().queued, 6);
    EXPECT_EQ(store().totals().estimatedBytes, 800);
}

TEST_F(MetaAndTotals, ApplyMetaWritesAllOrNothing) {
    store().setMeta("gone", "x");
    store().applyMeta(MetaChange{{{"a", "1"}, {"b", "2"}}, {"gone"}});
    EXPECT_EQ(store().meta("a"), "1");
    EXPECT_EQ(store().meta("b"), "2");
    EXPECT_FALSE(store().meta("gone"));

    exec(store(), "CREATE TRIGGER no_c BEFORE INSERT ON meta WHEN NEW.key='c' BEGIN SELECT RAISE(ABORT,'no c'); END");
    try {
        store().applyMeta(MetaChange{{{"a", "changed"}, {"c", "3"}}, {"b"}});
        FAIL() << "no failure";
    } catch (const SQLiteDB::Failure& failure) {
        EXPECT_EQ(failure.description(),
                  "INSERT INTO meta(key,value) VALUES(?,?) ON CONFLICT(key) DO UPDATE SET value=excluded.value: no c");
    }
    EXPECT_EQ(store().meta("a"), "1");
    EXPECT_EQ(store().meta("b"), "2");
    // The store is usable after the rollback.
    store().setMeta("d", "4");
    EXPECT_EQ(store().meta("d"), "4");
}

TEST_F(MetaAndTotals, SaveWasteStoresCompactJsonWithSortedKeys) {
    nlohmann::json snapshot = {{"version", 2}, {"roots", nlohmann::json::object()}, {"at", 5}};
    store().saveWaste(snapshot, "waste");
    EXPECT_EQ(store().meta("waste"), R"({"at":5,"roots":{},"version":2})");
    // Text that is no UTF-8 cannot be encoded: nothing is written.
    const auto stamp = store().metaWrites();
    EXPECT_ANY_THROW(store().saveWaste(nlohmann::json{{"bad", std::string("\xFF")}}, "waste"));
    EXPECT_EQ(store().metaWrites(), stamp);
    EXPECT_EQ(store().meta("waste"), R"({"at":5,"roots":{},"version":2})");
}

}  // namespace
}  // namespace tarnwick::test
