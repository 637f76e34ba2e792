#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "Foundation/EstimateWorker.hpp"
#include "Support/TestVolumes.hpp"

namespace tarnwick {
namespace {

// Tasks that meet in rounds of `expected`: each waits until its round is
// full, or gives up after a minute or more (a guard against hanging, never
// the measure).
struct Rendezvous {
    explicit Rendezvous(int roundSize) : expected(roundSize) {}

    void arrive() {
        std::unique_lock hold(lock);
        peak = std::max(peak, ++running);
        const int round = rounds;
        if (++arrived == expected) {
            arrived = 0;
            ++rounds;
        }
        met.notify_all();
        if (!met.wait_for(hold, std::chrono::minutes(test::patience()), [&] { return rounds > round; })) left = true;
        --running;
        ++done;
        met.notify_all();
    }

    bool waitDone(int count) {
        std::unique_lock hold(lock);
        return met.wait_for(hold, std::chrono::minutes(3 * test::patience()), [&] { return done >= count; });
    }

    const int expected;
    std::mutex lock;
    std::condition_variable met;
    int running = 0;
    int peak = 0;
    int arrived = 0;
    int rounds = 0;
    int done = 0;
    bool left = false;  // a task gave up waiting for its round
};

TEST(EstimateWorker, TasksRunSideBySideUpToItsThreadsAndNoMore) {
    for (std::size_t threads : {2u, 4u}) {
        SCOPED_TRACE(threads);
        const int expected = static_cast<int>(threads);
        // Twice as many tasks as threads: each round of them meets. Made
        // first, it outlives the worker's tasks.
        Rendezvous meeting(expected);
        EstimateWorker worker(threads);
        EXPECT_EQ(worker.threads(), threads);
        for (int i = 0; i < 2 * expected; ++i) worker.add([&meeting] { meeting.arrive(); });
        ASSERT_TRUE(meeting.waitDone(2 * expected));
        EXPECT_FALSE(meeting.left) << "the tasks never ran side by side";
        EXPECT_EQ(meeting.peak, expected);
    }
}

TEST(EstimateWorker, OneThreadRunsTheTasksOneAtATimeInTheOrderGiven) {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<int> order;
    int running = 0;
    int peak = 0;
    EstimateWorker worker;
    EXPECT_EQ(worker.threads(), 1u);
    for (int i = 0; i < 50; ++i) {
        worker.add([&, i] {
            {
                std::lock_guard hold(lock);
                peak = std::max(peak, ++running);
            }
            std::this_thread::yield();
            std::lock_guard hold(lock);
            order.push_back(i);
            --running;
            changed.notify_all();
        });
    }
    std::unique_lock hold(lock);
    ASSERT_TRUE(changed.wait_for(hold, std::chrono::minutes(test::patience()), [&] { return order.size() == 50; }));
    EXPECT_EQ(peak, 1);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
}

}  // namespace
}  // namespace tarnwick
