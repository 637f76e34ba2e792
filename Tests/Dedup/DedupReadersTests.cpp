#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "Dedup/DedupReaders.hpp"

namespace tarnwick {
namespace {

// Every job runs once, however many threads read; a stop hands out no further
// job, and every job handed out has ended when the run returns.
TEST(DedupReaders, EachJobRunsOnceAndAStopHandsOutNoMore) {
    for (const unsigned threads : {1u, 2u, 4u}) {
        SCOPED_TRACE(threads);
        const DedupReaders readers(threads);
        std::vector<std::atomic<int>> runs(50);
        int asked = 0;
        EXPECT_TRUE(readers.run(runs.size(), [&](std::size_t i) { runs[i].fetch_add(1); }, [&] { return ++asked < 0; }));
        EXPECT_EQ(asked, 50);
        for (const auto& r : runs) EXPECT_EQ(r.load(), 1);

        std::vector<std::atomic<int>> stopped(50);
        asked = 0;
        EXPECT_FALSE(readers.run(stopped.size(), [&](std::size_t i) { stopped[i].fetch_add(1); },
                                 [&] { return ++asked > 7; }));
        EXPECT_EQ(asked, 8);
        for (std::size_t i = 0; i < stopped.size(); ++i) EXPECT_EQ(stopped[i].load(), i < 7 ? 1 : 0) << i;

        asked = 0;
        EXPECT_TRUE(readers.run(0, [&](std::size_t) { ADD_FAILURE(); }, [&] { return ++asked < 0; }));
        EXPECT_EQ(asked, 0);
    }
}

}  // namespace
}  // namespace tarnwick
