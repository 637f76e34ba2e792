#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "JoinedTasks.hpp"

namespace tarnwick::test {
namespace {

// Set as the thread that ran a work ends, after everything that thread did
// to the work's future.
std::atomic<int> threadsEnded{0};
struct CountsThreadEnd {
    bool armed = false;
    ~CountsThreadEnd() {
        if (armed) ++threadsEnded;
    }
};
thread_local CountsThreadEnd countsThreadEnd;

// join() returns once the threads that ran the works have ended, not merely
// once the works returned: a pool thread would still be running then.
TEST(JoinedTasks, JoinWaitsForTheWorksThreadsToEnd) {
    threadsEnded = 0;
    JoinedTasks tasks;
    std::vector<QFuture<void>> futures;
    for (int i = 0; i < 3; ++i) futures.push_back(tasks.run([] { countsThreadEnd.armed = true; }));
    tasks.join();
    EXPECT_EQ(threadsEnded.load(), 3);
    for (const auto& future : futures) EXPECT_TRUE(future.isFinished());
}

// Works run at once, each off the calling thread: two that each wait for
// the other end.
TEST(JoinedTasks, RunsWorksAtOnceOffTheCallingThread) {
    std::mutex lock;
    std::condition_variable changed;
    int arrived = 0;
    bool bothSaw = true;
    int onCaller = 0;
    const auto caller = std::this_thread::get_id();
    auto meet = [&] {
        std::unique_lock hold(lock);
        if (std::this_thread::get_id() == caller) ++onCaller;
        ++arrived;
        changed.notify_all();
        // Bounded, so that works run one after the other fail the test
        // rather than hang it.
        if (!changed.wait_for(hold, std::chrono::minutes(2), [&] { return arrived == 2; })) bothSaw = false;
    };
    JoinedTasks tasks;
    QFuture<void> first = tasks.run(meet);
    QFuture<void> second = tasks.run(meet);
    tasks.join();
    EXPECT_TRUE(bothSaw);
    EXPECT_EQ(arrived, 2);
    EXPECT_EQ(onCaller, 0);
    EXPECT_TRUE(first.isFinished() && second.isFinished());
}

// A work's exception reaches its future, which still finishes; later works
// run.
TEST(JoinedTasks, AWorksExceptionReachesItsFuture) {
    JoinedTasks tasks;
    QFuture<void> failing = tasks.run([] { throw std::runtime_error("work failed"); });
    EXPECT_THROW(failing.waitForFinished(), std::runtime_error);
    EXPECT_TRUE(failing.isFinished());
    bool ran = false;
    QFuture<void> later = tasks.run([&ran] { ran = true; });
    later.waitForFinished();
    tasks.join();
    EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace tarnwick::test
