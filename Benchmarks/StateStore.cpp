// Queueing and draining one million hot files through the state store: the
// engine's ingest (addHot in batches of 1000 paths), its tick (due in pages of
// 1000) and the per-file record of a compression (markCompressed inside a write
// batch, flushed every 50 files as the engine does). The hot queue keeps at
// most 20000 rows, so the files go through in rounds of 10000.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "Foundation/TarnwickLog.hpp"
#include "Store/StateStore.hpp"

namespace {

using tarnwick::StateStore;
using Clock = std::chrono::steady_clock;

// The loops step in whole rounds and whole batches, so this must be a multiple of round, and round
// a multiple of ingestBatch. With 1,005,000 here the last round would still queue 10,000 files,
// and the drained count would miss the total.
constexpr int totalFiles = 1'000'000;
constexpr int round = 10'000;
constexpr int ingestBatch = 1000;
constexpr int duePage = 1000;
constexpr int flushEvery = 50;

// The index is part of the name, so no two files share a path: 45 gives
// /home/user/projects/p3/src/module2/file45.txt. The benchmark does not create these files on
// disk.
std::string filePath(int i) {
    // About 20 files per folder, folders spread over a few projects.
    return "/home/user/projects/p" + std::to_string(i % 7) + "/src/module" + std::to_string(i / 20) + "/file" +
           std::to_string(i) + ".txt";
}

void BM_HotQueueMillion(benchmark::State& state) {
    char folderTemplate[] = "/tmp/tarnwick-bench-XXXXXX";
    const std::string folder = ::mkdtemp(folderTemplate);
    for (auto _ : state) {
        tarnwick::TarnwickLog log(folder + "/bench.log");
        tarnwick::StoreEnvironment environment;
        environment.log = &log;
        // The environment holds a plain pointer to the log, so the log is declared first and
        // outlives the store, also when the loop is left early.
        auto store = std::make_shared<StateStore>(folder + "/state.sqlite", environment);

        double insertSeconds = 0;
        double dueSeconds = 0;
        double markSeconds = 0;
        std::int64_t drained = 0;
        // Far above the numbers queued with the files, which are their indexes, 0 to 999,999.
        const std::int64_t now = 2'000'000'000;
        for (int start = 0; start < totalFiles; start += round) {
            // Building the path strings falls inside this timing, so it counts towards the insert
            // rate.
            auto t0 = Clock::now();
            for (int b = start; b < start + round; b += ingestBatch) {
                std::vector<std::pair<std::string, std::int64_t>> files;
                files.reserve(ingestBatch);
                for (int i = b; i < b + ingestBatch; ++i) files.emplace_back(filePath(i), i);
                store->addHot(files, true);
            }
            insertSeconds += std::chrono::duration<double>(Clock::now() - t0).count();

            // Ends only on an empty page, so it relies on marked files leaving the queue. That
            // last empty query is timed too.
            for (;;) {
                t0 = Clock::now();
                const auto due = store->due(now, 0, duePage);
                dueSeconds += std::chrono::duration<double>(Clock::now() - t0).count();
                if (due.empty()) break;
                t0 = Clock::now();
                store->beginBatch();
                for (std::size_t i = 0; i < due.size(); ++i) {
                    // A full page of 1000 flushes at 50, 100 and so on up to 950, 19 times; the
                    // last 50 files are left to endBatch.
                    if (i > 0 && i % flushEvery == 0) store->flushPending();
                    store->markCompressed(due[i].path, 4096);
                }
                store->endBatch();
                markSeconds += std::chrono::duration<double>(Clock::now() - t0).count();
                drained += static_cast<std::int64_t>(due.size());
            }
        }
        if (drained != totalFiles || store->totals().compressed != totalFiles) {
            state.SkipWithError("not every file was drained and tracked");
            break;
        }
        state.counters["insert_files_per_s"] = totalFiles / insertSeconds;
        state.counters["due_rows_per_s"] = totalFiles / dueSeconds;
        state.counters["mark_files_per_s"] = totalFiles / markSeconds;
        state.counters["files_per_s"] = totalFiles / (insertSeconds + dueSeconds + markSeconds);
        state.counters["db_bytes_open"] = static_cast<double>(store->diskBytes());
        // Released before the file is measured, because SQLite folds a write-ahead log into the
        // main file when the last connection closes.
        store.reset();
        state.counters["db_bytes_closed"] = static_cast<double>(std::filesystem::file_size(folder + "/state.sqlite"));
        // The next pass opens the same path and must start empty. Removing a file that is already
        // gone is no error here.
        std::filesystem::remove_all(folder + "/state.sqlite");
        std::filesystem::remove(folder + "/state.sqlite-wal");
        std::filesystem::remove(folder + "/state.sqlite-shm");
    }
    std::filesystem::remove_all(folder);
}

// One pass already covers the million files; with more, the counters would show only the last.
BENCHMARK(BM_HotQueueMillion)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
