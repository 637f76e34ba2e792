// The scanner's walk rate against `find -xdev -type f` over the same tree,
// side by side in one run, and the memory of an engine that watches a tree of
// many folders. Run by hand (see the README):
//
//   bench_ScannerWalk --benchmark_filter=Walk             the walk rates
//   bench_ScannerWalk --benchmark_filter=EngineWatching   the watcher's memory
//   bench_ScannerWalk --benchmark_filter=EngineAfterBursts   memory after bursts of files
//
// The tree sizes come from TARNWICK_BENCH_ENTRIES (default 1000000) and
// TARNWICK_BENCH_FOLDERS (default 100000); the trees are built once under
// TARNWICK_BENCH_DIR (default the temporary folder) and kept for the next run.
// Every walk benchmark walks its tree once untimed before it measures, so
// each is timed on a warm cache whatever ran before it.

#include <benchmark/benchmark.h>

#include <dirent.h>
#include <fcntl.h>
#include <fts.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <optional>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "BenchEnvironment.hpp"
#include "Engine/Engine.hpp"
#include "Engine/Scanner.hpp"
#include "Foundation/Clock.hpp"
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
using bench::benchDir;
using bench::envNumber;

// Empty files, 100 to a folder, 100 folders to a top folder; `entries` counts
// the folders and the files.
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

// 100 top folders of 1,000 empty folders each (for 100,000).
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

// The bare walk the scanner is built on: glibc fts with the scanner's options
// and order. Returns the entries of the tree (each folder once, the root
// included), the count every rate below is taken over.
long ftsWalk(const std::string& root, std::int64_t* folders = nullptr) {
    std::string copy = root;
    char* paths[] = {copy.data(), nullptr};
    FTS* fts = ::fts_open(paths, FTS_NOCHDIR | FTS_PHYSICAL | FTS_XDEV,
                          [](const FTSENT** a, const FTSENT** b) { return std::strcmp((*a)->fts_name, (*b)->fts_name); });
    long entries = 0;
    std::int64_t dirs = 0;
    while (FTSENT* e = fts ? ::fts_read(fts) : nullptr) {
        if (e->fts_info == FTS_DP) continue;
        ++entries;
        if (e->fts_info == FTS_D) ++dirs;
    }
    if (fts) ::fts_close(fts);
    if (folders) *folders = dirs;
    return entries;
}

long treeEntries(const std::string& root) {
    static long counted = 0;
    static std::string countedRoot;
    if (countedRoot != root) {
        counted = ftsWalk(root);
        countedRoot = root;
    }
    return counted;
}

