// How `tarnwick watch` rests: the CPU it uses while nothing changes in a
// watched tree, how often its main thread wakes, and its resident memory when
// idle and a minute after a burst of new files. Run by hand (see the README):
//
//   bench_Resting [SECONDS] [benchmark flags]
//
// The tree holds TARNWICK_BENCH_FILES small files (default 100000), 1,000 to
// a folder, built once under TARNWICK_BENCH_DIR (default the temporary
// folder) and kept; the idle span is SECONDS, else TARNWICK_BENCH_SECONDS
// (default 300).
// The burst is as many files again, written into a new folder of the tree.

#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

#include "BenchEnvironment.hpp"

namespace {

using tarnwick::bench::benchDir;
using tarnwick::bench::envNumber;

void writeText(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// `count` files of 64 bytes, 1,000 to a folder, below `root`.
void writeFiles(const std::string& root, long count) {
    ::mkdir(root.c_str(), 0755);
    for (long i = 0; i < count; ++i) {
        const std::string folder = root + "/d" + std::to_string(i / 1000);
        if (i % 1000 == 0) ::mkdir(folder.c_str(), 0755);
        writeText(folder + "/f" + std::to_string(i) + ".txt", std::string(64, 'a' + static_cast<char>(i % 26)));
    }
}

std::string fileTree(long files) {
    const std::string root = benchDir() + "/tarnwick-resting-" + std::to_string(files);
    const std::string done = root + "/.complete";
    if (::access(done.c_str(), F_OK) == 0) return root;
    writeFiles(root, files);
    writeText(done, "");
    return root;
}

// A field of the status of a process's thread (the process's own with no thread), as a number.
long statusField(pid_t pid, pid_t thread, const std::string& field) {
    const std::string task = thread > 0 ? "/task/" + std::to_string(thread) : "";
    std::ifstream in("/proc/" + std::to_string(pid) + task + "/status");
    std::string line;
    const std::string prefix = field + ":";
    while (std::getline(in, line)) {
        if (line.compare(0, prefix.size(), prefix) == 0) return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
    }
    return -1;
}

// The process's user and system time in clock ticks, all its threads.
long cpuTicks(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    long utime = 0;
    long stime = 0;
    for (int i = 3; fields >> field; ++i) {
        if (i == 14) utime = std::strtol(field.c_str(), nullptr, 10);
        if (i == 15) {
            stime = std::strtol(field.c_str(), nullptr, 10);
            break;
        }
    }
    return utime + stime;
}

bool logHas(const std::string& log, const std::string& text) {
    std::ifstream in(log);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return all.find(text) != std::string::npos;
}

void BM_WatchResting(benchmark::State& state) {
    const long files = envNumber("TARNWICK_BENCH_FILES", 100000);
    const long seconds = envNumber("TARNWICK_BENCH_SECONDS", 300);
    const std::string tree = fileTree(files);
    const std::string place = benchDir() + "/tarnwick-resting-run-" + std::to_string(::getpid());
    const std::string support = place + "/support";
    const std::string log = place + "/watch.log";
    ::mkdir(place.c_str(), 0700);
    ::mkdir(support.c_str(), 0700);
    // Dry run: the files are estimated, never changed, so the tree is kept for the next run.
    writeText(support + "/settings.json", R"({"version": 7, "include": [")" + tree +
                                              R"("], "dryRun": true, "idleMinutes": 0, "pauseOnBattery": false,
        "pauseWhenHot": false, "welcomeShown": true, "dedupMode": "off"})");
    for (auto _ : state) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::setenv("TARNWICK_SUPPORT_DIR", support.c_str(), 1);
            ::setenv("HOME", place.c_str(), 1);
            std::freopen(log.c_str(), "w", stdout);
            ::execl(TARNWICK_TOOL, TARNWICK_TOOL, "watch", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // At rest once the first pass over the tree is done.
        while (!logHas(log, "scan finished")) std::this_thread::sleep_for(std::chrono::milliseconds(200));
        std::this_thread::sleep_for(std::chrono::seconds(10));
        const long ticks = cpuTicks(pid);
        const long wakes = statusField(pid, pid, "voluntary_ctxt_switches") +
                           statusField(pid, pid, "nonvoluntary_ctxt_switches");
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        const long idleTicks = cpuTicks(pid) - ticks;
        const long idleWakes = statusField(pid, pid, "voluntary_ctxt_switches") +
                               statusField(pid, pid, "nonvoluntary_ctxt_switches") - wakes;
        const long idleKiB = statusField(pid, 0, "VmRSS");
        // A burst as big as the tree, then a minute for the engine to settle.
        writeFiles(tree + "/burst-" + std::to_string(::getpid()), files);
        std::this_thread::sleep_for(std::chrono::seconds(60));
        const long afterKiB = statusField(pid, 0, "VmRSS");
        const long peakKiB = statusField(pid, 0, "VmHWM");
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
        state.SetIterationTime(static_cast<double>(seconds));
        state.counters["idle_cpu_percent"] = 100.0 * static_cast<double>(idleTicks) /
                                             static_cast<double>(::sysconf(_SC_CLK_TCK) * seconds);
        state.counters["main_thread_wakes_per_s"] = static_cast<double>(idleWakes) / static_cast<double>(seconds);
        state.counters["idle_rss_KiB"] = static_cast<double>(idleKiB);
        state.counters["burst_peak_KiB"] = static_cast<double>(peakKiB);
        state.counters["rss_a_minute_after_burst_KiB"] = static_cast<double>(afterKiB);
    }
    const std::string burst = "rm -rf '" + tree + "'/burst-* '" + place + "'";
    (void)std::system(burst.c_str());
}

BENCHMARK(BM_WatchResting)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    // A shorter idle span for a quick look, given ahead of the benchmark's own flags.
    if (argc > 1 && argv[1][0] != '-') {
        ::setenv("TARNWICK_BENCH_SECONDS", argv[1], 1);
        argv[1] = argv[0];
        ++argv;
        --argc;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
