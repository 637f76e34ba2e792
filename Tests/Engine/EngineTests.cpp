/*
 * Runs an Engine inside a simulated world whose clock, power readings, store, open-file listing
 * and log the tests control. The usual path is to write files, mark them hot with a time in the
 * past, run tick() or processDue(), and then compare the returned BatchSummary with the store's
 * rows and the log lines. Fakes for the scan feed and the file work go in before the batch that is
 * to use them, because the batch calls back into them while it runs. Tests of side-by-side
 * compression hold the lanes with condition variables, so the order of events is forced instead of
 * left to timing. The virtual clock stands still unless a test moves it, which is why expected
 * times can be computed again from world.now() after a batch.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <future>
#include <set>
#include <thread>

#include "EngineFixture.hpp"
#include "Foundation/ByteCountFormatter.hpp"
#include "Foundation/FileFacts.hpp"
#include "Foundation/FormatLearner.hpp"
#include "Foundation/JournalLockedError.hpp"
#include "Foundation/JournalUnavailable.hpp"
#include "Platform/FaultInjection.hpp"
#include "Platform/PosixError.hpp"
#include "Platform/Volume.hpp"
#include "Settings/SettingsSource.hpp"

namespace tarnwick {
namespace {

using test::EngineWorld;

// A power reading with the third flag off. Idle time is in seconds, and the default of 1e9 exceeds
// whatever idle minutes a test asks for, so the idle check passes unless a test gives a smaller
// number.
PowerSnapshot machine(bool battery, bool hot, double idle = 1e9) { return PowerSnapshot{battery, hot, false, idle}; }

// ---- lifecycle ----

TEST(Engine, StartFailsWithoutTimerWhileAnotherProcessHoldsTheJournalLock) {
    EngineWorld world;
    Engine& engine = world.make();
    const std::string lockPath = world.journal->directory() + "/.lock";
    // The pipe is the handshake: engine.start() must not be tried before the child holds the lock,
    // or the engine could win it and the test would prove nothing.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Dies with the test process, whatever way that ends.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The child opens the lock file itself, since flock belongs to the open file description
        // and a descriptor inherited from the parent would share its lock. O_CREAT covers a
        // journal that has not made the file yet.
        const int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        // LOCK_NB turns a lock that is already taken into an 'n' for the parent. A blocking call
        // would leave the parent waiting in read().
        const char ok = (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) ? 'y' : 'n';
        (void)!::write(ready[1], &ok, 1);
        ::pause();
        ::_exit(0);
    }
    // A failed ASSERT returns from the test early, so the clean-up sits in a destructor. The child
    // sleeps in pause() and does not end by itself: it has to be killed before waitpid, which
    // would otherwise block. Being declared after the world, this runs before the world is torn
    // down.
    struct Reap {
        pid_t pid;
        int fds[2];
        ~Reap() {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            ::close(fds[0]);
            ::close(fds[1]);
        }
    } reap{child, {ready[0], ready[1]}};
    char ok = 0;
    // Blocks until the child has tried the lock, then tells a failed set-up apart from a failure
    // of the engine.
    ASSERT_EQ(::read(ready[0], &ok, 1), 1);
    ASSERT_EQ(ok, 'y');

    // The failed start must leave nothing half begun: no timer, no watcher and no descriptor held
    // on the journal.
    EXPECT_THROW(engine.start(), JournalLockedError);
    EXPECT_FALSE(engine.timerArmed());
    EXPECT_FALSE(engine.watcherRunning());
    EXPECT_LT(world.journal->heldFD(), 0);

    // No tick ever comes: a due file stays in the hot queue.
    const std::string file = world.textFile("a.txt");
    // Hot for two hours, which is long enough for a tick to take the file, as the next test shows
    // with the same numbers. If it stays hot here, no tick came.
    world.markHot({file}, world.now() - 7200);
    // Twice the sixty seconds after which a started engine ticks first.
    world.advance(120);
    EXPECT_EQ(world.store->totals().hot, 1);
}

TEST(Engine, FirstTickComesSixtySecondsAfterStart) {
    EngineWorld world;
    Engine& engine = world.make();
    const std::string file = world.textFile("a.txt");
    world.markHot({file}, world.now() - 7200);
    engine.start();
    EXPECT_TRUE(engine.timerArmed());
    // One second short of the first tick, then exactly on it: 59 leaves the file hot, 59 + 1 = 60
    // takes it. The base settings are a dry run, so the file is estimated and moves from hot to
    // queued.
    world.advance(59);
    EXPECT_EQ(world.store->totals().hot, 1);
    world.advance(1);
    EXPECT_EQ(world.store->totals().hot, 0);
    EXPECT_EQ(world.store->totals().queued, 1);
}

TEST(Engine, TickTakesOverAChangedSettingsFile) {
    EngineWorld world;
    Engine& engine = world.make();
    const std::string url = world.support + "/settings.json";
    Settings settings = world.baseSettings();
    // The file has to exist with the starting settings before the source is made from it, so that
    // the later saves are real changes.
    settings.save(url);
    auto source = std::make_shared<SettingsSource>(url);
    engine.setSettingsSource(source);
    world.markHot({world.textFile("a.txt")}, world.now() - 7200);

    settings.paused = true;
    settings.save(url);
    // The tick that finds the changed file already obeys it. If the settings were taken over after
    // the batch, this tick would still have estimated a.txt.
    EXPECT_EQ(engine.tick(), BatchSummary{});
    EXPECT_TRUE(engine.settings().paused);
    EXPECT_EQ(world.store->totals().hot, 1);

    settings.paused = false;
    settings.save(url);
    // The same holds the other way: the tick that reads the end of the pause also does the work
    // that was waiting.
    EXPECT_EQ(engine.tick().estimated, 1);
    EXPECT_FALSE(engine.settings().paused);
}

TEST(Engine, ActivityReadsPausedWhileTheSettingsSaySo) {
    EngineWorld world;
    Engine& engine = world.make();
    EXPECT_EQ(engine.activity(), EngineActivity::idle);
    Settings settings = world.baseSettings();
    settings.paused = true;
    // No tick runs in between, so the activity must follow from the settings alone.
    world.update(settings);
    EXPECT_EQ(engine.activity(), EngineActivity::paused);
}

TEST(Engine, StopCallsThenOnceOnTheIngestQueueAfterTheRunningWork) {
    EngineWorld world;
    Engine& engine = world.make();
    engine.start();
    std::atomic<bool> blockDone{false};
    std::atomic<int> calls{0};
    std::atomic<bool> onIngest{false};
    std::atomic<bool> afterBlock{false};
    // Keeps the engine queue busy for 50 ms, so that stop() is called while work is under way or
    // still waiting on the queue.
    engine.queue().async([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        blockDone = true;
    });
    // The callback runs on another thread, so the test waits for this promise. Setting it comes
    // last in the callback, which makes the values stored before it visible after the wait.
    std::promise<void> done;
    engine.stop([&] {
        ++calls;
        onIngest = engine.ingestQueue().isCurrent();
        afterBlock = blockDone.load();
        done.set_value();
    });
    done.get_future().wait();
    EXPECT_EQ(calls.load(), 1);
    EXPECT_TRUE(onIngest.load());
    EXPECT_TRUE(afterBlock.load());
    EXPECT_TRUE(engine.stopRequested());
    EXPECT_FALSE(engine.timerArmed());
    // A stopped engine does no more work.
    const std::string file = world.textFile("a.txt");
    world.markHot({file}, world.now() - 7200);
    // Called directly rather than by the timer: the refusal lies in tick() itself, not merely in
    // the timer being disarmed.
    EXPECT_EQ(engine.tick(), BatchSummary{});
}

TEST(Engine, UpdateRemovesTheDuplicateWalkTimeOnlyForAWiderDuplicateScope) {
    EngineWorld world;
    Engine& engine = world.make();
    Settings settings = world.baseSettings();
    // A marker value that does not matter in itself; what counts is whether the entry survives an
    // update.
    world.store->setMeta("dedup_walk_at", "5");
    settings.include = {world.files};
    settings.filesPerMinute = 7;  // nothing about duplicates
    world.update(settings);
    EXPECT_EQ(world.store->meta("dedup_walk_at"), "5");
    // A lower minimum size admits files that were too small for the duplicate search before, so
    // the recorded walk no longer covers the scope and its time has to go.
    settings.dedupMinSizeMiB = 0.5;
    world.update(settings);
    EXPECT_EQ(world.store->meta("dedup_walk_at"), std::nullopt);
    // The same Settings object was changed twice, so the second update still carries the 7 from
    // the first.
    EXPECT_EQ(engine.settings().filesPerMinute, 7);
}

TEST(Engine, PolicyIsRebuiltAfterAnHour) {
    EngineWorld world;
    Engine& engine = world.make();
    // This call builds and caches the policy. The copy is kept for comparison, and the cached one
    // ages from here because the clock has not moved.
    const PathPolicy first = engine.policy();
    // A new home folder shows in a rebuilt policy's safety list only.
    test::ScopedEnv home("HOME", world.base.path() + "/elsewhere");
    // At exactly 3600 seconds the cached policy still serves; one second more makes it too old.
    // The comparison with the hour is therefore strict.
    world.clock->advance(3600);
    EXPECT_EQ(engine.policy().builtIn, first.builtIn);
    world.clock->advance(1);
    const PathPolicy rebuilt = engine.policy();
    EXPECT_NE(rebuilt.builtIn, first.builtIn);
    // The watched folders come from the settings, which did not change, so the rebuilt policy must
    // agree with the first one there.
    EXPECT_EQ(rebuilt.include, first.include);
}

// ---- work gate ----

TEST(EngineGate, TransitionsWriteOneLinePerKindOfReason) {
    EngineWorld world;
    Settings settings = world.baseSettings();
    // Five minutes is 300 seconds: the idle times of 60 and 130 below keep the gate closed, and
    // 1000 opens it.
    settings.idleMinutes = 5;
    Engine& engine = world.make(settings);

    // The first reading is open and nothing was closed before, so it writes no "work resumed"
    // line.
    world.power->set(machine(false, false));
    EXPECT_FALSE(engine.closedGate(false));
    world.power->set(machine(true, false));
    EXPECT_TRUE(engine.closedGate(false));
    world.power->set(machine(true, true));
    EXPECT_TRUE(engine.closedGate(false));  // battery is tested first: same kind
    world.power->set(machine(false, true));
    EXPECT_TRUE(engine.closedGate(true));
    EXPECT_EQ(engine.gateReason(), "too hot");
    world.power->set(machine(false, false, 60));
    EXPECT_TRUE(engine.closedGate(false));
    // 130 s is two whole minutes, rounded down. The reason that can be asked for follows the new
    // number, while the log stays silent because the kind of reason is the same.
    world.power->set(machine(false, false, 130));
    EXPECT_TRUE(engine.closedGate(false));  // only the numbers changed
    EXPECT_EQ(engine.gateReason(), "user active (idle 2 of 5 min)");
    world.power->set(machine(false, false, 1000));
    EXPECT_FALSE(engine.closedGate(false));
    EXPECT_EQ(engine.gateReason(), std::nullopt);

    // Seven readings, four lines: the second battery reading and the second idle reading repeat
    // the kind before them. Without that rule an idle user would add a line at each check as the
    // minutes count up.
    EXPECT_EQ(world.logLinesStartingWith("work "),
              (std::vector<std::string>{"work paused: on battery", "work paused: too hot",
                                        "work paused: user active (idle 1 of 5 min)", "work resumed"}));
}

TEST(EngineGate, WaitingReasons) {
    EngineWorld world;
    Settings settings = world.baseSettings();
    settings.idleMinutes = 5;
    settings.dryRun = false;
    Engine& engine = world.make(settings);
    // A fixed time is passed in, so the result does not depend on where the world's clock stands.
    const double noon = 1'760'011'200.0;  // 12:00 UTC

    // 90 s idle rounds down to one minute of the five required.
    world.power->set(machine(false, false, 90));
    EXPECT_EQ(engine.waitReason(noon), "user active (idle 1 of 5 min)");
    settings.dryRun = true;  // estimates do not wait for idle time
    world.update(settings);
    EXPECT_EQ(engine.waitReason(noon), std::nullopt);
    // A dry run is excused from the idle time but not from the battery check.
    world.power->set(machine(true, false));
    EXPECT_EQ(engine.waitReason(noon), "on battery");
    // The machine is still on battery here, so this also shows the order: the active hours are
    // tested before the power reading. The window runs over midnight, and noon lies outside it.
    settings.activeHours = "22:00-06:00";
    world.update(settings);
    EXPECT_EQ(engine.waitReason(noon), "outside active hours (22:00-06:00)");
    // A pause hides the other reasons although the battery and the hours still hold. It is
    // reported through activity() as a state of its own, not as something the engine waits for.
    settings.paused = true;
    world.update(settings);
    EXPECT_EQ(engine.waitReason(noon), std::nullopt);
}

TEST(EngineGate, TickDoesNothingWhenPausedOutsideActiveHoursOrGated) {
    EngineWorld world;
    Engine& engine = world.make();
    const std::string file = world.textFile("a.txt");
    world.markHot({file}, world.now() - 7200);
    Settings settings = world.baseSettings();

    settings.paused = true;
    world.update(settings);
    EXPECT_EQ(engine.tick(), BatchSummary{});
    settings.paused = false;
    settings.activeHours = "00:00-00:01";  // the virtual clock stands at 08:53 UTC
    world.update(settings);
    EXPECT_EQ(engine.tick(), BatchSummary{});
    // Empty hours set no limit. They are cleared before the battery goes on, so that the gate
    // alone accounts for the third empty tick.
    settings.activeHours = "";
    world.update(settings);
    world.power->set(machine(true, false));
    EXPECT_EQ(engine.tick(), BatchSummary{});
    // After three ticks the row is untouched. Maintenance did not run either, although an engine
    // with no stored maintenance time would run it on an idle tick.
    EXPECT_EQ(world.store->totals().hot, 1);
    EXPECT_EQ(engine.maintenanceRuns(), 0);

    world.power->set(machine(false, false));
    // The same file is taken once the last obstacle is gone, which proves it was due all along.
    EXPECT_EQ(engine.tick().estimated, 1);
}

// ---- batch ----

class FakeFeed final : public ScanFeed {
public:
    // Hands out the same slices on each call and does not use them up, so a second batch meets the
    // same files again. The limit is recorded because it shows how much room the engine had left.
    std::vector<ScanProgress> pull(std::int64_t limit, std::int64_t, std::int64_t) override {
        pulls.push_back(limit);
        return slices;
    }
    // Notes the number of slices and whether the batch was cut short; the slices themselves are
    // not kept.
    void settle(const std::vector<ScanProgress>& given, bool stopped) override {
        settled.push_back({given.size(), stopped});
    }
    // The other way to end a pull, which the engine takes when it was asked to stop. The tests
    // check that one batch uses one of the two and not both.
    void settleStopped(const std::vector<ScanProgress>& given, std::size_t handled, std::size_t total) override {
        stoppedAt.push_back({given.size(), handled, total});
    }
    void refreshIfDue(double) override { ++refreshes; }

    // Set by the test before the batch; empty means that the scan has nothing to offer.
    std::vector<ScanProgress> slices;
    std::vector<std::int64_t> pulls;
    // Pairs of slice count and stopped flag, in the order of the calls.
    std::vector<std::pair<std::size_t, bool>> settled;
    // Triples of slice count, entries handled and entries in the whole batch.
    std::vector<std::tuple<std::size_t, std::size_t, std::size_t>> stoppedAt;
    int refreshes = 0;
};

TEST(EngineBatch, ScanFilesTopUpTheBatchAndAreSettled) {
    EngineWorld world;
    Engine& engine = world.make();
    auto feed = std::make_shared<FakeFeed>();
    engine.setScanFeed(feed);
    const std::string hot = world.textFile("hot.txt");
    world.markHot({hot}, world.now() - 7200);
    feed->slices = {ScanProgress{nullptr, {world.textFile("s1.txt"), world.textFile("s2.txt")}, {}, false, false, {}}};

    // One hot file and two scanned ones make three. With a limit of 5 and one place taken by the
    // hot file, the feed is asked for 5 - 1 = 4.
    const BatchSummary summary = engine.processDue(5, std::nullopt, std::nullopt, true);
    EXPECT_EQ(summary.estimated, 3);
    EXPECT_EQ(feed->pulls, std::vector<std::int64_t>{4});
    ASSERT_EQ(feed->settled.size(), 1u);
    EXPECT_EQ(feed->settled[0], (std::pair<std::size_t, bool>{1, false}));

    // A gate that closes during the batch cuts it short: settled as stopped.
    const auto testThread = std::this_thread::get_id();
    // Other threads may read the power state too and would upset the count, so only readings from
    // the thread that runs the batch are counted.
    std::atomic<int> ours{0};
    // The gate is read again before an entry, so closing it at the second reading ends the batch
    // with entries left over.
    world.power->onSnapshot([&](int) {
        if (std::this_thread::get_id() == testThread && ++ours == 2) world.power->set(machine(true, false));
    });
    // hot.txt was estimated by the first batch and is no longer hot; the work here comes from the
    // feed, which offers s1 and s2 again.
    engine.processDue(5, std::nullopt, std::nullopt, true);
    ASSERT_EQ(feed->settled.size(), 2u);
    EXPECT_TRUE(feed->settled[1].second);
    // A closed gate alone goes through settle(). The call with the handled count belongs to an
    // engine that was asked to stop.
    EXPECT_TRUE(feed->stoppedAt.empty());
}

TEST(EngineBatch, AStopAfterTheGateClosedCommitsOnlyTheHandledFiles) {
    EngineWorld world;
    Engine& engine = world.make();
    auto feed = std::make_shared<FakeFeed>();
    engine.setScanFeed(feed);
    world.markHot({world.textFile("hot.txt")}, world.now() - 7200);
    feed->slices = {ScanProgress{nullptr, {world.textFile("s1.txt"), world.textFile("s2.txt"), world.textFile("s3.txt")},
                                 {}, false, false, {}}};
    // Before the third entry the gate closes and the application asks the
    // engine to stop: two entries were handled, two were not.
    const auto testThread = std::this_thread::get_id();
    std::atomic<int> ours{0};
    world.power->onSnapshot([&](int) {
        if (std::this_thread::get_id() == testThread && ++ours == 3) {
            // Called from inside the batch's own thread and without a callback, so it must return
            // at once and cannot wait for the batch to end.
            engine.stop(nullptr);
            world.power->set(machine(true, false));
        }
    });
    const BatchSummary summary = engine.processDue(10, std::nullopt, std::nullopt, true);
    EXPECT_EQ(summary.examined, 2);
    EXPECT_TRUE(feed->settled.empty());
    ASSERT_EQ(feed->stoppedAt.size(), 1u);
    // One slice, two entries handled out of four. The total counts the hot file together with the
    // three scanned ones, so the hot file is part of the handled two as well.
    EXPECT_EQ(feed->stoppedAt[0], (std::tuple<std::size_t, std::size_t, std::size_t>{1, 2, 4}));
}

// Text files in the watched folder, due one after another in the order named.
std::vector<std::string> dueOneAfterAnother(EngineWorld& world, const std::vector<std::string>& names) {
    std::vector<std::string> paths;
    for (const auto& name : names) paths.push_back(world.textFile(name));
    for (std::size_t i = 0; i < paths.size(); ++i) {
        // One call per path, because a call gives its single time to the whole list. The times are
        // one second apart: for five files they run from now - 7300 to now - 7296, and the batch
        // takes the oldest first.
        world.markHot({paths[i]}, world.now() - 7300 + static_cast<std::int64_t>(i));
    }
    return paths;
}

// The first compression alone, then the next two beside each other, in
// whichever order their lanes took them up; no other.
void expectFirstAloneThenTwo(const std::vector<std::string>& begun, const std::vector<std::string>& paths) {
    // A failed ASSERT leaves only this helper, but that is enough to keep the indexing below
    // within bounds. A size of exactly three also proves that no fourth compression began.
    ASSERT_EQ(begun.size(), 3u);
    EXPECT_EQ(begun[0], paths[0]);
    EXPECT_EQ(std::set<std::string>(begun.begin() + 1, begun.end()), (std::set<std::string>{paths[1], paths[2]}));
}

// Starts a batch and waits until its first three compressions, on two lanes,
// began and `next`, decided and noted, waits for a lane. `begun` is what
// the test's file work appends to under `lock`, telling `changed`.
std::future<BatchSummary> batchWaitingForALane(EngineWorld& world, Engine& engine, std::mutex& lock,
                                               std::condition_variable& changed, const std::vector<std::string>& begun,
                                               const std::string& next) {
    // processDue() blocks while the lanes are taken, and the test has to act during that time, so
    // the batch needs a thread of its own. A future from std::async waits for its task when
    // destroyed, so a test that ends early still does not leave the batch running.
    auto batch = std::async(std::launch::async, [&engine] {
        return engine.processDue(10, std::nullopt, std::nullopt, true);
    });
    {
        // `begun` belongs to the compression threads and may only be read under their lock. The
        // wait gives the lock up while it sleeps, otherwise they could not append to it.
        std::unique_lock hold(lock);
        EXPECT_TRUE(changed.wait_for(hold, std::chrono::seconds(30), [&] { return begun.size() == 3; }));
    }
    // Three begun compressions do not yet mean that the batch has reached the next file. Its note
    // in the store is the visible sign that it was decided and now waits for a lane. EXPECT is
    // used here because ASSERT cannot leave a function that returns a value.
    EXPECT_TRUE(test::waitFor([&] { return test::noteNames(*world.store, next); }, 30)) << next;
    return batch;
}

// The gate closes while every lane is busy, once the next file was decided
// and noted: that file is not begun; it stays due, and the compressions
// under way are written.
TEST(EngineBatch, AGateThatClosesWhileEveryLaneIsBusyBeginsNoFurtherFile) {
    EngineWorld world;
    Settings settings = world.baseSettings();
    settings.dryRun = false;
    Engine& engine = world.make(settings);
    // With two lanes b and c fill them both, and d is the first file that has to wait.
    engine.setCompressionLanesForTesting(2);
    const std::vector<std::string> paths = dueOneAfterAnother(world, {"a.txt", "b.txt", "c.txt", "d.txt", "e.txt"});
    // Held through a shared_ptr that the file work copies, so a compression can still reach the
    // lock and the flags whatever becomes of the test's own variables.
    struct Seen {
        std::mutex lock;
        std::condition_variable changed;
        std::vector<std::string> begun;
        bool released = false;
    };
    auto seen = std::make_shared<Seen>();
    // The first goes alone; b and c hold both lanes until the test lets them go.
    Engine::FileWork work;
    work.compress = [seen, paths](const std::string& path, const CompressOptions&) -> OperationOutcome {
        std::unique_lock hold(seen->lock);
        seen->begun.push_back(path);
        seen->changed.notify_all();
        // The wait releases the lock, so the other lane can enter and note itself while this one
        // is held. The 30 seconds keep a broken run from hanging for good.
        if (path != paths[0]) seen->changed.wait_for(hold, std::chrono::seconds(30), [&] { return seen->released; });
        return OperationOutcome::compressed(8192);
    };
    engine.setFileWork(work);

    // d is decided and noted, its compression about to begin: the batch
    // waits for a lane, which only the test frees.
    auto batch = batchWaitingForALane(world, engine, seen->lock, seen->changed, seen->begun, paths[3]);
    // The gate has to close before the lanes are let go. The other way round, d could get a lane
    // and begin while the gate was still open.
    world.power->set(machine(true, false));
    {
        // The flag is changed under the lock, so a compression between testing it and falling
        // asleep cannot miss the wake-up.
        std::lock_guard hold(seen->lock);
        seen->released = true;
        seen->changed.notify_all();
    }
    const BatchSummary summary = batch.get();

    expectFirstAloneThenTwo(seen->begun, paths);
    // d was decided and noted but not begun, so it does not count as examined: a, b and c make
    // three.
    EXPECT_EQ(summary.examined, 3);
    EXPECT_EQ(summary.compressed, 3);
    // The exact hot times come back, now - 7300 + 3 and + 4, so the two files keep their place in
    // the queue instead of starting a new cooldown.
    EXPECT_EQ(world.store->hotAt(paths[3]), world.now() - 7300 + 3);
    EXPECT_EQ(world.store->hotAt(paths[4]), world.now() - 7300 + 4);
    // d's note was written before its wait, so it has to be taken away again when the file is not
    // begun.
    test::expectNoCompressingNote(*world.store);
}

// A compression beside others fails with the journal while the next file,
// decided and noted, waits for a lane: the compressions under way are
// written first, then that file compresses on its own, decided once, as
// one compression at a time would have it. Side by side again after it,
// each compression keeps a note of its own until it is written.
TEST(EngineBatch, AJournalErrorWhileEveryLaneIsBusyLeavesTheNextFileDecidedOnce) {
    EngineWorld world;
    Settings settings = world.baseSettings();
    settings.dryRun = false;
    Engine& engine = world.make(settings);
    engine.setCompressionLanesForTesting(2);
    // A class of its own each: every decision takes a sample and records it.
    const std::vector<std::string> paths =
        dueOneAfterAnother(world, {"a.txt", "b.md", "c.csv", "d.tsv", "e.rst", "f.org", "g.adoc"});
    // Shared between the compression threads and the test, and guarded by `lock`. `failing` lets b
    // throw and `released` lets c finish; `running`, `dRunning` and `dBeside` record whether d
    // ever overlapped another compression.
    struct Seen {
        std::mutex lock;
        std::condition_variable changed;
        std::vector<std::string> begun;
        std::set<std::string> unnoted;  // ended while no note named them
        int running = 0;
        bool failing = false, released = false, dRunning = false, dBeside = false;
    };
    auto seen = std::make_shared<Seen>();
    StateStore& store = *world.store;
    // The first goes alone; b and c hold both lanes; b fails once let go,
    // c only after that. e ends only once g, begun after f, runs beside it.
    Engine::FileWork work;
    work.compress = [seen, paths, &store](const std::string& path, const CompressOptions&) -> OperationOutcome {
        std::unique_lock hold(seen->lock);
        seen->begun.push_back(path);
        const bool isD = path == paths[3];
        // Tests both directions: something begins while d runs, or d begins while something runs.
        // It comes before the counters are raised, so a compression does not count itself.
        if (seen->dRunning || (isD && seen->running > 0)) seen->dBeside = true;
        ++seen->running;
        seen->dRunning = seen->dRunning || isD;
        seen->changed.notify_all();
        // Lowers the counters on return and on b's exception alike. It is declared after the lock,
        // so it is destroyed before the lock is released and the counters change under it.
        struct Ended {
            Seen& seen;
            bool isD;
            ~Ended() {
                --seen.running;
                if (isD) seen.dRunning = false;
            }
        } ended{*seen, isD};
        if (path == paths[1]) {
            seen->changed.wait_for(hold, std::chrono::seconds(30), [&] { return seen->failing; });
            // Wraps an EIO the way a failed clone would surface: the journal could not record the
            // operation, so the file itself was not touched.
            throw JournalUnavailable(std::make_exception_ptr(PosixError("clonefile", EIO)));
        }
        if (path == paths[2]) seen->changed.wait_for(hold, std::chrono::seconds(30), [&] { return seen->released; });
        // e holds one lane while f passes through the other. Only when f has ended can g begin
        // there, so e is still running after f's note was removed. A batch with one shared note
        // would have lost e's by then.
        if (path == paths[4]) {
            seen->changed.wait_for(hold, std::chrono::seconds(30), [&] {
                return std::find(seen->begun.begin(), seen->begun.end(), paths[6]) != seen->begun.end();
            });
        }
        // Asked at the very end of the compression, the latest moment at which its note still has
        // to be there. b is left out, since it throws before this.
        if (!test::noteNames(store, path)) seen->unnoted.insert(path);
        return OperationOutcome::compressed(8192);
    };
    engine.setFileWork(work);

    auto batch = batchWaitingForALane(world, engine, seen->lock, seen->changed, seen->begun, paths[3]);
    {
        // Lets b fail while c still holds its lane, so the error arrives with one compression
        // under way and d waiting.
        std::lock_guard hold(seen->lock);
        seen->failing = true;
        seen->changed.notify_all();
    }
    // b's error is written once the batch has its lane back, with d still
    // waiting for one; c ends only then.
    EXPECT_TRUE(test::waitFor([&] { return world.logLinesStartingWith("error " + paths[1]).size() == 1; }, 30));
    {
        std::lock_guard hold(seen->lock);
        seen->released = true;
        seen->changed.notify_all();
    }
    const BatchSummary summary = batch.get();

    // Seven files: b is deferred by its journal error and the other six are compressed. The
    // failure costs b alone and does not end the batch.
    EXPECT_EQ(summary.examined, 7);
    EXPECT_EQ(summary.compressed, 6);
    EXPECT_EQ(summary.deferred, 1);
    {
        std::lock_guard hold(seen->lock);
        // Seven entries that form the same set as the seven paths: each file was begun exactly
        // once, d included, in whatever order.
        ASSERT_EQ(seen->begun.size(), 7u);
        EXPECT_EQ(std::set<std::string>(seen->begun.begin(), seen->begun.end()),
                  std::set<std::string>(paths.begin(), paths.end()));
        EXPECT_EQ(seen->unnoted, std::set<std::string>{});
        EXPECT_FALSE(seen->dBeside) << "d began beside another compression";
    }
    for (const std::string& path : paths) {
        // Each file has a class of its own, so one decision leaves one sample. Had d been decided
        // again after its wait, its class would show 2.
        const auto stats = engine.learner().stats(FormatLearner::classKey(path));
        ASSERT_TRUE(stats) << path;
        EXPECT_EQ(stats->samples, 1) << path;
    }
    test::expectNoCompressingNote(*world.store);
}

TEST(EngineBatch, LeavingDryRunEndsADryBatchUnlessDryRunWasGiven) {
    EngineWorld world;
    Engine& engine = world.make();
    std::vector<std::string> paths;
    for (int i = 0; i < 3; ++i) paths.push_back(world.textFile("f" + std::to_string(i) + ".txt"));
    Settings applying = world.baseSettings();
    applying.dryRun = false;
    // Runs during the batch, after an estimate, and switches the settings to applying under the
    // batch's feet.
    engine.setOnEstimate([&] { engine.update(applying); });

    world.markHot(paths, world.now() - 7200);
    // The first estimate triggers the switch, and the batch ends before the second file because it
    // began as a dry run. One is estimated and two stay hot for a batch under the new settings.
    EXPECT_EQ(engine.processDue(10, std::nullopt, std::nullopt, true).estimated, 1);
    EXPECT_EQ(world.store->totals().hot, 2);

    world.update(world.baseSettings());
    // The first file left the hot queue in the batch above, so all three are marked again.
    world.markHot(paths, world.now() - 7200);
    // Here the dry run is given as an argument and no longer depends on the settings. The callback
    // still switches them, yet the batch goes through all three files.
    EXPECT_EQ(engine.processDue(10, std::nullopt, true, true).estimated, 3);
    // An empty block returns once the work queued before it is done, so nothing is left on the
    // queue when the locals the callback refers to go away.
    engine.queue().sync([] {});
}

TEST(EngineBatch, OutOfScopeRowsAreDroppedAndCountedNowhere) {
    EngineWorld world;
    Engine& engine = world.make();
    test::TempDir outside;
    // 20000 bytes of one letter: neither too small nor incompressible, so only its place outside
    // the watched folder can keep it from being estimated.
    const std::string stray = test::makeFile(outside.path(), "x.txt", std::string(20000, 'a'));
    world.markHot({stray, world.textFile("in.txt")}, world.now() - 7200);
    const BatchSummary summary = engine.processDue(10, std::nullopt, std::nullopt, true);
    // Two rows were due but one was examined. The stray appears neither as skipped nor as
    // deferred, and its hot time is removed so that it does not come back at the next batch.
    EXPECT_EQ(summary.examined, 1);
    EXPECT_EQ(summary.estimated, 1);
    EXPECT_EQ(world.store->hotAt(stray), std::nullopt);
}

TEST(EngineBatch, RuleCooldownShortensTheQueueAndHoldsOtherFiles) {
    EngineWorld world;
    Settings settings = world.baseSettings();
    // Six hours in general and one for .log files. Files hot for two hours lie between the two, so
    // the rule decides.
    settings.cooldownHours = 6;
    SettingsRule quick;
    quick.action = SettingsRule::Action::compress;
    quick.extensions = {"log"};
    quick.cooldownHours = 1;
    settings.rules = {quick};
    Engine& engine = world.make(settings);
    const std::string log = world.textFile("a.log");
    const std::string text = world.textFile("b.txt");
    const std::int64_t hotAt = world.now() - 7200;  // two hours ago
    world.markHot({log, text}, hotAt);
    const BatchSummary summary = engine.processDue(10, std::nullopt, std::nullopt, true);
    EXPECT_EQ(summary.estimated, 1);
    // The queue has to be asked with the shortest cooldown of any rule, or a.log would not be
    // found. That brings up b.txt too early, and the batch then holds it back by its own cooldown.
    EXPECT_EQ(summary.deferred, 1);
    auto row = world.store->file(text);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->hotAt, hotAt);
    // The hot time is left alone and the row is put off until six hours after it, which is four
    // hours from now. Until then it does not come up merely because of the shorter rule.
    EXPECT_EQ(row->backoffUntil, hotAt + 6 * 3600);
}

TEST(EngineBatch, ThirdJournalFailureEndsTheBatchAndReturnsTheRestHot) {
    EngineWorld world;
    Settings settings = world.baseSettings();
    settings.dryRun = false;
    Engine& engine = world.make(settings);
    auto feed = std::make_shared<FakeFeed>();
    engine.setScanFeed(feed);
    int calls = 0;
    Engine::FileWork work;
    // Fails on each call, so the count of failures in a row grows with each file and no success
    // resets it.
    work.compress = [&](const std::string&, const CompressOptions&) -> OperationOutcome {
        ++calls;
        throw JournalUnavailable(std::make_exception_ptr(PosixError("clonefile", EIO)));
    };
    engine.setFileWork(work);
    std::vector<std::string> paths;
    for (int i = 0; i < 5; ++i) paths.push_back(world.textFile("f" + std::to_string(i) + ".txt"));
    const std::int64_t hotAt = world.now() - 7200;
    world.markHot(paths, hotAt);
    const std::string scanned = world.textFile("scanned.txt");
    feed->slices = {ScanProgress{nullptr, {scanned}, {}, false, false, {}}};

    // Five hot files and one from the scan are on hand. Three fail, and the batch gives up with
    // three untried.
    const BatchSummary summary = engine.processDue(10, std::nullopt, std::nullopt, true);
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(summary.examined, 3);
    EXPECT_EQ(summary.deferred, 3);
    // Every file of the batch is still queued: the failed three for later,
    // the rest due as before, the scanned file with hot time 0.
    EXPECT_EQ(world.store->totals().hot, 6);
    int retried = 0;
    int untouched = 0;
    for (const auto& path : paths) {
        const auto at = world.store->hotAt(path);
        ASSERT_TRUE(at) << path;
        // A comparison adds 1 when true. A failed file is hot again from now on and waits a new
        // cooldown; an untried one keeps its time of two hours ago.
        retried += *at == world.now();
        untouched += *at == hotAt;
    }
    EXPECT_EQ(retried, 3);
    EXPECT_EQ(untouched, 2);
    // A scanned file had no hot time to go back to. With 0 it counts as hot since the beginning
    // and is due at once.
    EXPECT_EQ(world.store->hotAt(scanned), 0);
    // The slice is settled as complete although its file was not tried: the file now waits in the
    // hot queue, so the scan need not find it again.
    EXPECT_EQ(feed->settled, (std::vector<std::pair<std::size_t, bool>>{{1, false}}));
    EXPECT_EQ(world.logLinesStartingWith("pass stopped: "),
              std::vector<std::string>{"pass stopped: 3 journal errors in a row; the journal at " +
                                       world.journal->directory() +
                                       " cannot record operations (journal: clonefile: Input/output error (errno 5))"});
    // The three not tried are due at the next tick.
    EXPECT_EQ(world.store->due(world.now(), 3600, 10).size(), 3u);
}

// Which files are in use cannot be told: the batch touches none. Its hot
// files stay due as they were, the scan's slice is settled as cut short (so
// it is found again), and the log says why once however many batches meet
// it. While it lasts the scan is not walked for nothing: the next batch
// asks first. Once the files can be listed, the same files go.
TEST(EngineBatch, OpenFilesThatCannotBeListedLeaveTheWholeBatchForLater) {
    EngineWorld world;
    Settings settings = world.baseSettings();
    settings.dryRun = false;
    Engine& engine = world.make(settings);
    auto feed = std::make_shared<FakeFeed>();
    engine.setScanFeed(feed);
    std::vector<std::string> compressed;
    Engine::FileWork work;
    work.compress = [&](const std::string& path, const CompressOptions&) {
        compressed.push_back(path);
        return OperationOutcome::compressed(8192);
    };
    engine.setFileWork(work);
    const std::vector<std::string> hot{world.textFile("a.txt"), world.textFile("b.txt")};
    const std::int64_t hotAt = world.now() - 7200;
    world.markHot(hot, hotAt);
    const std::string scanned = world.textFile("scanned.txt");
    feed->slices = {ScanProgress{nullptr, {scanned}, {}, false, false, {}}};
    // The listing fails with EMFILE until this is reset. An engine that took this for "nothing is
    // open" would compress files that are in use.
    world.openFiles->failure = EMFILE;

    for (int batch = 0; batch < 2; ++batch) {
        world.clock->advance(31);  // past the cached listing's age
        EXPECT_EQ(engine.processDue(10, std::nullopt, std::nullopt, true), BatchSummary{});
    }
    // Two batches, two attempts: a failure is not cached beyond its age, and one batch does not
    // ask twice.
    EXPECT_EQ(world.openFiles->calls, 2);
    EXPECT_TRUE(compressed.empty());
    for (const auto& path : hot) EXPECT_EQ(world.store->hotAt(path), hotAt) << path;
    // The first batch pulled with 10 - 2 = 8 places free. The second asked for the open files
    // first, was refused, and did not pull at all.
    EXPECT_EQ(feed->pulls, std::vector<std::int64_t>{8});
    // The first slice is settled as stopped, so its file is found again. The second batch settles
    // too, with no slices, and is also marked as stopped.
    EXPECT_EQ(feed->settled, (std::vector<std::pair<std::size_t, bool>>{{1, true}, {0, true}}));
    // One line for both batches. The three waiting files are the two hot ones and the scanned one.
    EXPECT_EQ(world.logLinesStartingWith("batch"),
              std::vector<std::string>{"batch: nothing compressed, 3 files wait: " +
                                       std::string(OpenFilesUnknown("/proc", EMFILE).what())});

    world.openFiles->failure.reset();
    // Moves past the cached listing's age again, so the next batch asks afresh and sees that the
    // listing works.
    world.clock->advance(31);
    EXPECT_EQ(engine.processDue(10, std::nullopt, std::nullopt, true).compressed, 3);
    // The order in which the files were compressed is not what is tested here. Sorted, the names
    // compare directly with the expected list.
    std::sort(compressed.begin(), compressed.end());
    EXPECT_EQ(compressed, (std::vector<std::string>{hot[0], hot[1], scanned}));
    EXPECT_EQ(feed->settled.back(), (std::pair<std::size_t, bool>{1, false}));
}

TEST(EngineBatch, ASuccessBetweenJournalFailuresResetsTheCount) {
    EngineWorld world;
    Settings settings = world.baseSettings();
    settings.dryRun = false;
    Engine& engine = world.make(settings);
    int calls = 0;
    Engine::FileWork work;
    work.compress = [&](const std::string&, const CompressOptions&) -> OperationOutcome {
        // The third call succeeds, which gives two failures, a success and two failures: four in
        // all but not three in a row, so the batch goes through to the fifth file.
        if (++calls == 3) return OperationOutcome::compressed(8192);
        throw JournalUnavailable(std::make_exception_ptr(PosixError("clonefile", EIO)));
    };
    engine.setFileWork(work);
    std::vector<std::string> paths;
    for (int i = 0; i < 5; ++i) paths.push_back(world.textFile("f" + std::to_string(i) + ".txt"));
    world.markHot(paths, world.now() - 7200);
    const BatchSummary summary = engine.processDue(10, std::nullopt, std::nullopt, true);
    EXPECT_EQ(calls, 5);
    EXPECT_EQ(summary.compressed, 1);
    EXPECT_EQ(summary.deferred, 4);
    EXPECT_TRUE(world.logLinesStartingWith("pass stopped: ").empty());
}

TEST(EngineFile, DeferralsSkipsAndEstimatesInDryRun) {
    EngineWorld world;
    Settings settings = world.baseSettings();
    Engine& engine = world.make(settings);
    // This path is marked hot but no file is made for it, as when a file is deleted while it waits
    // in the queue.
    const std::string gone = world.files + "/gone.txt";
    // Holds ordinary compressible text. The name alone makes it incompressible, and the upper-case
    // ending must count like the lower-case one.
    const std::string archive = world.textFile("old.GZ");
    const std::string open = world.textFile("open.txt");
    const std::string noise = world.noiseFile("noise.bin");
    const std::string small = test::makeFile(world.files, "tiny.txt", std::string(100, 'a'));
    const std::string good = world.textFile("good.txt");
    world.openFiles->paths = {open};
    world.markHot({gone, archive, open, noise, small, good}, world.now() - 7200);

    // Dry run never asks for open files: "open.txt" is estimated too.
    BatchSummary summary = engine.processDue(10, std::nullopt, std::nullopt, true);
    EXPECT_EQ(summary.examined, 6);
    // open.txt and good.txt are estimated. The four skipped are old.GZ and noise.bin as
    // incompressible, gone.txt as gone and tiny.txt, at 100 bytes, as too small.
    EXPECT_EQ(summary.estimated, 2);
    EXPECT_EQ(summary.skipped, 4);
    EXPECT_EQ(world.openFiles->calls, 0);
    EXPECT_EQ(world.store->totals().hot, 0);
    const auto totals = world.store->totals();
    EXPECT_EQ(totals.queued, 2);
    EXPECT_EQ(totals.skipped, 4);
    // In a dry run the summary's saved bytes are the estimates themselves, so they must agree with
    // what the store adds up for the queued files.
    EXPECT_EQ(totals.estimatedBytes, summary.savedBytes);
    // One line per batch, with every reason counted.
    EXPECT_EQ(world.logLinesStartingWith("batch"),
              std::vector<std::string>{"batch (dry run): 6 examined, 2 estimated (" +
                                       ByteCountFormatter::fileSize(summary.savedBytes) +
                                       "), 0 deferred, 4 skipped (2 incompressible, 1 gone, 1 tooSmall)"});
    // A file skipped while it exists is remembered as a recent skip; one that is gone is not.
    EXPECT_TRUE(engine.recentSkips().isOwnEvent(archive, 0));
    EXPECT_FALSE(engine.recentSkips().isOwnEvent(gone, 0));
    auto stats = engine.learner().stats(FormatLearner::classKey(archive));
    ASSERT_TRUE(stats);
    // A ratio of 1.0 means no gain: the learner now has a record for this class that says
    // compressing it is not worthwhile.
    EXPECT_EQ(stats->meanRatio, 1.0);

    // Applying: a file open elsewhere waits.
    settings.dryRun = false;
    world.update(settings);
    world.markHot({open}, world.now() - 7200);
    summary = engine.processDue(10, std::nullopt, std::nullopt, true);
    EXPECT_EQ(summary.deferred, 1);
    // Hot again from now on, so the file waits a full cooldown before it is tried once more,
    // rather than coming up at the next tick.
    EXPECT_EQ(world.store->hotAt(open), world.now());
    // The prefix with the colon leaves out the "batch (dry run)" line written by the first half of
    // the test.
    EXPECT_EQ(world.logLinesStartingWith("batch: "),
              std::vector<std::string>{"batch: 1 examined, 0 compressed (" + ByteCountFormatter::fileSize(0) +
                                       " saved), 1 deferred, 0 skipped"});
}

// Applying on a volume that cannot compress only estimates: the batch line
// says so and counts nothing as saved.
TEST(EngineFile, EstimatesOutsideDryRunAreNotCountedAsSaved) {
    EngineWorld world;
    // A precondition: on a volume that can compress, the file would be compressed rather than
    // estimated and the counts below would not apply.
    ASSERT_FALSE(sys::supportsCompression(world.files));
    Settings settings = world.baseSettings();
    settings.dryRun = false;
    Engine& engine = world.make(settings);
    const std::string good = world.textFile("good.txt");
    world.markHot({good}, world.now() - 7200);
    const BatchSummary summary = engine.processDue(10, std::nullopt, std::nullopt, true);
    EXPECT_EQ(summary.estimated, 1);
    // An estimate frees nothing, so outside a dry run it goes into a sum of its own and the saved
    // bytes stay at zero.
    EXPECT_EQ(summary.savedBytes, 0);
    EXPECT_GT(summary.estimatedBytes, 0);
    EXPECT_EQ(world.logLinesStartingWith("batch: "),
              std::vector<std::string>{"batch: 1 examined, 0 compressed (" + ByteCountFormatter::fileSize(0) +
                                       " saved), 1 estimated (" + ByteCountFormatter::fileSize(summary.estimatedBytes) +
                                       "), 0 deferred, 0 skipped"});
}

// A journal on another volume makes every compression impossible; the batch
// line names that as the reason instead of a bare missing clone.
TEST(EngineFile, AFileOnAnotherVolumeThanTheJournalIsCountedUnderThatReason) {
    TARNWICK_REQUIRE_BTRFS(volume);
    EngineWorld world;  // support folder and journal on the temporary folder's volume
    const std::string folder = volume / "files";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    // A repeated sentence compresses very well, which leaves the volume as the reason for the
    // skip.
    std::string text;
    while (text.size() < 200000) text += "the quick brown fox jumps over the lazy dog\n";
    const std::string path = test::makeFile(folder, "far.txt", text);
    Settings settings = world.baseSettings();
    // The folder has to be in scope. Otherwise the row would be dropped without being counted, and
    // no reason would appear in the batch line.
    settings.include = {folder};
    settings.dryRun = false;
    Engine& engine = world.make(settings);
    world.markHot({path}, world.now() - 7200);
    const BatchSummary summary = engine.processDue(10, std::nullopt, std::nullopt, true);
    EXPECT_EQ(summary.skipped, 1);
    EXPECT_FALSE(FileFacts::read(path).isCompressed());
    EXPECT_EQ(world.logLinesStartingWith("batch: "),
              std::vector<std::string>{"batch: 1 examined, 0 compressed (" + ByteCountFormatter::fileSize(0) +
                                       " saved), 0 deferred, 1 skipped (1 on another volume than the journal)"});
}

TEST(EngineFile, MinimumAgeDefersUntilTheFileIsOldEnough) {
    EngineWorld world;
    Settings settings = world.baseSettings();
    settings.minAgeDays = 2;
    // The file's modification time comes from the real clock, so the virtual one is set to match.
    // With the two apart, the age of the file would be meaningless.
    world.clock->set(static_cast<double>(::time(nullptr)));
    Engine& engine = world.make(settings);
    const std::string file = world.textFile("young.txt");
    const FileFacts facts = FileFacts::read(file);
    // Two hours hot is past the cooldown, so the minimum age is what holds the file back.
    world.markHot({file}, world.now() - 7200);
    const BatchSummary summary = engine.processDue(10, std::nullopt, std::nullopt, true);
    EXPECT_EQ(summary.deferred, 1);
    auto row = world.store->file(file);
    ASSERT_TRUE(row);
    // Two days are 172800 seconds, counted from the modification time and not from the hot time or
    // the batch, so the file becomes eligible exactly when it reaches the age.
    EXPECT_EQ(row->backoffUntil, facts.mtimeSec + 172800);
}

TEST(EngineFile, AKnownClassIsEstimatedWithItsMeanRatioWithoutASample) {
    EngineWorld world;
    Engine& engine = world.make();
    const std::string file = world.noiseFile("data.raw", 100000);
    // The class says it compresses to half; the noise itself would not.
    const std::string key = FormatLearner::classKey(file);
    // Two samples are enough for the class to be known, and from then on its mean ratio stands in
    // for a sample of the file.
    engine.learner().record(key, 0.5, 0.85);
    engine.learner().record(key, 0.5, 0.85);
    world.markHot({file}, world.now() - 7200);
    const BatchSummary summary = engine.processDue(10, std::nullopt, std::nullopt, true);
    ASSERT_EQ(summary.estimated, 1);
    // Half of 100000 bytes is 50000, which takes 13 blocks of 4096, or 53248 bytes. The saving is
    // what the file occupies now less that.
    EXPECT_EQ(summary.savedBytes, FileFacts::read(file).reclaimableBytes() - 53248);
    // Still the two recorded above: the estimate took no sample, which would have shown the noise
    // to be incompressible.
    EXPECT_EQ(engine.learner().stats(key)->samples, 2);
}

TEST(EngineFile, ThirdUnreadableAttemptGivesUp) {
    EngineWorld world;
    Engine& engine = world.make();
    const std::string file = world.textFile("flaky.txt");
    world.markHot({file}, world.now() - 7200);
    for (int attempt = 1; attempt <= 3; ++attempt) {
        // The first read is the executable check's, the second the first bytes'.
        sys::testing::ScopedFault fault(sys::FaultKind::read, 2, EIO);
        // The second argument sets the cooldown to 0 for this batch. After a failed attempt the
        // hot time is now and the clock stands still, so with the normal cooldown the file would
        // not be due for the second and third attempts.
        const BatchSummary summary = engine.processDue(10, 0, std::nullopt, true);
        // The attempts are counted across batches: the first two put the file off, and the third
        // takes it out of the queue for good and logs it once.
        if (attempt < 3) {
            EXPECT_EQ(summary.deferred, 1) << attempt;
            EXPECT_EQ(world.store->hotAt(file), world.now()) << attempt;
        } else {
            EXPECT_EQ(summary.skipped, 1);
        }
    }
    EXPECT_EQ(world.store->hotAt(file), std::nullopt);
    EXPECT_EQ(world.logLinesStartingWith("skipped "),
              std::vector<std::string>{"skipped " + file + ": unreadable after 3 tries"});
}

// ---- failure stop ----

struct FakeJournal {
    // What recover() returns; `pending` is what the journal still holds afterwards. The tests set
    // the two independently, so they can also stage a recovery that reports nothing while entries
    // remain.
    std::vector<RecoveryReport> reports;
    std::vector<JournalEntry> pending;
    int recoveries = 0;
};

// The journal is captured by reference, so changes a test makes between batches take effect at the
// next call, and it has to outlive the batches that use this work. The failing path is copied.
Engine::FileWork failingWork(FakeJournal& journal, const std::string& failing) {
    Engine::FileWork work;
    work.compress = [failing](const std::string& path, const CompressOptions&) -> OperationOutcome {
        // Stands for the worst outcome of a compression: the file was changed and could not be put
        // back, so its entry in the journal may be all that is left to restore it from.
        if (path == failing) throw FileOperations::RollbackFailed("restore " + path + ": I/O error");
        return OperationOutcome::compressed(8192);
    };
    work.recover = [&journal] {
        ++journal.recoveries;
        return journal.reports;
    };
    work.pending = [&journal] { return journal.pending; };
    return work;
}

TEST(EngineFailureStop, RecoveryThatEmptiesTheJournalResumesAtOnce) {
    EngineWorld world;
    Settings settings = world.baseSettings();
    settings.dryRun = false;
    Engine& engine = world.make(settings);
    FakeJournal journal;
    const std::string bad = world.textFile("a.txt");
    const std::string next = world.textFile("b.txt");
    engine.setFileWork(failingWork(journal, bad));
    // A hundred seconds older than the other, so the failing file is taken first and the second
    // shows whether the batch goes on.
    world.markHot({bad}, world.now() - 7300);
    world.markHot({next}, world.now() - 7200);

    const BatchSummary summary = engine.processDue(10, std::nullopt, std::nullopt, true);
    EXPECT_EQ(summary.skipped, 1);
    EXPECT_EQ(summary.compressed, 1);  // the box was empty again after the file
    // The fake journal has no pending entries, so after the recovery nothing is left to protect
    // and the failure is cleared within the same batch.
    EXPECT_EQ(engine.failure(), std::nullopt);
    // The failed file itself leaves the queue and is not tried again by itself.
    EXPECT_EQ(world.store->hotAt(bad), std::nullopt);
    // The match is case-sensitive: "R" finds the ROLLBACK line but not the lower-case "recovery
    // after" line, which is fetched separately.
    const auto lines = world.logLinesStartingWith("R");
    const auto recovery = world.logLinesStartingWith("recovery after");
    EXPECT_EQ(lines, std::vector<std::string>{"ROLLBACK FAILED " + bad + ": restore " + bad + ": I/O error"});
    EXPECT_EQ(recovery, std::vector<std::string>{"recovery after failed rollback of " + bad +
                                                 ": journal empty; compress work resumes"});
}

// A file that cannot be put back, found while compressions run side by
// side: no file is begun after it, even while the one beside it runs on;
// that one is written, and the rest of the batch stays hot.
TEST(EngineFailureStop, AFailedRollbackBesideAnotherCompressionBeginsNoFurtherFile) {
    EngineWorld world;
    Settings settings = world.baseSettings();
    settings.dryRun = false;
    Engine& engine = world.make(settings);
    engine.setCompressionLanesForTesting(2);
    FakeJournal journal;
    const std::vector<std::string> paths = dueOneAfterAnother(world, {"a.txt", "b.txt", "c.txt", "d.txt", "e.txt"});
    JournalEntry entry;
    entry.id = Journal::newID();
    entry.path = paths[2];
    // The entry stays pending after the recovery, so the failure cannot clear itself during this
    // batch and has to keep d and e from beginning.
    journal.pending = {entry};
    journal.reports = {RecoveryReport{entry.path, RecoveryReport::Action::failed, "restore: I/O error"}};

    // The first goes alone; c fails once d is decided and noted, waiting for
    // a lane; b runs on until c failed and a further file began, or a
    // second passed.
    struct Seen {
        std::mutex lock;
        std::condition_variable changed;
        std::vector<std::string> begun;
        bool failed = false;
    };
    auto seen = std::make_shared<Seen>();
    Engine::FileWork work = failingWork(journal, paths[2]);
    StateStore& store = *world.store;
    // Replaces the compression alone; recover and pending keep coming from failingWork().
    work.compress = [seen, paths, &store](const std::string& path, const CompressOptions&) -> OperationOutcome {
        if (path == paths[2]) {
            // Waited for before the lock is taken. Holding the lock here would keep b from noting
            // that it began.
            EXPECT_TRUE(test::waitFor([&] { return test::noteNames(store, paths[3]); }, 30));
        }
        std::unique_lock hold(seen->lock);
        seen->begun.push_back(path);
        seen->changed.notify_all();
        if (path == paths[2]) {
            seen->failed = true;
            seen->changed.notify_all();
            throw FileOperations::RollbackFailed("restore " + path + ": I/O error");
        }
        if (path == paths[1]) {
            seen->changed.wait_for(hold, std::chrono::seconds(30), [&] { return seen->failed; });
            // Gives a fourth file a second in which to begin wrongly while b still holds its lane.
            // In a correct run nothing begins, and this wait ends by its time limit.
            seen->changed.wait_for(hold, std::chrono::seconds(1), [&] { return seen->begun.size() > 3; });
        }
        return OperationOutcome::compressed(8192);
    };
    engine.setFileWork(work);

    const BatchSummary summary = engine.processDue(10, std::nullopt, std::nullopt, true);
    expectFirstAloneThenTwo(seen->begun, paths);
    // a and b are compressed and c is skipped. d, though noted, does not count as examined.
    EXPECT_EQ(summary.examined, 3);
    EXPECT_EQ(summary.compressed, 2);
    EXPECT_EQ(summary.skipped, 1);
    ASSERT_TRUE(engine.failure());
    EXPECT_EQ(world.store->hotAt(paths[3]), world.now() - 7300 + 3);
    EXPECT_EQ(world.store->hotAt(paths[4]), world.now() - 7300 + 4);
    test::expectNoCompressingNote(*world.store);
}

TEST(EngineFailureStop, EntriesLeftStopEveryBatchAndAreLoggedOnce) {
    EngineWorld world;
    Settings settings = world.baseSettings();
    settings.dryRun = false;
    Engine& engine = world.make(settings);
    FakeJournal journal;
    JournalEntry entry;
    entry.id = Journal::newID();
    entry.path = world.files + "/a.txt";
    journal.pending = {entry};
    journal.reports = {RecoveryReport{entry.path, RecoveryReport::Action::failed, "restore: No space left on device"}};
    const std::string bad = world.textFile("a.txt");
    const std::string later = world.textFile("b.txt");
    engine.setFileWork(failingWork(journal, bad));
    world.markHot({bad}, world.now() - 7300);
    world.markHot({later}, world.now() - 7200);

    BatchSummary summary = engine.processDue(10, std::nullopt, std::nullopt, true);
    // The batch ends with the failed file. b.txt is not touched and keeps its hot time, since an
    // entry is left in the journal.
    EXPECT_EQ(summary.examined, 1);
    ASSERT_TRUE(engine.failure());
    EXPECT_EQ(engine.failure()->recovery, "failed " + bad + " (restore: No space left on device)");
    const std::string message = engine.failure()->message();
    EXPECT_EQ(message.substr(message.find("Recovery: ")),
              "Recovery: failed " + bad + " (restore: No space left on device)");
    EXPECT_EQ(world.store->hotAt(later), world.now() - 7200);

    // A standing failure makes a batch try the recovery first and give up when entries remain.
    // With the one at the failure itself that is 1 + 3 = 4 recoveries, and only the first is
    // logged.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(engine.processDue(10, std::nullopt, std::nullopt, true), BatchSummary{});
    EXPECT_EQ(journal.recoveries, 4);
    EXPECT_EQ(world.logLinesStartingWith("recovery after").size(), 1u);

    // Recovery that reports nothing while entries remain.
    journal.reports.clear();
    engine.processDue(10, std::nullopt, std::nullopt, true);
    EXPECT_EQ(engine.failure()->recovery, "the journal could not be examined (locked?)");

    // The journal empties: the next batch compresses again.
    journal.pending.clear();
    journal.reports = {RecoveryReport{bad, RecoveryReport::Action::restored, std::nullopt}};
    // Recovery and work come in the same call: the journal is found empty, the failure is cleared,
    // and b.txt is compressed without waiting for another batch.
    summary = engine.processDue(10, std::nullopt, std::nullopt, true);
    EXPECT_EQ(engine.failure(), std::nullopt);
    EXPECT_EQ(summary.compressed, 1);
    // The line names the file that failed four batches earlier, so the failure has to be
    // remembered with its path until it is resolved.
    EXPECT_EQ(world.logLinesStartingWith("recovery after").back(),
              "recovery after failed rollback of " + bad + ": restored " + bad + "; compress work resumes");
}

// ---- maintenance ----

TEST(EngineMaintenance, RunsAtMostDailyAndAtTheLatestAfterThreeDays) {
    EngineWorld world;
    Engine& engine = world.make();
    std::vector<std::string> files;
    // Makes a tick busy by giving it one fresh due file. The number of files so far goes into the
    // name, so no file is used twice.
    auto busyTick = [&] {
        const std::string file = world.textFile("busy" + std::to_string(files.size()) + ".txt");
        files.push_back(file);
        world.markHot({file}, world.now() - 7200);
        EXPECT_GT(engine.tick().examined, 0);
    };
    auto last = [&] { return world.store->meta("last_maintenance"); };

    // A busy first tick only starts the clock.
    busyTick();
    EXPECT_EQ(engine.maintenanceRuns(), 0);
    // With no time stored, a busy tick stores the present one without running, so that the
    // three-day limit has a start to count from.
    EXPECT_EQ(last(), std::to_string(world.now()));

    world.clock->advance(3600);
    engine.tick();  // idle, but not a day yet
    EXPECT_EQ(engine.maintenanceRuns(), 0);

    // Now 3600 + 86400 = 90000 seconds after the stored time, which is more than a day, and the
    // tick has no files to work on.
    world.clock->advance(86400);
    engine.tick();  // idle and a day later
    EXPECT_EQ(engine.maintenanceRuns(), 1);
    EXPECT_EQ(last(), std::to_string(world.now()));
    // Same instant, and the run has just stored its time, so a second idle tick has nothing to do.
    engine.tick();
    EXPECT_EQ(engine.maintenanceRuns(), 1);

    world.clock->advance(2 * 86400);
    busyTick();  // two days: busy ticks wait
    EXPECT_EQ(engine.maintenanceRuns(), 1);
    // Three days after the last run, 3 * 86400 seconds: the limit at which a machine that is
    // always busy gets its maintenance all the same.
    world.clock->advance(86400);
    busyTick();  // three days: runs even though busy
    EXPECT_EQ(engine.maintenanceRuns(), 2);

    // Outside the active hours nothing runs and nothing is written.
    world.store->removeMeta({"last_maintenance"});
    Settings settings = world.baseSettings();
    settings.activeHours = "00:00-00:01";
    world.update(settings);
    engine.tick();
    EXPECT_EQ(engine.maintenanceRuns(), 2);
    EXPECT_EQ(last(), std::nullopt);
}

TEST(EngineMaintenance, AnIdleFirstTickRunsAtOnceAndAClosedGateCutsItShort) {
    EngineWorld world;
    Engine& engine = world.make();
    // The tick's gate and the dry run's full gate are open; the gate closes
    // at the run's first stop question: the summary is logged, the time is
    // not stored.
    // Only this thread's readings count: other queues may read the gate too.
    const auto testThread = std::this_thread::get_id();
    std::atomic<int> ours{0};
    world.power->onSnapshot([&](int) {
        // The third reading is the run's first question whether to stop, after the tick's own gate
        // and the full gate. Closing it earlier would keep the run from starting.
        if (std::this_thread::get_id() == testThread && ++ours == 3) world.power->set(machine(true, false));
    });
    engine.tick();
    // A run that is cut short is counted but leaves no time behind.
    EXPECT_EQ(engine.maintenanceRuns(), 1);
    EXPECT_EQ(world.store->meta("last_maintenance"), std::nullopt);

    world.power->onSnapshot(nullptr);
    world.power->set(machine(false, false));
    // Nothing was stored, so the next idle tick tries again at once instead of waiting a day for a
    // run that did not finish.
    engine.tick();
    EXPECT_EQ(engine.maintenanceRuns(), 2);
    EXPECT_EQ(world.store->meta("last_maintenance"), std::to_string(world.now()));
}

TEST(EngineMaintenance, CompactNowWhilePausedStillReportsOnTheEngineQueue) {
    EngineWorld world;
    Settings settings = world.baseSettings();
    settings.paused = true;
    Engine& engine = world.make(settings);
    // Carries the report together with the answer to which queue the callback ran on, since that
    // can only be asked from inside it.
    std::promise<std::pair<MaintenanceReport, bool>> result;
    engine.compactNow([&](MaintenanceReport report) {
        result.set_value({report, engine.queue().isCurrent()});
    });
    auto [report, onQueue] = result.get_future().get();
    // While paused the run is cut short, yet the caller must still get its report. It counts as a
    // run but stores no time.
    EXPECT_FALSE(report.completed);
    EXPECT_TRUE(onQueue);
    EXPECT_EQ(engine.maintenanceRuns(), 1);
    EXPECT_EQ(world.store->meta("last_maintenance"), std::nullopt);
}

TEST(EngineMaintenance, RecoveryLinesNameTheActionAndTheReason) {
    EngineWorld world;
    // Called without an engine. Successful actions get a plain line, and a failed one gets an
    // upper-case line with its reason, so it stands out in the log.
    Engine::logRecovery({RecoveryReport{"/u/a", RecoveryReport::Action::restored, std::nullopt},
                         RecoveryReport{"/u/b", RecoveryReport::Action::keptUserChange, std::nullopt},
                         RecoveryReport{"/u/c", RecoveryReport::Action::failed, "clone missing"}});
    EXPECT_EQ(world.logLines(), (std::vector<std::string>{"recovered restored /u/a", "recovered keptUserChange /u/b",
                                                          "RECOVERY FAILED /u/c: clone missing"}));
}

// ---- open files ----

TEST(EngineOpenFiles, TheEngineQueueAndASynchronousCallerShareTheCache) {
    EngineWorld world;
    Engine& engine = world.make();
    world.openFiles->paths = {"/x"};
    std::atomic<bool> running{true};
    // The block expires the cached listing in each of its 500 rounds while the test thread reads
    // the same cache, so refreshing and reading meet constantly. A cache without proper locking
    // would crash or miss "/x".
    engine.queue().async([&] {
        for (int i = 0; i < 500; ++i) {
            world.clock->advance(31);
            EXPECT_TRUE(engine.openPaths().contains("/x"));
        }
        running = false;
    });
    while (running.load()) EXPECT_TRUE(engine.openPaths().contains("/x"));
    // Waits until the block has ended, because it refers to locals of this test and clears
    // `running` just before it returns.
    engine.queue().sync([] {});
    // Each of the 500 steps of 31 seconds makes the listing too old, so one of the two threads has
    // to list again. More calls are possible, fewer are not.
    EXPECT_GE(world.openFiles->calls, 500);
}

// ---- summary ----

TEST(EngineSummary, NothingMeasuredYetAndCachedBetweenMetaWrites) {
    EngineWorld world;
    Engine& engine = world.make();
    const EngineSummary first = engine.summary();
    EXPECT_EQ(first, (EngineSummary{std::nullopt, std::nullopt, 0}));
    // No meta entry is written between the two calls, so the second answer has to be the same as
    // the first.
    EXPECT_EQ(engine.summary(), first);
}

// ---- memory ----

TEST(EngineMemory, EachBurstOfEventsIsGivenBackAtTheTickAfterItWasApplied) {
    // One row per situation, each run in a world of its own so that no count carries over.
    struct Case {
        const char* name;
        int events;           // events of missing files, besides the one of a recorded file
        bool tickDuring;      // a tick comes while the batch is applied
        int releasesAfter;    // at the first tick after it was applied
    };
    const Case cases[] = {
        {"a burst with a tick during it", 1000, true, 1},
        {"a burst between two ticks", 1000, false, 1},
        {"a few events keep what they took", 10, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EngineWorld world;
        Engine& engine = world.make();
        std::atomic<int> releases{0};
        // Counts the requests to give memory back instead of carrying them out.
        engine.setReleaseMemory([&] { ++releases; });
        // A file recorded as compressed and plain now: its event asks the
        // journal whether the change is the engine's own, half-way through
        // the batch, which is where the tick comes in.
        const std::string recorded = world.textFile("recorded.txt");
        world.store->markCompressed(recorded, 1000);
        Engine::FileWork work;
        // Called from the ingest side while the batch is being applied. Passing the tick to the
        // engine queue with sync() places it inside the batch with certainty, and an empty list
        // answers that the change is not the engine's own.
        work.pending = [&] {
            if (c.tickDuring) engine.queue().sync([&] { engine.tick(); });
            return std::vector<JournalEntry>{};
        };
        engine.setFileWork(work);
        std::vector<FileEvent> events;
        // The events of missing files are split around the recorded one: 500 before and 500 after
        // for a burst of 1000, or 5 and 5 for 10. The tick thus comes when half of the batch is
        // still to be applied.
        for (int i = 0; i < c.events / 2; ++i) events.push_back({world.files + "/gone-" + std::to_string(i), false, 1});
        events.push_back({recorded, false, 2});
        for (int i = c.events / 2; i < c.events; ++i) events.push_back({world.files + "/gone-" + std::to_string(i), false, 3});
        test::ingest(engine, events);
        // Without this line the recorded file's event would not have reached the journal question,
        // and the tick during the batch would not have happened.
        ASSERT_EQ(world.logLinesStartingWith("churn: " + recorded).size(), 1u) << "the recorded file's event was applied";

        // Leaves out whatever was released while the batch ran; only ticks after it count from
        // here.
        releases = 0;
        engine.queue().sync([&] { engine.tick(); });
        EXPECT_EQ(releases.load(), c.releasesAfter);
        // A second tick without new events must not release again, as the burst has already been
        // dealt with.
        engine.queue().sync([&] { engine.tick(); });
        EXPECT_EQ(releases.load(), c.releasesAfter) << "given back once, not at every tick";
    }
}

}  // namespace
}  // namespace tarnwick
