/*
 * Checks that a SerialQueue runs its blocks one at a time in the order given, and that a
 * QueueTimer on such a queue fires when due and builds up no backlog. An empty sync serves as a
 * barrier throughout: once it returns, the blocks queued ahead of it have run, and the test thread
 * can read what they wrote. Three timer tests move a VirtualClock by hand, so whole intervals pass
 * without waiting, and each advance is followed by a sync before the result is read. The last two
 * timer tests use the queue's default clock and wait on a future or a condition variable, with a
 * time limit.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "Engine/QueueTimer.hpp"
#include "Engine/SerialQueue.hpp"
#include "Support/TestVolumes.hpp"

namespace tarnwick {
namespace {

using sys::QualityOfService;

TEST(SerialQueue, RunsBlocksInSubmissionOrderOneAtATime) {
    SerialQueue queue("tarnwick.test", QualityOfService::utility);
    // A plain vector without a lock: it relies on the very rule under test, that no two blocks run
    // together.
    std::vector<int> seen;
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    for (int i = 0; i < 200; ++i) {
        queue.async([&, i] {
            // fetch_add returns the value before the addition, so anything but 0 means another
            // block is still between the two counter steps. The flag is never cleared, so one
            // overlap among the 200 blocks fails the test.
            if (running.fetch_add(1) != 0) overlapped = true;
            seen.push_back(i);
            running.fetch_sub(1);
        });
    }
    queue.sync([] {});
    ASSERT_EQ(seen.size(), 200u);
    for (int i = 0; i < 200; ++i) EXPECT_EQ(seen[static_cast<std::size_t>(i)], i);
    EXPECT_FALSE(overlapped);
}

TEST(SerialQueue, SyncRunsInlineWhenAlreadyOnTheQueue) {
    SerialQueue queue("tarnwick.test", QualityOfService::background);
    EXPECT_FALSE(queue.isCurrent());
    bool innerRan = false;
    bool innerWasCurrent = false;
    queue.sync([&] {
        // Would deadlock if sync queued behind the running block.
        queue.sync([&] {
            innerRan = true;
            innerWasCurrent = queue.isCurrent();
        });
    });
    EXPECT_TRUE(innerRan);
    EXPECT_TRUE(innerWasCurrent);
}

TEST(SerialQueue, SyncPassesExceptionsToTheCaller) {
    SerialQueue queue("tarnwick.test", QualityOfService::utility);
    EXPECT_THROW(queue.sync([] { throw std::runtime_error("boom"); }), std::runtime_error);
    // The queue must outlive a throwing block: this second sync would not run its block if the
    // exception had ended the queue's work.
    bool ran = false;
    queue.sync([&] { ran = true; });
    EXPECT_TRUE(ran);
}

TEST(SerialQueue, ShutdownFinishesSubmittedWorkAndDropsLaterWork) {
    std::atomic<int> count{0};
    auto queue = std::make_unique<SerialQueue>("tarnwick.test", QualityOfService::utility);
    for (int i = 0; i < 50; ++i) queue->async([&] { ++count; });
    queue->shutdown();
    // No sync is needed before this read: shutdown itself must not return until the 50 blocks have
    // run.
    EXPECT_EQ(count.load(), 50);
    queue->async([&] { ++count; });
    EXPECT_EQ(count.load(), 50);
    queue.reset();
}

// A queue's thread runs at its own priority, whichever thread first gives
// it work: an ordinary user's thread may lower its priority but never raise
// it again, so a queue first used from a background queue's thread must not
// inherit that thread's lower priority.
TEST(SerialQueue, RunsAtItsOwnPriorityWhenFirstUsedFromABackgroundThread) {
    // Linux keeps a nice value for each thread, so the answer depends on where this is called:
    // inside a block it reads the queue's thread.
    const auto niceOfThisThread = [] {
        errno = 0;
        return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)));
    };
    const test::ScopedEnv lowered(sys::normalPriorityVariable, std::nullopt);
    const int base = niceOfThisThread();
    struct Case {
        QualityOfService qos;
        int nice;
    };
    for (const Case& c : {Case{QualityOfService::utility, 10}, Case{QualityOfService::background, 19}}) {
        SCOPED_TRACE(c.nice);
        SerialQueue queue("tarnwick.test", c.qos);
        SerialQueue background("tarnwick.test.bg", QualityOfService::background);
        // Outside the nice range of -20 to 19, so a block that never ran cannot pass for a real
        // reading.
        int seen = -100;
        // The nested sync makes the background thread the first to give the queue work. A utility
        // queue that inherited from it would read 19 instead of 10.
        background.sync([&] { queue.sync([&] { seen = niceOfThisThread(); }); });
        // A higher nice value means a lower priority, and a thread cannot count on going below the
        // value it started with. With a base of 0 the utility queue reads 10; with a base of 15 it
        // reads 15.
        EXPECT_EQ(seen, std::max(base, c.nice));
    }
}

TEST(QueueTimer, FirstFiresAfterSixtySecondsThenEverySixty) {
    auto clock = std::make_shared<VirtualClock>(1000.0);
    SerialQueue queue("tarnwick.engine", QualityOfService::background, clock);
    std::vector<double> firings;
    QueueTimer timer(queue, 60, 60, 10, [&] { firings.push_back(clock->now()); });

    queue.sync([] {});
    EXPECT_TRUE(firings.empty()) << "must not fire at once";
    clock->advance(59.5);
    queue.sync([] {});
    EXPECT_TRUE(firings.empty());
    // 1000 + 59.5 + 0.5 reaches 1060 exactly, so a firing is due at its time, not only after it.
    clock->advance(0.5);
    queue.sync([] {});
    ASSERT_EQ(firings.size(), 1u);
    EXPECT_DOUBLE_EQ(firings[0], 1060.0);
    // One interval at a time, with a sync after each: a single advance of 180 would let the
    // firings merge into one.
    for (int i = 0; i < 3; ++i) {
        clock->advance(60);
        queue.sync([] {});
    }
    EXPECT_EQ(firings, (std::vector<double>{1060, 1120, 1180, 1240}));
}

TEST(QueueTimer, MissedFiringsCoalesceIntoOne) {
    auto clock = std::make_shared<VirtualClock>(0.0);
    SerialQueue queue("tarnwick.engine", QualityOfService::background, clock);
    int fired = 0;
    QueueTimer timer(queue, 60, 60, 10, [&] {
        ++fired;
        // A slow handler: ten intervals pass while it runs.
        clock->advance(600);
    });
    // The handler starts at 60 and moves the clock to 660. The next firing comes at 720: none at
    // 719, one a second later.
    clock->advance(60);
    queue.sync([] {});
    EXPECT_EQ(fired, 1) << "the time the handler took must not become a backlog of firings";
    clock->advance(59);
    queue.sync([] {});
    EXPECT_EQ(fired, 1);
    clock->advance(1);
    queue.sync([] {});
    EXPECT_EQ(fired, 2);
}

TEST(QueueTimer, CancelLetsARunningHandlerFinishAndStopsLaterFirings) {
    auto clock = std::make_shared<VirtualClock>(0.0);
    SerialQueue queue("tarnwick.engine", QualityOfService::background, clock);
    std::promise<void> entered;
    std::promise<void> release;
    // Shared, because a handler that wrongly ran again would wait on it too; likewise entered is
    // set only by the first run, as setting a promise twice throws.
    auto releaseFuture = release.get_future().share();
    std::atomic<int> started{0};
    std::atomic<int> finished{0};
    QueueTimer timer(queue, 60, 60, 10, [&] {
        if (started.fetch_add(1) == 0) entered.set_value();
        releaseFuture.wait();
        ++finished;
    });
    clock->advance(60);
    entered.get_future().wait();
    // The handler is known to be running here and is released only afterwards, so a cancel that
    // waited for it would hang.
    timer.cancel();
    release.set_value();
    queue.sync([] {});
    EXPECT_EQ(finished.load(), 1);
    clock->advance(600);
    queue.sync([] {});
    EXPECT_EQ(started.load(), 1);
}

TEST(QueueTimer, FiresOnARealClock) {
    SerialQueue queue("tarnwick.test", QualityOfService::utility);
    std::promise<void> fired;
    std::atomic<bool> once{false};
    QueueTimer timer(queue, 0.01, 0.01, 0, [&] {
        // The timer keeps firing every 10 ms until it is destroyed, and the exchange lets only the
        // first firing set the promise.
        if (!once.exchange(true)) fired.set_value();
    });
    EXPECT_EQ(fired.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_TRUE(once.load());
}

TEST(QueueTimer, ARealClockQueueSleepsUntilItsTimerIsDue) {
    SerialQueue queue("tarnwick.test", QualityOfService::utility);
    std::mutex lock;
    std::condition_variable slept;
    std::vector<std::optional<double>> sleeps;
    queue.onSleepForTesting([&](std::optional<double> until) {
        std::lock_guard hold(lock);
        sleeps.push_back(until);
        slept.notify_all();
    });
    // The queue's thread sleeps once it has nothing to do, which on a busy
    // machine may come only after the work given it below.
    const auto asleepUntilATimer = [&](std::size_t sleepsBefore) {
        std::unique_lock hold(lock);
        // True only when a sleep newer than the given count was recorded and the latest one has an
        // end time; a timeout gives false.
        return slept.wait_for(hold, std::chrono::seconds(20) * test::patience(),
                              [&] { return sleeps.size() > sleepsBefore && sleeps.back().has_value(); });
    };
    // The timer takes its start time somewhere between these two readings, so its firing is due
    // between before + 3600 and after + 3600.
    const double before = queue.clock()->now();
    QueueTimer timer(queue, 3600, 3600, 10, [] {});
    const double after = queue.clock()->now();
    ASSERT_TRUE(asleepUntilATimer(0));
    // Counted before the work is given, so the next wait cannot be met by the sleep already seen.
    const std::size_t sleepsBeforeWork = [&] {
        std::lock_guard hold(lock);
        return sleeps.size();
    }();
    queue.sync([] {});
    queue.sync([] {});
    ASSERT_TRUE(asleepUntilATimer(sleepsBeforeWork));
    std::lock_guard hold(lock);
    // Every sleep since the timer was made lasts until its firing: a resting engine wakes for nothing else.
    const auto sinceTimer = std::find_if(sleeps.begin(), sleeps.end(), [&](const auto& until) { return until.has_value(); });
    ASSERT_NE(sinceTimer, sleeps.end());
    for (auto it = sinceTimer; it != sleeps.end(); ++it) {
        ASSERT_TRUE(it->has_value());
        EXPECT_GE(**it, before + 3600);
        EXPECT_LE(**it, after + 3600);
    }
}

}  // namespace
}  // namespace tarnwick