void setRates(benchmark::State& state, long entries) {
    state.counters["entries"] =
        benchmark::Counter(static_cast<double>(entries) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

long runFind(const std::string& command) {
    FILE* pipe = ::popen(command.c_str(), "r");
    long files = 0;
    if (pipe) {
        if (std::fscanf(pipe, "%ld", &files) != 1) files = 0;
        ::pclose(pipe);
    }
    return files;
}

void BM_FindWalk(benchmark::State& state) {
    const std::string root = fileTree(envNumber("TARNWICK_BENCH_ENTRIES", 1000000));
    const long entries = treeEntries(root);
    // find -type f takes the kind from the folder listing and stats no file;
    // with -links 1 it stats every file, as the scanner does.
    const bool statEachFile = state.range(0) != 0;
    const std::string command = "find '" + root + "' -xdev -type f" + (statEachFile ? " -links 1" : "") + " | wc -l";
    long files = runFind(command);  // warm-up
    for (auto _ : state) {
        files = runFind(command);
        benchmark::DoNotOptimize(files);
    }
    state.counters["files"] = static_cast<double>(files);
    setRates(state, entries);
}
BENCHMARK(BM_FindWalk)->ArgName("statEachFile")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_FtsWalk(benchmark::State& state) {
    const std::string root = fileTree(envNumber("TARNWICK_BENCH_ENTRIES", 1000000));
    const long entries = treeEntries(root);
    ftsWalk(root);  // warm-up
    for (auto _ : state) benchmark::DoNotOptimize(ftsWalk(root));
    setRates(state, entries);
}
BENCHMARK(BM_FtsWalk)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

std::shared_ptr<StateStore> scratchStore() {
    static const std::string dir = [] {
        std::string pattern = benchDir() + "/tarnwick-bench-XXXXXX";
        return std::string(::mkdtemp(pattern.data()));
    }();
    static auto store = std::make_shared<StateStore>(dir + "/state.sqlite");
    return store;
}

// One whole walk in the engine's slices (20,000 entries each, no deadline).
std::int64_t scannerWalk(const PathPolicy& policy, const std::string& root, std::int64_t* candidates) {
    Scanner scanner(policy, scratchStore(), std::vector<std::string>{root});
    std::int64_t visited = 0;
    std::int64_t found = 0;
    for (;;) {
        auto batch = scanner.next(1 << 30, 20000, INT64_MAX, 0, false);
        visited += batch.visited;
        found += static_cast<std::int64_t>(batch.candidates.size() + batch.recent.size());
        if (batch.finished) break;
    }
    if (candidates) *candidates = found;
    return visited;
}

// minSize 1: every (empty) file stops at the size test, so this is the walk
// and the cheap tests. minSize 0: every file passes them and goes through the
// flags record, the owner and the access test as well.
void BM_ScannerWalk(benchmark::State& state) {
    const std::string root = fileTree(envNumber("TARNWICK_BENCH_ENTRIES", 1000000));
    const long entries = treeEntries(root);
    Settings settings;
    settings.include = {root};
    settings.rules = {};
    const PathPolicy policy({root}, state.range(0), RuleSet(settings));
    std::int64_t candidates = 0;
    std::int64_t visited = scannerWalk(policy, root, &candidates);  // warm-up
    for (auto _ : state) visited = scannerWalk(policy, root, &candidates);
    state.counters["visited"] = static_cast<double>(visited);  // folders count twice: before and after their contents
    state.counters["candidates"] = static_cast<double>(candidates);
    setRates(state, entries);
}
BENCHMARK(BM_ScannerWalk)->ArgName("minSize")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// --- The engine watching many folders -------------------------------------

// A figure from /proc/self/status in KiB ("VmRSS", "VmHWM").
long statusKiB(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(field) + ":";
    while (std::getline(in, line)) {
        if (line.compare(0, prefix.size(), prefix) == 0) return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
    }
    return -1;
}

// The kernel's own list of the process's inotify watches: one "inotify wd:"
// line per watch in the descriptor's fdinfo. The sum over every inotify
// descriptor the process holds.
long inotifyWatches() {
    long watches = 0;
    DIR* fds = ::opendir("/proc/self/fd");
    if (!fds) return -1;
    while (dirent* e = ::readdir(fds)) {
        if (e->d_name[0] == '.') continue;
        char target[64] = {};
        const std::string link = std::string("/proc/self/fd/") + e->d_name;
        const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        if (n <= 0 || std::strcmp(target, "anon_inode:inotify") != 0) continue;
        std::ifstream info(std::string("/proc/self/fdinfo/") + e->d_name);
        std::string line;
        while (std::getline(info, line)) {
            if (line.compare(0, 11, "inotify wd:") == 0) ++watches;
        }
    }
    ::closedir(fds);
    return watches;
}

// Starts the high-water mark at what the process holds now; gives that
// resident size.
long freshHighWaterMark() {
    {
        std::ofstream clear("/proc/self/clear_refs");
        clear << "5";
    }
    return statusKiB("VmRSS");
}

// Runs `measure` in a fresh child and gives its figures: the memory of the
// walks before (and their high-water mark) never reaches them. Nothing when
// the child reported nothing.
template <class Figures>
std::optional<Figures> measuredInChild(const std::function<Figures()>& measure) {
    int channel[2];
    if (::pipe2(channel, O_CLOEXEC) != 0) return std::nullopt;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(channel[0]);
        const Figures figures = measure();
        (void)!::write(channel[1], &figures, sizeof figures);
        ::_exit(0);
    }
    ::close(channel[1]);
    Figures figures;
    const bool got =
        child > 0 && ::read(channel[0], &figures, sizeof figures) == static_cast<ssize_t>(sizeof figures);
    ::close(channel[0]);
    int status = 0;
    if (child > 0) ::waitpid(child, &status, 0);
    if (!got) return std::nullopt;
    return figures;
}

struct WatchFigures {
    long baselineKiB = -1;      // before the engine is made
    long placedKiB = -1;        // resident once every watch is in place
    long peakKiB = -1;          // high-water mark from the baseline to then
    long settledPeakKiB = -1;   // high-water mark after a further settle period
    long watches = -1;          // counted by the kernel
    double startSeconds = -1;   // Engine::start()
    double placedSeconds = -1;  // from before start until the kernel shows every watch
};

// Runs in a fresh child (measuredInChild).
WatchFigures watchInChild(const std::string& root, long expectedWatches, const std::string& support) {
    ::setenv("TARNWICK_SUPPORT_DIR", support.c_str(), 1);
    WatchFigures out;
    out.baselineKiB = freshHighWaterMark();
    Settings settings;
    settings.include = {root};
    auto store = std::make_shared<StateStore>(support + "/state.sqlite");
    auto ops = std::make_shared<FileOperations>(std::make_shared<Journal>(support + "/journal"));
    PlatformPorts ports(std::make_shared<DirectScope>(), std::make_shared<NoOpenFileProbe>(),
                        std::make_shared<BundledWasteCatalog>(), false);
    Engine engine(settings, store, ops, ports);
    using clock = std::chrono::steady_clock;
    const auto began = clock::now();
    engine.start();
    out.startSeconds = std::chrono::duration<double>(clock::now() - began).count();
    // The watches are placed by the stream; proof that all of them are is the
    // kernel's count, polled for at most five minutes.
    for (;;) {
        out.watches = inotifyWatches();
        if (out.watches >= expectedWatches) break;
        if (clock::now() - began > std::chrono::minutes(5)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    out.placedSeconds = std::chrono::duration<double>(clock::now() - began).count();
    out.placedKiB = statusKiB("VmRSS");
    out.peakKiB = statusKiB("VmHWM");
    // The engine keeps working after the start (its first scan pass is queued
    // with it); the figure a few seconds on shows whether watching alone grows.
    std::this_thread::sleep_for(std::chrono::seconds(10));
    out.settledPeakKiB = statusKiB("VmHWM");
    engine.shutdown();
    return out;
}

void BM_EngineWatchingFolders(benchmark::State& state) {
    const long folders = envNumber("TARNWICK_BENCH_FOLDERS", 100000);
    const std::string root = folderTree(folders);
    std::int64_t dirs = 0;
    ftsWalk(root, &dirs);  // every folder of the tree, the root included, is one watch
    for (auto _ : state) {
        std::string pattern = benchDir() + "/tarnwick-support-XXXXXX";
        const std::string support = ::mkdtemp(pattern.data());
        const auto measured = measuredInChild<WatchFigures>(
            [&] { return watchInChild(root, static_cast<long>(dirs), support); });
        std::system(("rm -rf '" + support + "'").c_str());
        if (!measured) {
            state.SkipWithError("the measuring child reported nothing");
            return;
        }
        const WatchFigures& figures = *measured;
        if (figures.watches < dirs) {
            state.SkipWithError("not every folder was watched within five minutes");
            return;
        }
        state.SetIterationTime(figures.placedSeconds);
        state.counters["folders"] = static_cast<double>(dirs);
        state.counters["watches"] = static_cast<double>(figures.watches);
        state.counters["start_s"] = figures.startSeconds;
        state.counters["baseline_KiB"] = static_cast<double>(figures.baselineKiB);
        state.counters["placedRSS_KiB"] = static_cast<double>(figures.placedKiB);
        state.counters["peakRSS_KiB"] = static_cast<double>(figures.peakKiB);
        state.counters["peakAfter10s_KiB"] = static_cast<double>(figures.settledPeakKiB);
    }
}
BENCHMARK(BM_EngineWatchingFolders)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);

// --- The engine after bursts of files --------------------------------------

struct BurstFigures {
    long baselineKiB = -1;  // before the engine is made
    long peakKiB = -1;      // high-water mark until the work is done
    long busyKiB = -1;      // resident after the last tick that had work
    long idleKiB = -1;      // resident after the next tick, which has none
    long idleAnonKiB = -1;  // of which anonymous memory (the rest: mapped files, shared memory)
    long ticks = -1;        // ticks until the work was done
    double settleSeconds = -1;  // from the first file until the events are stored
};

// Runs in a fresh child (measuredInChild): an engine in dry run on a
// virtual clock (no tick comes by itself) watches an empty folder; `folders`
// folders of `perFolder` small files each are made in a burst. Once the
// events are stored, ticks run until the work the burst left is done (the
// rescan of what the full event queue lost, every file estimated); the
// resident size is read after that last tick and after one more.
BurstFigures burstsInChild(const std::string& root, long folders, long perFolder, const std::string& support) {
    ::setenv("TARNWICK_SUPPORT_DIR", support.c_str(), 1);
    BurstFigures out;
    out.baselineKiB = freshHighWaterMark();
    Settings settings;
    settings.include = {root};
    settings.minSizeKiB = 0;  // every file is a candidate: each event goes all the way to the hot queue
    settings.filesPerMinute = 5000;
    settings.cooldownHours = 0;
    auto clock = std::make_shared<VirtualClock>(static_cast<double>(std::time(nullptr)));
    StoreEnvironment environment;
    environment.clock = clock;
    auto store = std::make_shared<StateStore>(support + "/state.sqlite", environment);
    auto ops = std::make_shared<FileOperations>(std::make_shared<Journal>(support + "/journal"));
    PlatformPorts ports(std::make_shared<DirectScope>(), std::make_shared<NoOpenFileProbe>(),
                        std::make_shared<BundledWasteCatalog>(), false);
    Engine engine(settings, store, ops, ports, clock);
    engine.start();
    using steady = std::chrono::steady_clock;
    const auto began = steady::now();
    const std::string text(100, 'x');
    for (long f = 0; f < folders; ++f) {
        const std::string folder = root + "/burst-" + std::to_string(f);
        ::mkdir(folder.c_str(), 0755);
        for (long i = 0; i < perFolder; ++i) {
            const int fd = ::open((folder + "/f" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            if (fd < 0) continue;
            (void)!::write(fd, text.data(), text.size());
            ::close(fd);
        }
    }
    // Stored: the stored event id and the hot queue unchanged for ten seconds.
    std::string last;
    auto since = steady::now();
    while (steady::now() - since < std::chrono::seconds(10) && steady::now() - began < std::chrono::minutes(10)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const std::string now = store->meta("last_event_id").value_or("") + "/" + std::to_string(store->totals().hot);
        if (now != last) {
            last = now;
            since = steady::now();
        }
    }
    out.settleSeconds = std::chrono::duration<double>(since - began).count();
    const auto tick = [&] {
        engine.queue().sync([] {});
        clock->advance(60);
        engine.queue().sync([] {});
    };
    for (out.ticks = 1; out.ticks < 1000; ++out.ticks) {
        tick();
        if (!engine.rescanner() && !engine.passScanner() && store->totals().hot == 0) break;
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    out.busyKiB = statusKiB("VmRSS");
    out.peakKiB = statusKiB("VmHWM");
    tick();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    out.idleKiB = statusKiB("VmRSS");
    out.idleAnonKiB = statusKiB("RssAnon");
    engine.shutdown();
    return out;
}

void BM_EngineAfterBursts(benchmark::State& state) {
    const long folders = envNumber("TARNWICK_BENCH_BURST_FOLDERS", 100);
    const long perFolder = envNumber("TARNWICK_BENCH_BURST_FILES", 1000);
    for (auto _ : state) {
        std::string rootPattern = benchDir() + "/tarnwick-burst-XXXXXX";
        std::string supportPattern = benchDir() + "/tarnwick-support-XXXXXX";
        const std::string root = ::mkdtemp(rootPattern.data());
        const std::string support = ::mkdtemp(supportPattern.data());
        const auto measured =
            measuredInChild<BurstFigures>([&] { return burstsInChild(root, folders, perFolder, support); });
        std::system(("rm -rf '" + support + "' '" + root + "'").c_str());
        if (!measured) {
            state.SkipWithError("the measuring child reported nothing");
            return;
        }
        const BurstFigures& figures = *measured;
        state.SetIterationTime(figures.settleSeconds);
        state.counters["files"] = static_cast<double>(folders * perFolder);
        state.counters["ticks"] = static_cast<double>(figures.ticks);
        state.counters["baseline_KiB"] = static_cast<double>(figures.baselineKiB);
        state.counters["peakRSS_KiB"] = static_cast<double>(figures.peakKiB);
        state.counters["lastBusyTickRSS_KiB"] = static_cast<double>(figures.busyKiB);
        state.counters["idleTickRSS_KiB"] = static_cast<double>(figures.idleKiB);
        state.counters["idleTickAnon_KiB"] = static_cast<double>(figures.idleAnonKiB);
    }
}
BENCHMARK(BM_EngineAfterBursts)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);

}  // namespace
