/*
 * Pins the small values around the engine by their exact results: activity names, failure and
 * start texts, summary figures, the memory of skipped files, the open-file cache and the engine's
 * helpers for opening a candidate file. No case builds an engine, and times are passed in as plain
 * numbers, so nothing waits for a real clock. The skip tests need real files, because a note is
 * compared with the modification time on disk. The pipe test forks, so that an open that blocks
 * costs a child process and not the suite.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "Engine/Engine.hpp"
#include "Engine/EngineActivity.hpp"
#include "Engine/EngineFailure.hpp"
#include "Engine/EngineSummary.hpp"
#include "Engine/FailureBox.hpp"
#include "Engine/OpenFileCache.hpp"
#include "Engine/RecentSkips.hpp"
#include "Engine/StartCompressing.hpp"
#include "Engine/SummaryCache.hpp"
#include "Support/TestVolumes.hpp"

namespace tarnwick {
namespace {

using test::TempDir;

TEST(EngineActivity, TextsRoundTripAndOthersGiveNone) {
    for (auto activity : {EngineActivity::idle, EngineActivity::scanning, EngineActivity::compressing,
                          EngineActivity::paused}) {
        EXPECT_EQ(engineActivityFromString(toString(activity)), activity);
    }
    EXPECT_EQ(toString(EngineActivity::compressing), "compressing");
    // Parsing is exact: a capitalised or empty text gives none and does not fall back to a default
    // activity.
    EXPECT_EQ(engineActivityFromString("Idle"), std::nullopt);
    EXPECT_EQ(engineActivityFromString(""), std::nullopt);
}

TEST(EngineFailure, MessageNamesTheFileTheErrorAndTheRecovery) {
    EngineFailure failure{"/u/a.txt", "restore failed", "not run yet"};
    EXPECT_EQ(failure.message(),
              "rollback failed for /u/a.txt: restore failed. Compress work is stopped. Recovery: not run yet");
    FailureBox box;
    EXPECT_EQ(box.value(), std::nullopt);
    box.set(failure);
    EXPECT_EQ(box.value(), failure);
    // Setting none clears an earlier failure, so the box can be reused after one.
    box.set(std::nullopt);
    EXPECT_EQ(box.value(), std::nullopt);
}

TEST(StartCompressing, MessagesForNoFilesAndForQueuedFiles) {
    const std::string tail = " Tarnwick will then compress cold files, now and as they appear. Compressed files stay readable.";
    EXPECT_EQ(StartCompressing::message(0, 0),
              "No files are queued yet, so there is no estimate. Dry run may still be collecting its first numbers." +
                  tail);
    // A negative count reads like zero, and the 500 bytes are ignored because without files there
    // is no estimate to show.
    EXPECT_EQ(StartCompressing::message(-3, 500), StartCompressing::message(0, 0));
    EXPECT_EQ(StartCompressing::message(12345, 2'500'000'000),
              "About 12,345 files are queued. Compressing them would save about 2.5 GB (an estimate)." + tail);
}

TEST(EngineSummary, SumsCategoriesAndLeavesWhatIsUnknownAbsent) {
    // The first figures add up to 800 and the second to 100. The summary holds 800 - 100 = 700
    // and, apart from it, the 100.
    const EngineSummary::Category categories[] = {{500, 100}, {300, 0}};
    EXPECT_EQ(EngineSummary::make(std::nullopt, true, categories), (EngineSummary{std::nullopt, 700, 100}));
    // With the flag false the middle figure is absent and not 0, so unknown stays distinct from
    // nothing to save.
    EXPECT_EQ(EngineSummary::make(4096, false, {}), (EngineSummary{4096, std::nullopt, 0}));
}

TEST(SummaryCache, HitsOnlyForTheSameGenerationAndSettings) {
    SummaryCache cache;
    Settings settings;
    // An empty cache misses for generation 0 too, so zero must not pass for a stored generation.
    EXPECT_EQ(cache.lookup(0, settings), std::nullopt);
    const EngineSummary value{10, 20, 5};
    cache.store(3, settings, value);
    EXPECT_EQ(cache.lookup(3, settings), value);
    EXPECT_EQ(cache.lookup(4, settings), std::nullopt);
    Settings changed = settings;
    changed.welcomeShown = !changed.welcomeShown;  // unrelated to either figure, still a change
    EXPECT_EQ(cache.lookup(3, changed), std::nullopt);
}

// Joins both parts into one 64-bit count: 2 s and 5 ns give 2,000,000,005. Whole seconds would
// hide the change of one nanosecond tested below.
std::int64_t modifiedNs(const struct stat& st) { return st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec; }

TEST(RecentSkips, RemembersTheTimeAndForgetsAChangedFile) {
    TempDir dir;
    const std::string path = test::makeFile(dir.path(), "a", std::string("x"));
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    RecentSkips skips;
    skips.note(path);
    skips.note(dir / "missing");  // not noted
    EXPECT_EQ(skips.size(), 1u);
    EXPECT_TRUE(skips.isOwnEvent(path, modifiedNs(st)));
    // An event at or before the noted time still belongs to the skip; a later one means a new
    // write.
    EXPECT_TRUE(skips.isOwnEvent(path, modifiedNs(st) - 5'000'000'000LL));
    // A write within the same second is a change.
    EXPECT_FALSE(skips.isOwnEvent(path, modifiedNs(st) + 1));
    EXPECT_FALSE(skips.isOwnEvent(path, modifiedNs(st)));  // dropped by the newer event
    EXPECT_FALSE(skips.isOwnEvent(dir / "other", 0));
}

TEST(RecentSkips, The4097thNoteForgetsTheFirstAndNotingAgainKeepsThePlace) {
    TempDir dir;
    std::vector<std::string> paths;
    // Makes 4096 + 1 files, so that exactly one note goes beyond what the memory holds.
    for (int i = 0; i <= 4096; ++i) paths.push_back(test::makeFile(dir.path(), std::to_string(i), std::string("x")));
    RecentSkips skips;
    for (int i = 0; i < 4096; ++i) skips.note(paths[i]);
    skips.note(paths[0]);  // refreshes the time, not the place
    skips.note(paths[4096]);
    EXPECT_EQ(skips.size(), 4096u);
    // Time 0 is older than the files, so the answer depends on whether the note is still held and
    // not on its time.
    EXPECT_FALSE(skips.isOwnEvent(paths[0], 0));
    EXPECT_TRUE(skips.isOwnEvent(paths[1], 0));
    EXPECT_TRUE(skips.isOwnEvent(paths[4096], 0));
}

TEST(RecentSkips, OrderStaysBoundedWhenNotesAreDroppedByEvents) {
    TempDir dir;
    const std::string path = test::makeFile(dir.path(), "churn", std::string("x"));
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    RecentSkips skips;
    // A file that keeps changing and being skipped: each event drops the note,
    // each skip notes it again under a new number.
    for (int i = 0; i < 20000; ++i) {
        skips.note(path);
        ASSERT_FALSE(skips.isOwnEvent(path, modifiedNs(st) + 1));
    }
    EXPECT_EQ(skips.size(), 0u);
    // With room for 4096 notes the bound is 2 * 4096 + 1 = 8193. An order list that kept an entry
    // for each dropped note would reach 20000.
    EXPECT_LE(skips.orderLength(), 2 * skips.capacity() + 1);
}

// Names a path after the number of the call, so a test can tell from a returned set which reading
// it came from.
class CountingProbe final : public OpenFileProbe {
public:
    std::unordered_set<std::string> snapshot() const override {
        ++calls;
        // Another thread may raise the count between these two lines, so the number is exact with
        // one caller. The test with two threads looks at "/b" instead.
        return {"/a/" + std::to_string(calls.load()), "/b"};
    }
    mutable std::atomic<int> calls{0};
};

TEST(OpenFileCache, ReadsTheProbeAtMostEvery30Seconds) {
    CountingProbe probe;
    OpenFileCache cache;
    EXPECT_TRUE(cache.paths(probe, 1000).contains("/a/1"));
    // 29.9 seconds after the first reading the cached set still serves; at exactly 30 seconds the
    // probe is read again.
    EXPECT_TRUE(cache.paths(probe, 1029.9).contains("/a/1"));
    EXPECT_EQ(probe.calls.load(), 1);
    EXPECT_TRUE(cache.paths(probe, 1030).contains("/a/2"));
    EXPECT_EQ(probe.calls.load(), 2);
}

TEST(OpenFileCache, ReadersOnTwoThreadsShareOneCacheSafely) {
    CountingProbe probe;
    OpenFileCache cache;
    // Every reading is stale, so both threads replace the cached set at once;
    // without the cache's own lock this is a data race on the set.
    auto reader = [&](double start) {
        for (int i = 0; i < 2000; ++i) {
            const auto paths = cache.paths(probe, start + i * 31.0);
            // A failed assertion returns from this lambda and not from the test, so the join below
            // still runs.
            ASSERT_TRUE(paths.contains("/b"));
        }
    };
    std::thread other(reader, 0.0);
    reader(15.0);
    other.join();
    EXPECT_GE(probe.calls.load(), 2000);
}

TEST(EngineFile, AgeDeferralTable) {
    Effective rules;
    rules.minAgeDays = 2;
    // Two days are 2 * 86400 = 172800 seconds, counted from the file's time 1000 and not from the
    // moment of asking.
    EXPECT_EQ(Engine::ageDeferral(1000, 1000 + 3600, rules), 1000 + 172800);
    // The limit is inclusive: a file that is exactly old enough is no longer deferred.
    EXPECT_EQ(Engine::ageDeferral(1000, 1000 + 172800, rules), std::nullopt);
    rules.minAgeDays = 0;
    EXPECT_EQ(Engine::ageDeferral(1000, 1000, rules), std::nullopt);
    rules.minAgeDays = 1e300;  // never overflows into the past
    EXPECT_EQ(Engine::ageDeferral(1000, 2000, rules), std::numeric_limits<std::int64_t>::max());
}

TEST(EngineFile, FirstBytesReadsOnlyRegularFilesWithoutFollowingLinks) {
    TempDir dir;
    const std::string path = test::makeFile(dir.path(), "plain", std::string("0123456789abcdefXYZ"));
    auto bytes = Engine::firstBytes(path, 16);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), "0123456789abcdef");
    // An empty file gives none, not an empty list of bytes.
    EXPECT_EQ(Engine::firstBytes(test::makeFile(dir.path(), "empty", std::string()), 16), std::nullopt);
    ASSERT_EQ(::symlink(path.c_str(), (dir / "link").c_str()), 0);
    EXPECT_EQ(Engine::firstBytes(dir / "link", 16), std::nullopt);
    EXPECT_EQ(Engine::firstBytes(dir.path(), 16), std::nullopt);
    EXPECT_EQ(Engine::firstBytes(dir / "missing", 16), std::nullopt);
}

TEST(EngineFile, ANamedPipeInTheFilesPlaceDoesNotBlock) {
    TempDir dir;
    const std::string fifo = dir / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // In a child with an alarm: an open that blocks on the pipe ends the child
    // by the signal instead of hanging the suite.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child answers by its exit code, since a check that failed in it would not reach the
    // parent's results. Leaving by _exit skips the exit handlers it inherited.
    if (child == 0) {
        ::alarm(5);
        // Opening a pipe for reading normally waits for a writer, and there is none here. Both
        // calls must return at once, without bytes and without a descriptor.
        const bool none = !Engine::firstBytes(fifo, 16).has_value();
        const int fd = Engine::openCandidate(fifo);
        ::_exit(none && fd < 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The exit code has a meaning only after a normal exit. A child ended by the alarm fails here.
    ASSERT_TRUE(WIFEXITED(status)) << "the open blocked on a named pipe";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace tarnwick
