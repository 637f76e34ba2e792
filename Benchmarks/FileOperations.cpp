// Compresses a 1 GiB file of mixed content on the btrfs volume named by
// TARNWICK_TEST_BTRFS and reports the peak resident memory and how many times
// the data was read. Run a build without sanitizers for the memory figures.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

#include "Foundation/FileOperations.hpp"
#include "Foundation/Journal.hpp"

namespace {

using namespace tarnwick;

constexpr std::int64_t fileSize = std::int64_t{1} << 30;
// A MiB divides the file size exactly, so the 1,024 pieces end on the last byte, and it is a
// multiple of 8, which the random fill relies on.
constexpr std::size_t piece = 1 << 20;

// Bytes read through read(2) and pread(2) by this process so far.
std::int64_t bytesRead() {
    std::ifstream io("/proc/self/io");
    std::string key;
    std::int64_t value = 0;
    // Each line is a label with its colon, then a number. The rchar count includes reads served
    // from the page cache; a file that cannot be opened gives 0.
    while (io >> key >> value) {
        if (key == "rchar:") return value;
    }
    return 0;
}

// The kernel gives statm in pages, total size first and resident second, hence the page size
// factor.
std::int64_t residentBytes() {
    std::ifstream statm("/proc/self/statm");
    std::int64_t size = 0, resident = 0;
    statm >> size >> resident;
    return resident * ::sysconf(_SC_PAGESIZE);
}

// Linux gives ru_maxrss in KiB. It is the high-water mark of the whole process life and never
// falls, so it also covers what ran before the compression.
std::int64_t peakResidentBytes() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<std::int64_t>(usage.ru_maxrss) * 1024;
}

// Alternating megabytes of text, random bytes and zeros: every kind of block
// the encoder meets in real files.
void writeMixedFile(const std::string& path) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    // The fixed seed gives the same bytes on every run, so the saved sizes can be compared.
    std::mt19937_64 random(42);
    std::vector<char> buffer(piece);
    for (std::int64_t written = 0, index = 0; written < fileSize; written += piece, ++index) {
        switch (index % 3) {
            case 0:
                // The sentence has 44 characters and 7 shares no factor with 44, so the steps
                // visit all of them before repeating; the index shifts the starting letter from
                // piece to piece.
                for (std::size_t i = 0; i < piece; ++i) buffer[i] = "the quick brown fox jumps over the lazy dog\n"[(i * 7 + static_cast<std::size_t>(index)) % 44];
                break;
            case 1:
                for (std::size_t i = 0; i < piece; i += 8) {
                    std::uint64_t word = random();
                    std::memcpy(buffer.data() + i, &word, 8);
                }
                break;
            default: std::fill(buffer.begin(), buffer.end(), 0); break;
        }
        out.write(buffer.data(), static_cast<std::streamsize>(piece));
    }
}

void BM_CompressOneGiBMixedFile(benchmark::State& state) {
    const char* volume = std::getenv("TARNWICK_TEST_BTRFS");
    if (!volume || !*volume) {
        state.SkipWithError("set TARNWICK_TEST_BTRFS to a folder on a btrfs volume");
        return;
    }
    const std::string dir = std::string(volume) + "/bench-fileops-" + std::to_string(::getpid());
    std::filesystem::create_directories(dir);
    auto journal = std::make_shared<Journal>(dir + "/journal");
    FileOperations operations(journal);
    CompressOptions options;
    options.headroomMargin = 64 << 20;

    for (auto _ : state) {
        state.PauseTiming();
        const std::string path = dir + "/mixed.bin";
        writeMixedFile(path);
        // Both baselines are taken after the file is written, so the setup does not count as part
        // of the compression.
        const std::int64_t readBefore = bytesRead();
        const std::int64_t residentBefore = residentBytes();
        state.ResumeTiming();

        const OperationOutcome outcome = operations.compress(path, options);

        state.PauseTiming();
        if (outcome.kind() != OperationOutcome::Kind::compressed) {
            state.SkipWithError(("not compressed: " + toString(outcome)).c_str());
        }
        state.counters["savedMiB"] = static_cast<double>(outcome.bytes()) / (1 << 20);
        // The growth in bytes read over the file size: 2,147,483,648 bytes for this 1 GiB file
        // gives 2.0, two full passes.
        state.counters["dataReadPasses"] = static_cast<double>(bytesRead() - readBefore) / static_cast<double>(fileSize);
        state.counters["peakRSSMiB"] = static_cast<double>(peakResidentBytes()) / (1 << 20);
        state.counters["rssBeforeMiB"] = static_cast<double>(residentBefore) / (1 << 20);
        std::filesystem::remove(path);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * fileSize);
    std::filesystem::remove_all(dir);
}

}  // namespace

// One iteration, because each writes a fresh gigabyte and a later one would inherit the earlier
// peak memory. Real time also counts the waits for the disk.
BENCHMARK(BM_CompressOneGiBMixedFile)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
