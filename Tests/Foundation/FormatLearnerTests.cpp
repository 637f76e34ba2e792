/*
 * Exercises a learner that groups files into classes by extension and folder, records how well
 * samples of each class compressed, and then decides whether the next file needs a sample at all.
 * The fixture joins a learner to a real SQLite store and a virtual clock, and reads rows directly
 * from the database to compare them with the learner's answers. Classes with a settled verdict
 * skip sampling, but those that do not compress are probed again at intervals. Later tests cover
 * batches, where writes wait until the batch ends, a database file swapped in mid-batch, and a
 * missing table.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Foundation/Clock.hpp"
#include "Foundation/FormatLearner.hpp"
#include "Foundation/TarnwickLog.hpp"
#include "Store/StateStore.hpp"
#include "Support/TestVolumes.hpp"

namespace tarnwick {
namespace {

// Members are destroyed in reverse order of declaration, so the learner goes before the store, and
// the store before the log it reaches through a raw pointer. The temporary folder comes first
// because the environment override and the file paths are built from it.
class FormatLearnerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The fraction of .75 lets a later test tell dropping the fraction from rounding up in the
        // stored time.
        clock = std::make_shared<VirtualClock>(1'700'000'000.75);
        // The clock and the log must exist before the store, since environment() copies the one
        // and takes a raw pointer to the other.
        log = std::make_unique<TarnwickLog>(dir / "tarnwick.log");
        store = std::make_shared<StateStore>(dir / "state.sqlite", environment());
        learner = std::make_unique<FormatLearner>(store, clock);
    }

    StateStore::Environment environment() const {
        StateStore::Environment environment;
        environment.clock = clock;
        environment.log = log.get();
        return environment;
    }

    // The stored probe counter of a class, read past the learner.
    std::optional<std::int64_t> storedCounter(const std::string& key) {
        std::optional<std::int64_t> value;
        // The lock is held for the whole query, as the connection is shared with the learner. With
        // no row the callback does not run and the result stays empty, which differs from a stored
        // zero.
        std::lock_guard guard(store->lock());
        store->db().query("SELECT skipped_since_probe FROM classes WHERE key=?", {key},
                          [&](const SQLiteDB::Row& row) { value = row.integer(0); });
        return value;
    }

    std::int64_t storedSamples(const std::string& key) {
        // -1 stands for no row, so a class that was not committed differs from one with zero
        // samples.
        std::int64_t value = -1;
        std::lock_guard guard(store->lock());
        store->db().query("SELECT samples FROM classes WHERE key=?", {key},
                          [&](const SQLiteDB::Row& row) { value = row.integer(0); });
        return value;
    }

    test::TempDir dir;
    test::ScopedEnv support{"TARNWICK_SUPPORT_DIR", dir.path()};
    std::shared_ptr<VirtualClock> clock;
    std::unique_ptr<TarnwickLog> log;
    std::shared_ptr<StateStore> store;
    std::unique_ptr<FormatLearner> learner;
};

TEST(FormatLearnerKeys, ClassKeysJoinExtensionAndCollapsedFolder) {
    struct Case {
        const char* path;
        const char* key;
    };
    // A key is "2|", the lower-cased extension, "|" and the folder with its case kept. An
    // extension that is only a number is joined to the one before it, so "app.log.3" gives "log.#"
    // and "part.7z.001" gives "7z.#", where the 7 survives. "2024.01" has no earlier extension and
    // gives "#" alone.
    const Case cases[] = {
        {"/Users/a/Photos/IMG_0001.JPG", "2|jpg|/Users/a/Photos"},
        {"/var/log/app.log.3", "2|log.#|/var/log"},
        {"/data/run42/out7.bin", "2|bin|/data/run#"},
        {"/tmp/noext", "2||/tmp"},
        {"/x/2024.01", "2|#|/x"},
        {"/x/part.7z.001", "2|7z.#|/x"},
        {"/x/.bashrc", "2||/x"},
        {"/top.TXT", "2|txt|/"},
        {"/logs/2024-05-01/a.٣", "2|#|/logs/#-#-#"},
        {"/x/ARCHIVE.Ä", "2|ä|/x"},
    };
    for (const auto& c : cases) EXPECT_EQ(FormatLearner::classKey(c.path), c.key) << c.path;
}

TEST(FormatLearnerKeys, CollapseTurnsEachRunOfNumbersIntoOneHash) {
    EXPECT_EQ(FormatLearner::collapse("a1b22c333"), "a#b#c#");
    EXPECT_EQ(FormatLearner::collapse(""), "");
    // Numbers go beyond ASCII digits: the superscript two and the Arabic-Indic digits count as
    // well, and a run of two still gives one hash.
    EXPECT_EQ(FormatLearner::collapse("/v²/x١٢"), "/v#/x#");
    EXPECT_EQ(FormatLearner::collapse("no digits"), "no digits");
}

TEST_F(FormatLearnerTest, NewAndBarelySampledClassesAreSampled) {
    EXPECT_TRUE(learner->shouldSample("2|bin|/a"));
    EXPECT_EQ(learner->stats("2|bin|/a"), std::nullopt);
    EXPECT_EQ(learner->verdict("2|bin|/a"), FormatLearner::Verdict::unknown);
    // One sample is stored but does not settle a verdict, however good its ratio.
    learner->record("2|bin|/a", 0.3);
    EXPECT_TRUE(learner->shouldSample("2|bin|/a"));
    EXPECT_EQ(learner->verdict("2|bin|/a"), FormatLearner::Verdict::unknown);
}

TEST_F(FormatLearnerTest, AClassThatAlwaysCompressesSkipsTheSample) {
    const std::string key = "2|log|/var/log";
    learner->record(key, 0.40);
    learner->record(key, 0.85);  // equal to the threshold: good
    const auto stats = learner->stats(key);
    ASSERT_TRUE(stats);
    // The fields are key, samples, mean ratio, good and bad: (0.40 + 0.85) / 2 = 0.625, with both
    // samples good.
    EXPECT_EQ(*stats, (FormatLearner::ClassStats{key, 2, 0.625, 2, 0}));
    EXPECT_FALSE(learner->shouldSample(key));
    EXPECT_EQ(learner->verdict(key), FormatLearner::Verdict::compressible);
    // Nothing was counted for a class that compresses.
    EXPECT_EQ(storedCounter(key), 0);
    // A stricter threshold changes the verdict, not the samples.
    EXPECT_EQ(learner->verdict(key, 0.5), FormatLearner::Verdict::unknown);
}

TEST_F(FormatLearnerTest, AClassThatNeverCompressesIsProbedEveryProbeEveryFiles) {
    const std::string key = "2|jpg|/p";
    learner->record(key, 0.95);
    learner->record(key, 1.0);
    EXPECT_EQ(learner->verdict(key), FormatLearner::Verdict::incompressible);
    // Each skipped file adds one to the stored counter. After 24 skips the next call asks for a
    // sample and sets the counter back to zero, which makes every 25th file a probe.
    for (int file = 1; file <= 24; ++file) {
        EXPECT_FALSE(learner->shouldSample(key)) << file;
        EXPECT_EQ(storedCounter(key), file);
    }
    EXPECT_TRUE(learner->shouldSample(key));  // the 25th
    EXPECT_EQ(storedCounter(key), 0);
    for (int file = 26; file <= 49; ++file) EXPECT_FALSE(learner->shouldSample(key)) << file;
    EXPECT_TRUE(learner->shouldSample(key));  // the 50th

    // The counter is zero after the probe above, so an interval of 3 gives two skips and then a
    // sample.
    learner->setProbeEvery(3);
    EXPECT_FALSE(learner->shouldSample(key));
    EXPECT_FALSE(learner->shouldSample(key));
    EXPECT_TRUE(learner->shouldSample(key));
}

TEST_F(FormatLearnerTest, MixedOrShiftedClassesAreAlwaysSampled) {
    // The mean of 0.725 is under the threshold, but one good and one bad sample keep the class
    // undecided.
    learner->record("2|a|/m", 0.5);
    learner->record("2|a|/m", 0.95);
    EXPECT_TRUE(learner->shouldSample("2|a|/m"));
    EXPECT_EQ(learner->verdict("2|a|/m"), FormatLearner::Verdict::unknown);

    // Two bad samples at 0.9, then the threshold is raised past their mean:
    // neither rule holds.
    learner->record("2|b|/m", 0.9);
    learner->record("2|b|/m", 0.9);
    learner->setThreshold(0.95);
    EXPECT_TRUE(learner->shouldSample("2|b|/m"));
    EXPECT_EQ(learner->verdict("2|b|/m"), FormatLearner::Verdict::unknown);
    // Files sampled because the verdict is unknown do not move the probe counter.
    EXPECT_EQ(storedCounter("2|b|/m"), 0);
}

TEST_F(FormatLearnerTest, RecordTakesItsOwnThresholdAndTheTimeFromTheClock) {
    // Good or bad is fixed when a sample is recorded. The 0.6 applies to this call only, so 0.7 is
    // bad; 0.86 is just over the usual 0.85 and bad too, and 0.5 is good.
    learner->record("2|t|/x", 0.7, 0.6);
    learner->record("2|t|/x", 0.86);
    learner->record("2|t|/x", 0.5);
    const auto stats = learner->stats("2|t|/x");
    ASSERT_TRUE(stats);
    EXPECT_EQ(stats->samples, 3);
    EXPECT_EQ(stats->good, 1);
    EXPECT_EQ(stats->bad, 2);
    std::int64_t usedAt = 0;
    {
        std::lock_guard guard(store->lock());
        store->db().query("SELECT used_at FROM classes WHERE key=?", {std::string("2|t|/x")},
                          [&](const SQLiteDB::Row& row) { usedAt = row.integer(0); });
    }
    // 1'700'000'000.75 is stored without its fraction; rounding would have given ...001.
    EXPECT_EQ(usedAt, 1'700'000'000);
}

TEST_F(FormatLearnerTest, InsideABatchTheLearnerSeesItsOwnWritesAndANewBatchReadsTheDatabase) {
    const std::string key = "2|bin|/batch";
    store->beginBatch();
    learner->record(key, 0.95);
    learner->record(key, 0.99);
    EXPECT_EQ(storedSamples(key), -1);  // nothing committed yet
    auto stats = learner->stats(key);
    ASSERT_TRUE(stats);
    EXPECT_EQ(stats->samples, 2);
    EXPECT_EQ(stats->bad, 2);
    // The probe counter also counts in the cache while its writes wait.
    for (int file = 1; file <= 24; ++file) EXPECT_FALSE(learner->shouldSample(key)) << file;
    EXPECT_TRUE(learner->shouldSample(key));
    store->endBatch();
    EXPECT_EQ(storedSamples(key), 2);
    EXPECT_EQ(storedCounter(key), 0);

    // Changed behind the learner's back: a new batch must not use the old cache.
    {
        std::lock_guard guard(store->lock());
        // Good and bad counts stay as they were, so with a mean of 9.0 / 10 = 0.9 the class is
        // still incompressible and the next file is skipped, taking the counter from 7 to 8.
        store->db().run("UPDATE classes SET samples=10, ratio_sum=9.0, skipped_since_probe=7 WHERE key=?", {key});
    }
    store->beginBatch();
    stats = learner->stats(key);
    ASSERT_TRUE(stats);
    EXPECT_EQ(stats->samples, 10);
    EXPECT_DOUBLE_EQ(stats->meanRatio, 0.9);
    EXPECT_FALSE(learner->shouldSample(key));  // counter 8
    store->endBatch();
    EXPECT_EQ(storedCounter(key), 8);
}

// Another copy of the database is put in its place while a batch counts
// files toward a class's probe: each file counted lands on the row of the
// file the batch commits to, rather than the count read from the old one.
TEST_F(FormatLearnerTest, ProbeCountsQueuedBeforeTheDatabaseIsReplacedAddToTheNewRow) {
    const std::string key = "2|jpg|/replaced";
    learner->record(key, 0.95);
    learner->record(key, 1.0);
    {
        std::lock_guard guard(store->lock());
        // The checkpoint moves the write-ahead log into the main file; without it, copying that
        // one file could miss the two samples just recorded.
        store->db().exec("PRAGMA wal_checkpoint(TRUNCATE)");
    }
    const std::string copy = dir / "copy.sqlite";
    std::filesystem::copy_file(dir / "state.sqlite", copy);
    {
        StateStore other(copy, environment());
        std::lock_guard guard(other.lock());
        other.db().run("UPDATE classes SET skipped_since_probe=10 WHERE key=?", {key});
    }
    store->beginBatch();
    // These calls count up from the 0 in the old file, while the copy already holds 10.
    for (int file = 1; file <= 3; ++file) EXPECT_FALSE(learner->shouldSample(key)) << file;
    ASSERT_EQ(std::rename(copy.c_str(), (dir / "state.sqlite").c_str()), 0);
    store->endBatch();
    // The batch adds its three skips to the new row, 10 + 3 = 13. Writing the cached count instead
    // would have left 3.
    EXPECT_EQ(storedCounter(key), 13);
}

TEST_F(FormatLearnerTest, AllClassesListsMostSamplesFirstUpToTheLimit) {
    learner->record("2|one|/", 0.5);
    for (int i = 0; i < 3; ++i) learner->record("2|three|/", 0.5);
    learner->record("2|two|/", 0.5);
    learner->record("2|two|/", 1.0);
    const auto all = learner->allClasses(10);
    ASSERT_EQ(all.size(), 3u);
    // Three samples come before two and two before one, although the classes were first recorded
    // in another order.
    EXPECT_EQ(all[0], (FormatLearner::ClassStats{"2|three|/", 3, 0.5, 3, 0}));
    EXPECT_EQ(all[1], (FormatLearner::ClassStats{"2|two|/", 2, 0.75, 1, 1}));
    EXPECT_EQ(all[2].key, "2|one|/");
    EXPECT_EQ(learner->allClasses(1).size(), 1u);
}

TEST_F(FormatLearnerTest, FailedReadsCountAsNewClassesAndFailedWritesThrow) {
    learner->record("2|bin|/gone", 1.0);
    learner->record("2|bin|/gone", 1.0);
    {
        std::lock_guard guard(store->lock());
        store->db().exec("DROP TABLE classes");
    }
    EXPECT_EQ(learner->stats("2|bin|/gone"), std::nullopt);
    // Two bad samples had made this class one to skip. With the table gone the history cannot be
    // read, so the file is sampled as for an unknown class.
    EXPECT_TRUE(learner->shouldSample("2|bin|/gone"));
    EXPECT_TRUE(learner->allClasses(5).empty());
    EXPECT_THROW(learner->record("2|bin|/gone", 0.5), SQLiteDB::Failure);
}

}  // namespace
}  // namespace tarnwick
