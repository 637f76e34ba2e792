/*
 * Runs three threads against one StateStore to show that its calls may overlap without losing
 * rows. One thread queues files in 20 batches of 100, one marks what is due, and one runs
 * maintenance calls. The totals are read after all three have been joined.
 */
#include <thread>

#include "StoreFixture.hpp"

namespace tarnwick::test {
namespace {

using StoreThreads = StoreFixture;

// The engine's queues use the store at once: ingest queues files, the engine
// marks them inside its batch, maintenance pages and ages rows between them.
TEST_F(StoreThreads, IngestBatchesAndMaintenanceInterleaveWithoutLosingWrites) {
    StateStore& s = store();
    constexpr int files = 2000;
    std::thread ingest([&] {
        for (int i = 0; i < files; i += 100) {
            std::vector<std::pair<std::string, std::int64_t>> batch;
            // The remainder spreads the files over 37 folders, so batches keep returning to the
            // same folders: file 40 goes to /t/d3/f40.
            for (int j = i; j < i + 100; ++j) batch.emplace_back("/t/d" + std::to_string(j % 37) + "/f" + std::to_string(j), j);
            s.addHot(batch, true);
        }
    });
    std::thread engine([&] {
        int marked = 0;
        // Ends only once 2000 due files have been handed out, so a queued file that got lost would
        // keep the thread running.
        while (marked < files) {
            const auto due = s.due(1'000'000, 0, 50);
            s.beginBatch();
            for (const auto& file : due) s.markCompressed(file.path, 1);
            s.endBatch();
            marked += static_cast<int>(due.size());
            if (due.empty()) std::this_thread::yield();
        }
    });
    std::thread maintenance([&] {
        for (int round = 0; round < 20; ++round) {
            s.hotRows(std::nullopt, 500);
            s.orphanDirectories(false);
            s.decayBackoff(1'000'000, 2764800, false, [] { return false; });
            s.incrementalVacuum([] { return false; });
            s.totals();
        }
    });
    ingest.join();
    engine.join();
    maintenance.join();
    EXPECT_EQ(s.totals().compressed, files);
    EXPECT_EQ(s.totals().hot, 0);
}

}  // namespace
}  // namespace tarnwick::test
