// Tarnwick's guarded compression (clone, compress, verify, finish) of a tree
// against `btrfs filesystem defragment -r -czstd` of a copy of the same tree,
// on the btrfs volume named by TARNWICK_TEST_BTRFS. Counters: both wall times,
// their ratio, and compsize's disk usage of both trees. Run as root (compsize
// reads the extent trees) with a build without sanitizers.
#include <benchmark/benchmark.h>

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
        FileOperations operations(journal);
        CompressOptions options;
        options.headroomMargin = 64 << 20;
        state.ResumeTiming();

        const auto start = std::chrono::steady_clock::now();
        int compressed = 0;
        for (int i = 0; i < fileCount; ++i) {
            const auto outcome = operations.compress(ours + "/file-" + std::to_string(i), options);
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
        state.counters["tarnwickDiskMiB"] = diskBytes(ours) / (1 << 20);
        state.counters["defragmentDiskMiB"] = diskBytes(theirs) / (1 << 20);
        std::filesystem::remove_all(base);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_GuardedCompressionAgainstDefragment)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
