// Tarnwick's guarded compression (clone, compress, verify, finish) of a tree
// against `btrfs filesystem defragment -r -czstd` of a copy of the same tree,
// on the btrfs volume named by TARNWICK_TEST_BTRFS. Counters: both wall times,
// their ratio, compsize's disk usage of both trees, and Tarnwick's time split
// at the steps of a compression. Run as root (compsize reads the extent
// trees) with a build without sanitizers.
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "Foundation/FileOperations.hpp"
#include "Foundation/Journal.hpp"
#include "Foundation/OperationStep.hpp"

using namespace tarnwick;

namespace {

constexpr int fileCount = 256;

// Text-like, record-like and random files from 64 KiB to 4 MiB, 256 in all.
void writeTree(const std::string& dir) {
    std::mt19937_64 random(42);
    std::filesystem::create_directories(dir);
    for (int i = 0; i < fileCount; ++i) {
        const std::size_t size = std::size_t{65536} << (i % 7);
        std::string bytes(size, '\0');
        switch (i % 4) {
            case 0:
            case 1:
                for (std::size_t k = 0; k < size;) {
                    const std::string line = "entry " + std::to_string(random() % 5000) + " of the log, status ok\n";
                    for (char c : line) {
                        if (k == size) break;
                        bytes[k++] = c;
                    }
                }
                break;
            case 2:
                for (std::size_t k = 0; k < size; ++k) bytes[k] = static_cast<char>((k % 256) < 200 ? k % 17 : random());
                break;
            default:
                for (auto& c : bytes) c = static_cast<char>(random());
                break;
        }
        std::ofstream(dir + "/file-" + std::to_string(i)).write(bytes.data(), static_cast<std::streamsize>(size));
    }
    ::sync();
}

std::string run(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return out;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    ::pclose(pipe);
    return out;
}

// compsize -b: the TOTAL row's disk usage in bytes.
double diskBytes(const std::string& dir) {
    std::istringstream out(run("compsize -b '" + dir + "' 2>/dev/null"));
    std::string line;
    while (std::getline(out, line)) {
        std::istringstream fields(line);
        std::string type, percent;
        double disk = 0;
        if (fields >> type >> percent >> disk && type == "TOTAL") return disk;
    }
    return 0;
}

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Splits each compression at the steps the hook reports: the look at the
// file, the clone and the journal entry with their flushes (up to
// afterSnapshot); the comparison with the clone, the rewrite and its flush
// (up to afterFullSync); the dates (afterTimes); the verification read
// (afterVerify); the finish. Files passed by never reach a step.
struct StepClock {
    std::array<double, 5> seconds{};
    double skippedSeconds = 0;
    std::chrono::steady_clock::time_point last;
    std::size_t next = 0;

    void begin() {
        last = std::chrono::steady_clock::now();
        next = 0;
    }
    void lap(std::size_t slot) {
        const auto now = std::chrono::steady_clock::now();
        seconds[slot] += std::chrono::duration<double>(now - last).count();
        last = now;
        next = slot + 1;
    }
    void reached(OperationStep step) {
        switch (step) {
            case OperationStep::afterSnapshot: lap(0); break;
            case OperationStep::afterFullSync: lap(1); break;
            case OperationStep::afterTimes: lap(2); break;
            case OperationStep::afterVerify: lap(3); break;
            default: break;
        }
    }
    void end() {
        if (next == 0) {
            skippedSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - last).count();
        } else {
            lap(4);
        }
    }
};

void BM_GuardedCompressionAgainstDefragment(benchmark::State& state) {
    const char* volume = std::getenv("TARNWICK_TEST_BTRFS");
    if (!volume || !*volume) {
        state.SkipWithError("set TARNWICK_TEST_BTRFS to a folder on a btrfs volume");
        return;
    }
    const std::string base = std::string(volume) + "/bench-native-" + std::to_string(::getpid());
    for (auto _ : state) {
        state.PauseTiming();
        std::filesystem::remove_all(base);
        const std::string ours = base + "/tarnwick", theirs = base + "/defragment";
        writeTree(ours);
        writeTree(theirs);
        auto journal = std::make_shared<Journal>(base + "/journal");
        CompressOptions options;
        options.headroomMargin = 64 << 20;
        state.ResumeTiming();

        const auto start = std::chrono::steady_clock::now();
        int compressed = 0;
        StepClock steps;
        FileOperations timed(journal, [&steps](OperationStep step) { steps.reached(step); });
        for (int i = 0; i < fileCount; ++i) {
            steps.begin();
            const auto outcome = timed.compress(ours + "/file-" + std::to_string(i), options);
            steps.end();
            compressed += outcome.kind() == OperationOutcome::Kind::compressed ? 1 : 0;
        }
        const auto middle = std::chrono::steady_clock::now();
        run("btrfs filesystem defragment -r -czstd '" + theirs + "' && sync");
        const auto end = std::chrono::steady_clock::now();

        state.PauseTiming();
        const double tarnwickSeconds = seconds(middle - start), defragmentSeconds = seconds(end - middle);
        state.counters["filesCompressed"] = compressed;
        state.counters["tarnwickSeconds"] = tarnwickSeconds;
        state.counters["defragmentSeconds"] = defragmentSeconds;
        state.counters["timeRatio"] = tarnwickSeconds / defragmentSeconds;
        // Where the guarded time goes, summed over the compressed files.
        state.counters["s1_lookCloneJournal"] = steps.seconds[0];
        state.counters["s2_compareCompressFlush"] = steps.seconds[1];
        state.counters["s3_dates"] = steps.seconds[2];
        state.counters["s4_verify"] = steps.seconds[3];
        state.counters["s5_finish"] = steps.seconds[4];
        state.counters["skippedFilesSeconds"] = steps.skippedSeconds;
        state.counters["tarnwickDiskMiB"] = diskBytes(ours) / (1 << 20);
        state.counters["defragmentDiskMiB"] = diskBytes(theirs) / (1 << 20);
        std::filesystem::remove_all(base);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_GuardedCompressionAgainstDefragment)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
