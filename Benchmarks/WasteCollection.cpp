// The cleanup collection at once (what `tarnwick waste --targeted` does)
// against `du -s` of the same places, side by side in one run. Run by hand
// (see the README):
//
//   bench_WasteCollection
//
// The generated home holds TARNWICK_BENCH_FILES files (default 500000) in
// folders of 100, among them 40 places of the shipped catalog: 20 JavaScript
// projects' node_modules, 5 Rust projects' target folders, 10 __pycache__
// folders and 5 tool caches; the scan of the watched home finds all but the
// two below ~/.cache, which only the targeted part reaches. It is built once under
// TARNWICK_BENCH_DIR (default the temporary folder) and kept for the next run.
// Both sides run once untimed first, so each is timed on a warm cache.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BenchEnvironment.hpp"
#include "Engine/Engine.hpp"
#include "Foundation/FileOperations.hpp"
#include "Foundation/Journal.hpp"
#include "Foundation/PlatformPorts.hpp"
#include "Settings/Settings.hpp"
#include "Store/StateStore.hpp"

namespace {

using namespace tarnwick;
using bench::benchDir;
using bench::envNumber;

void folder(const std::string& path) { ::mkdir(path.c_str(), 0755); }

// Changed 40 days ago, so that the catalog places are old enough to be
// suggested whole.
void age(const std::string& path) {
    const timeval then[2] = {{std::time(nullptr) - 40 * 86400, 0}, {std::time(nullptr) - 40 * 86400, 0}};
    ::utimes(path.c_str(), then);
}

// A file of one byte, changed 40 days ago.
void oldFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0) return;
    if (::write(fd, "x", 1) != 1) {
        // An empty file measures as well.
    }
    ::close(fd);
    age(path);
}

// count old files in folders of 100 below base; returns the files made.
long fillPlace(const std::string& base, long count) {
    folder(base);
    long made = 0;
    for (int f = 0; made < count; ++f) {
        const std::string sub = base + "/p" + std::to_string(f);
        folder(sub);
        for (int i = 0; i < 100 && made < count; ++i, ++made) oldFile(sub + "/f" + std::to_string(i));
        age(sub);
    }
    age(base);
    return made;
}

std::string generatedHome(long files) {
    const std::string home = benchDir() + "/tarnwick-waste-home-" + std::to_string(files);
    const std::string done = home + "/.complete";
    if (::access(done.c_str(), F_OK) == 0) return home;
    folder(home);
    long made = 0;
    constexpr long perPlace = 1000;
    folder(home + "/code");
    for (int p = 0; p < 20; ++p) {
        const std::string project = home + "/code/web" + std::to_string(p);
        folder(project);
        oldFile(project + "/package.json");
        made += 1 + fillPlace(project + "/node_modules", perPlace);
    }
    for (int p = 0; p < 5; ++p) {
        const std::string project = home + "/code/rust" + std::to_string(p);
        folder(project);
        oldFile(project + "/Cargo.toml");
        made += 1 + fillPlace(project + "/target", perPlace);
    }
    for (int p = 0; p < 10; ++p) {
        const std::string project = home + "/code/py" + std::to_string(p);
        folder(project);
        made += fillPlace(project + "/__pycache__", perPlace);
    }
    folder(home + "/.cache");
    folder(home + "/.npm");
    folder(home + "/.cargo");
    folder(home + "/.cargo/registry");
    folder(home + "/.gradle");
    for (const char* tool : {"/.cache/pip", "/.npm/_cacache", "/.cache/go-build", "/.cargo/registry/cache", "/.gradle/caches"})
        made += fillPlace(home + tool, perPlace);
    // The rest: ordinary documents, 100 to a folder, 100 folders to a top folder.
    folder(home + "/Documents");
    for (int top = 0; made < files; ++top) {
        const std::string a = home + "/Documents/t" + std::to_string(top);
        folder(a);
        for (int mid = 0; mid < 100 && made < files; ++mid) {
            const std::string b = a + "/m" + std::to_string(mid);
            folder(b);
            for (int leaf = 0; leaf < 100 && made < files; ++leaf, ++made) {
                const int fd = ::open((b + "/d" + std::to_string(leaf) + ".txt").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
                if (fd >= 0) ::close(fd);
            }
        }
    }
    const int fd = ::open(done.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    if (fd >= 0) ::close(fd);
    return home;
}

// The engine of the command line over the generated home: standard ports,
// the shipped catalog, the home watched whole.
struct World {
    explicit World(const std::string& home) {
        ::setenv("HOME", home.c_str(), 1);
        std::string pattern = benchDir() + "/tarnwick-waste-state-XXXXXX";
        support = ::mkdtemp(pattern.data());
        ::setenv("TARNWICK_SUPPORT_DIR", support.c_str(), 1);
        store = std::make_shared<StateStore>(support + "/state.sqlite");
        ops = std::make_shared<FileOperations>(std::make_shared<Journal>(support + "/journal"));
        Settings settings;
        settings.include = {home};
        engine = std::make_unique<Engine>(settings, store, ops, PlatformPorts::standard());
    }
    std::string support;
    std::shared_ptr<StateStore> store;
    std::shared_ptr<FileOperations> ops;
    std::unique_ptr<Engine> engine;
};

World& world() {
    static World made(generatedHome(envNumber("TARNWICK_BENCH_FILES", 500000)));
    return made;
}

double cpuSeconds(int who) {
    rusage usage{};
    ::getrusage(who, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The collection throttles its own thread (nice 19, idle disk class), as it
// does in the command line. On a machine busy with other work that leaves it
// almost no processor, so while it is timed a helper thread puts the calling
// thread back to normal priority every 20 ms (this needs root). "cpu_ms" is
// the calling thread's processor time a call, which the load does not stretch.
void BM_WasteCollection(benchmark::State& state) {
    Engine& engine = *world().engine;
    const pid_t tid = static_cast<pid_t>(::syscall(SYS_gettid));
    std::atomic<bool> done{false};
    std::thread unthrottle([&] {
        while (!done) {
            ::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), 0);
            ::syscall(SYS_ioprio_set, 1, tid, (2 << 13) | 4);  // best effort, the default level
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    WasteReport report = engine.collectWasteNow(true);  // warm-up
    const double before = cpuSeconds(RUSAGE_THREAD);
    for (auto _ : state) {
        report = engine.collectWasteNow(true);
        benchmark::DoNotOptimize(report);
    }
    state.counters["cpu_ms"] = (cpuSeconds(RUSAGE_THREAD) - before) * 1000 / static_cast<double>(state.iterations());
    done = true;
    unthrottle.join();
    std::int64_t items = 0;
    for (const auto& category : report.categories) items += category.itemCount;
    state.counters["items"] = static_cast<double>(items);
}
BENCHMARK(BM_WasteCollection)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// du as a whole process at normal priority; "cpu_ms" is its processor time a run.
void BM_DuOfTheSamePlaces(benchmark::State& state) {
    world();  // makes the home and points HOME at it
    const std::string command = "du -s '" + std::string(std::getenv("HOME")) + "' >/dev/null";
    if (std::system(command.c_str()) != 0) state.SkipWithError("du failed");  // warm-up
    const double before = cpuSeconds(RUSAGE_CHILDREN);
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) state.SkipWithError("du failed");
    }
    state.counters["cpu_ms"] = (cpuSeconds(RUSAGE_CHILDREN) - before) * 1000 / static_cast<double>(state.iterations());
}
BENCHMARK(BM_DuOfTheSamePlaces)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
