// Tarnwick's guarded compression of one large log right after the machine's
// page cache was dropped, on the btrfs volume named by TARNWICK_TEST_BTRFS:
// how many attempts it takes until the file is compressed (the engine makes
// one a cool-down apart), the time of the attempts, and what is left plain or
// on old extents after the first. Logs of 400 and 800 MiB, written as a copy
// onto the volume writes them (large extents, flushed once). Run as root
// (dropping the cache, reading the extent trees) with a build without
// sanitizers.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "Foundation/FileOperations.hpp"
#include "Foundation/Journal.hpp"
#include "Platform/FileIO.hpp"
#include "Platform/NativeCompression.hpp"

using namespace tarnwick;

namespace {

std::string logChunk(std::size_t size, std::uint64_t chunk) {
    std::string text;
    text.reserve(size + 128);
    for (std::uint64_t n = chunk * 100003; text.size() < size; ++n) {
        text += "2026-12-15T10:" + std::to_string(n % 60) + ":" + std::to_string(n % 59) + " host" +
                std::to_string(n % 9) + " GET /api/v1/items/" + std::to_string(n * 7919 % 100000) + " 200 " +
                std::to_string(n % 991) + "ms session=" + std::to_string(n * 31 % 65521) + "\n";
    }
    text.resize(size);
    return text;
}

bool writeLog(const std::string& path, std::int64_t mebibytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool written = true;
    for (std::int64_t i = 0; i < mebibytes / 4 && written; ++i) {
        const std::string chunk = logChunk(4 << 20, static_cast<std::uint64_t>(i));
        written = ::write(fd, chunk.data(), chunk.size()) == static_cast<ssize_t>(chunk.size());
    }
    written = written && ::fsync(fd) == 0;
    ::close(fd);
    return written;
}

bool dropCaches() {
    ::sync();
    std::FILE* out = std::fopen("/proc/sys/vm/drop_caches", "w");
    if (!out) return false;
    const bool written = std::fputs("3\n", out) >= 0;
    return std::fclose(out) == 0 && written;
}

void BM_LargeLogAfterDroppedCaches(benchmark::State& state) {
    const char* volume = std::getenv("TARNWICK_TEST_BTRFS");
    if (!volume || !*volume || ::geteuid() != 0) {
        state.SkipWithError("needs root and TARNWICK_TEST_BTRFS");
        return;
    }
    const std::string dir = std::string(volume) + "/bench-large-logs";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir + "/journal");
    auto journal = std::make_shared<Journal>(dir + "/journal");
    FileOperations operations(journal);
    const std::int64_t mebibytes = state.range(0);
    const std::string path = dir + "/server.log";
    double attempts = 0, seconds = 0, leftAfterFirst = 0, saved = 0;
    for (auto _ : state) {
        if (!writeLog(path, mebibytes) || !dropCaches()) {
            state.SkipWithError("cannot write the log or drop the page cache");
            break;
        }
        const auto start = std::chrono::steady_clock::now();
        OperationOutcome outcome = OperationOutcome::changedDuringOperation();
        for (attempts = 1; attempts <= 5; ++attempts) {
            outcome = operations.compress(path, CompressOptions{});
            if (attempts == 1) {
                sys::UniqueFd fd(sys::open(path, O_RDONLY));
                sys::ExtentShares shares;
                if (fd && sys::extentShares(fd.get(), &shares) == 0) {
                    leftAfterFirst = static_cast<double>(shares.plainBytes());
                }
            }
            if (outcome.kind() == OperationOutcome::Kind::compressed) break;
        }
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(seconds);
        saved = outcome.kind() == OperationOutcome::Kind::compressed ? static_cast<double>(outcome.bytes()) : 0;
    }
    state.counters["attempts"] = attempts;
    state.counters["seconds"] = seconds;
    state.counters["plain_after_first_MiB"] = leftAfterFirst / 1048576.0;
    state.counters["saved_MiB"] = saved / 1048576.0;
    std::filesystem::remove_all(dir);
}

}  // namespace

BENCHMARK(BM_LargeLogAfterDroppedCaches)->Arg(400)->Arg(800)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
