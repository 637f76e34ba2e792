/*
 * Posts functions from several worker threads to a shared queue, lets the main thread run them,
 * and compares what ran with what each worker posted.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include <QCoreApplication>
#include <QThread>

#include "AppFixture.hpp"
#include "MainThreadQueue.hpp"

namespace tarnwick::test {
namespace {

// Functions posted from worker threads run on the main thread, each once,
// in the order each thread posted them, with what they captured intact.
TEST(MainThreadQueue, RunsWorkersFunctionsOnTheMainThreadInOrder) {
    // Fetched on the test's thread, before a worker can be the first to reach the shared queue.
    MainThreadQueue::shared();
    constexpr int threads = 4;
    constexpr int each = 50;
    // No lock guards these lists or offMain: the posted functions are to run on one thread, and
    // the workers only pass the references on.
    std::vector<std::vector<int>> ran(threads);
    int offMain = 0;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([t, &ran, &offMain] {
            for (int i = 0; i < each; ++i) {
                // This vector ends with the loop round, so payload.back() gives i later only if
                // the queue kept the captured copy.
                const std::vector<int> payload(16, i);
                MainThreadQueue::post([t, payload, &ran, &offMain] {
                    if (QThread::currentThread() != QCoreApplication::instance()->thread()) ++offMain;
                    ran[static_cast<std::size_t>(t)].push_back(payload.back());
                });
            }
        });
    }
    for (auto& worker : workers) worker.join();
    // Joined workers have posted everything, but the functions may still be waiting; all have run
    // at 4 × 50 = 200.
    ASSERT_TRUE(spinUntil([&] {
        std::size_t total = 0;
        for (const auto& list : ran) total += list.size();
        return total == threads * each;
    }));
    EXPECT_EQ(offMain, 0);
    for (const auto& list : ran) {
        std::vector<int> expected;
        for (int i = 0; i < each; ++i) expected.push_back(i);
        EXPECT_EQ(list, expected);
    }
}

}  // namespace
}  // namespace tarnwick::test
