#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "Engine/CompressionLanes.hpp"

namespace tarnwick {
namespace {

// Work that holds its lane until the test lets one go, counting how many
// run at once.
struct Held {
    std::mutex lock;
    std::condition_variable changed;
    int running = 0;
    int most = 0;
    int ended = 0;
    int permits = 0;

    CompressionLanes::Work work() {
        return [this] {
            std::unique_lock hold(lock);
            most = std::max(most, ++running);
            changed.notify_all();
            changed.wait(hold, [this] { return permits > 0; });
            --permits;
            --running;
            ++ended;
            changed.notify_all();
        };
    }
    bool waitUntil(const std::function<bool()>& condition) {
        std::unique_lock hold(lock);
        return changed.wait_for(hold, std::chrono::seconds(30), condition);
    }
    void let(int count) {
        std::lock_guard hold(lock);
        permits += count;
        changed.notify_all();
    }
};

// Three lanes run three works side by side; a fourth starts only once one
// of them ended, and the lanes go only once every work handed over ended.
TEST(CompressionLanes, RunAsManyWorksAtOnceAsTheyHaveLanesAndNoMore) {
    Held held;
    std::optional<CompressionLanes> lanes(std::in_place, 3);
    for (int i = 0; i < 3; ++i) lanes->run(held.work());
    ASSERT_TRUE(held.waitUntil([&] { return held.running == 3; })) << "the works did not run side by side";

    // How many had ended when the fourth started: none, on a fourth lane.
    std::optional<int> endedBeforeFourth;
    std::thread fourth([&] {
        lanes->run([&] {
            {
                std::lock_guard hold(held.lock);
                endedBeforeFourth = held.ended;
            }
            held.work()();
        });
    });
    held.let(1);
    fourth.join();
    ASSERT_TRUE(held.waitUntil([&] { return endedBeforeFourth.has_value(); }));
    EXPECT_EQ(endedBeforeFourth, 1);

    held.let(3);
    lanes.reset();
    EXPECT_EQ(held.ended, 4);
    EXPECT_EQ(held.most, 3);
    EXPECT_EQ(held.running, 0);
}

// waitForFreeLane returns only once a lane is free.
TEST(CompressionLanes, WaitForAFreeLane) {
    Held held;
    std::optional<CompressionLanes> lanes(std::in_place, 2);
    lanes->run(held.work());
    EXPECT_FALSE(lanes->waitForFreeLane());  // one of two runs
    lanes->run(held.work());
    ASSERT_TRUE(held.waitUntil([&] { return held.running == 2; }));
    std::optional<int> endedWhenFree;
    std::thread waiter([&] {
        lanes->waitForFreeLane();
        std::lock_guard hold(held.lock);
        endedWhenFree = held.ended;
    });
    held.let(1);
    waiter.join();
    EXPECT_EQ(endedWhenFree, 1);
    held.let(1);
    lanes.reset();
    EXPECT_EQ(held.ended, 2);
}

// Each work runs once, whatever the number of lanes, one included.
TEST(CompressionLanes, RunEachWorkOnce) {
    for (const std::size_t count : {std::size_t{1}, std::size_t{4}}) {
        SCOPED_TRACE(count);
        std::mutex lock;
        std::multiset<int> ran;
        std::set<std::thread::id> threads;
        {
            CompressionLanes lanes(count);
            EXPECT_EQ(lanes.lanes(), count);
            for (int i = 0; i < 200; ++i) {
                lanes.run([&, i] {
                    std::lock_guard hold(lock);
                    ran.insert(i);
                    threads.insert(std::this_thread::get_id());
                });
            }
        }
        ASSERT_EQ(ran.size(), 200u);
        for (int i = 0; i < 200; ++i) EXPECT_EQ(ran.count(i), 1u) << i;
        EXPECT_LE(threads.size(), count);
        EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u) << "a work ran on the caller";
    }
}

// No lane is asked for: the works still run, one at a time.
TEST(CompressionLanes, ZeroLanesAreOne) {
    std::atomic<int> runs{0};
    std::atomic<int> running{0};
    std::atomic<int> most{0};
    {
        CompressionLanes lanes(0);
        EXPECT_EQ(lanes.lanes(), 1u);
        for (int i = 0; i < 20; ++i) {
            lanes.run([&] {
                const int now = ++running;
                int seen = most.load();
                while (now > seen && !most.compare_exchange_weak(seen, now)) {
                }
                ++runs;
                --running;
            });
        }
    }
    EXPECT_EQ(runs.load(), 20);
    EXPECT_EQ(most.load(), 1);
}

}  // namespace
}  // namespace tarnwick
