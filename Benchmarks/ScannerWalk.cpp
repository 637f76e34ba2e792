// The scanner's walk rate against `find -xdev -type f` over the same tree,
// side by side in one run, and the peak memory of an engine that watches a
// tree of many folders. Run by hand: bench_ScannerWalk. The tree sizes come
// from TARNWICK_BENCH_ENTRIES (default 1000000) and TARNWICK_BENCH_FOLDERS
// (default 100000); the trees are built once under TARNWICK_BENCH_DIR (default
// the temporary folder) and kept for the next run.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "Engine/Engine.hpp"
#include "Engine/Scanner.hpp"
#include "Foundation/DirectScope.hpp"
#include "Foundation/FileOperations.hpp"
#include "Foundation/Journal.hpp"
#include "Foundation/NoOpenFileProbe.hpp"
#include "Settings/RuleSet.hpp"
#include "Settings/Settings.hpp"
#include "Store/StateStore.hpp"
#include "Waste/BundledWasteCatalog.hpp"

namespace {

using namespace tarnwick;

long envNumber(const char* name, long fallback) {
    const char* text = std::getenv(name);
    return text && *text ? std::strtol(text, nullptr, 10) : fallback;
}

std::string benchDir() {
    const char* dir = std::getenv("TARNWICK_BENCH_DIR");
    if (dir && *dir) return dir;
    const char* tmp = std::getenv("TMPDIR");
    return std::string(tmp && *tmp ? tmp : "/tmp");
}

// 100 files a folder, 100 folders a level-one folder; entries counts both.
std::string fileTree(long entries) {
    const std::string root = benchDir() + "/tarnwick-walk-" + std::to_string(entries);
    const std::string done = root + "/.complete";
    if (::access(done.c_str(), F_OK) == 0) return root;
    ::mkdir(root.c_str(), 0755);
    long made = 0;
    for (int top = 0; made < entries; ++top) {
        const std::string a = root + "/t" + std::to_string(top);
        ::mkdir(a.c_str(), 0755);
        ++made;
        for (int mid = 0; mid < 100 && made < entries; ++mid) {
            const std::string b = a + "/m" + std::to_string(mid);
            ::mkdir(b.c_str(), 0755);
            ++made;
            for (int leaf = 0; leaf < 100 && made < entries; ++leaf, ++made) {
                const std::string file = b + "/f" + std::to_string(leaf) + ".txt";
                const int fd = ::open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
                if (fd >= 0) ::close(fd);
            }
        }
    }
    const int fd = ::open(done.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    if (fd >= 0) ::close(fd);
    return root;
}

std::string folderTree(long folders) {
    const std::string root = benchDir() + "/tarnwick-folders-" + std::to_string(folders);
    const std::string done = root + "/.complete";
    if (::access(done.c_str(), F_OK) == 0) return root;
    ::mkdir(root.c_str(), 0755);
    for (long i = 0; i < folders; ++i) {
        const std::string a = root + "/d" + std::to_string(i / 1000);
        if (i % 1000 == 0) ::mkdir(a.c_str(), 0755);
        ::mkdir((a + "/e" + std::to_string(i % 1000)).c_str(), 0755);
    }
    const int fd = ::open(done.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    if (fd >= 0) ::close(fd);
    return root;
}

std::shared_ptr<StateStore> scratchStore() {
    static const std::string dir = [] {
        std::string pattern = benchDir() + "/tarnwick-bench-XXXXXX";
        return std::string(::mkdtemp(pattern.data()));
    }();
    static auto store = std::make_shared<StateStore>(dir + "/state.sqlite");
    return store;
}

void BM_ScannerWalk(benchmark::State& state) {
    const long entries = envNumber("TARNWICK_BENCH_ENTRIES", 1000000);
    const std::string root = fileTree(entries);
    Settings settings;
    settings.include = {root};
    settings.rules = {};
    const PathPolicy policy({root}, 1, RuleSet(settings));
    std::int64_t visited = 0;
    for (auto _ : state) {
        Scanner scanner(policy, scratchStore(), std::vector<std::string>{root});
        for (;;) {
            auto batch = scanner.next(1 << 30, 1 << 30, INT64_MAX, 0, false);
            visited += batch.visited;
            if (batch.finished) break;
        }
    }
    state.counters["entries"] = benchmark::Counter(static_cast<double>(visited), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ScannerWalk)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_FindWalk(benchmark::State& state) {
    const long entries = envNumber("TARNWICK_BENCH_ENTRIES", 1000000);
    const std::string root = fileTree(entries);
    const std::string command = "find '" + root + "' -xdev -type f | wc -l";
    for (auto _ : state) {
        FILE* pipe = ::popen(command.c_str(), "r");
        long files = 0;
        if (pipe) {
            if (std::fscanf(pipe, "%ld", &files) != 1) files = 0;
            ::pclose(pipe);
        }
        benchmark::DoNotOptimize(files);
    }
    // Every entry is visited by find as well; the rate is over the same count.
    state.counters["entries"] = benchmark::Counter(static_cast<double>(entries + 1) * static_cast<double>(state.iterations()),
                                                   benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FindWalk)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_EngineWatchingFolders(benchmark::State& state) {
    const long folders = envNumber("TARNWICK_BENCH_FOLDERS", 100000);
    const std::string root = folderTree(folders);
    std::string pattern = benchDir() + "/tarnwick-support-XXXXXX";
    const std::string support = ::mkdtemp(pattern.data());
    ::setenv("TARNWICK_SUPPORT_DIR", support.c_str(), 1);
    for (auto _ : state) {
        Settings settings;
        settings.include = {root};
        auto store = std::make_shared<StateStore>(support + "/state.sqlite");
        auto ops = std::make_shared<FileOperations>(std::make_shared<Journal>(support + "/journal"));
        PlatformPorts ports(std::make_shared<DirectScope>(), std::make_shared<NoOpenFileProbe>(),
                            std::make_shared<BundledWasteCatalog>(), false);
        Engine engine(settings, store, ops, ports);
        engine.start();
        // Watches are placed by the stream's reader; give it time to reach every folder.
        std::this_thread::sleep_for(std::chrono::seconds(5));
        struct rusage usage {};
        ::getrusage(RUSAGE_SELF, &usage);
        state.counters["peakRSS_KiB"] = static_cast<double>(usage.ru_maxrss);
        engine.shutdown();
    }
    std::system(("rm -rf '" + support + "'").c_str());
}
BENCHMARK(BM_EngineWatchingFolders)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace
