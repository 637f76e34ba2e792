// The per-entry and per-file questions of walks and scans: backup names and
// volumes for every walked entry, format knowledge and the class key for
// every candidate, one learner read per question; and the open-file snapshot,
// which callers take at most every 30 seconds.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Foundation/BackupVolumeProbe.hpp"
#include "Foundation/FormatKnowledge.hpp"
#include "Foundation/FormatLearner.hpp"
#include "Foundation/LibprocOpenFileProbe.hpp"
#include "Foundation/TarnwickLog.hpp"
#include "Foundation/TimeMachine.hpp"
#include "Store/StateStore.hpp"

namespace {

using namespace tarnwick;

const std::string walkedPath = "/home/user/Projects/app/build/intermediates/classes/debug/com/example/Main.class";

void BM_IsBackupPath(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(TimeMachine::isBackupPath(walkedPath));
}
BENCHMARK(BM_IsBackupPath);

void BM_IsBackupVolumeCached(benchmark::State& state) {
    // Both callbacks return fixed lists, so no real mount is needed and the result doesn't depend
    // on the machine. One probe serves the whole loop, so whatever it keeps from the first
    // question is there for the later ones.
    BackupVolumeProbe probe([](const std::string&) { return std::vector<std::string>{"data", "lost+found"}; },
                            [] {
                                return std::vector<std::string>{"/", "/proc", "/sys", "/dev", "/run", "/boot",
                                                                "/home", "/mnt/a", "/mnt/b", "/srv"};
                            });
    // Both "/" and "/mnt/b" in the list are prefixes of this path; "/mnt/b" is the longer one.
    const std::string path = "/mnt/b/photos/2024/IMG_0001.JPG";
    for (auto _ : state) benchmark::DoNotOptimize(probe.isBackupVolume(path));
}
BENCHMARK(BM_IsBackupVolumeCached);

void BM_LooksCompressed(benchmark::State& state) {
    // Sixteen bytes of plain source text, built once so that the loop doesn't pay for the vector.
    const std::vector<std::uint8_t> first{'#', 'i', 'n', 'c', 'l', 'u', 'd', 'e', ' ', '<', 's', 't', 'd', 'i', 'o', '>'};
    for (auto _ : state) benchmark::DoNotOptimize(FormatKnowledge::looksCompressed("/src/project/main.cpp", first));
}
BENCHMARK(BM_LooksCompressed);

void BM_ClassKey(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(FormatLearner::classKey("/var/log/app-2024-05-01/run42/app.log.3"));
}
BENCHMARK(BM_ClassKey);

void BM_ShouldSample(benchmark::State& state) {
    // mkdtemp writes the final name over the X's, so this must be a writable array, not a pointer
    // to a literal.
    char folder[] = "/tmp/tarnwick-bench-XXXXXX";
    if (!::mkdtemp(folder)) {
        state.SkipWithError("no temporary folder");
        return;
    }
    // The environment holds a bare pointer to this log. Declared before the store and the learner,
    // it is destroyed after them.
    TarnwickLog log(std::string(folder) + "/tarnwick.log");
    StateStore::Environment environment;
    environment.log = &log;
    auto store = std::make_shared<StateStore>(std::string(folder) + "/state.sqlite", environment);
    FormatLearner learner(store);
    // Each of the 1,000 keys gets two records, 0.5 and 0.6, so the timed loop asks only about keys
    // already recorded.
    for (int i = 0; i < 1000; ++i) {
        learner.record("2|bin|/c" + std::to_string(i), 0.5);
        learner.record("2|bin|/c" + std::to_string(i), 0.6);
    }
    int i = 0;
    // The modulus keeps the number within 0 to 999, the recorded range. Building the key string is
    // part of the measured time.
    for (auto _ : state) benchmark::DoNotOptimize(learner.shouldSample("2|bin|/c" + std::to_string(i++ % 1000)));
    store.reset();
    std::error_code ignored;
    // The error_code overload reports a failed removal instead of throwing; the folder then just
    // stays behind.
    std::filesystem::remove_all(folder, ignored);
}
BENCHMARK(BM_ShouldSample);

void BM_OpenFileSnapshot(benchmark::State& state) {
    LibprocOpenFileProbe probe;
    std::size_t files = 0;
    for (auto _ : state) files = probe.snapshot().size();
    // The count from the last iteration is shown beside the time, which can then be read against
    // the number of files in the snapshot.
    state.counters["files"] = static_cast<double>(files);
}
BENCHMARK(BM_OpenFileSnapshot)->Unit(benchmark::kMillisecond);

}  // namespace
