// How the programs rest: the CPU they use while nothing changes in a watched
// tree and how often their threads wake. `tarnwick watch` also gives its
// resident memory when idle and a minute after a burst of new files; the
// desktop application runs on a private Xvfb desktop with a tray host, its
// icon in the tray and its panel closed. Run by hand (see the README):
//
//   bench_Resting [SECONDS] [benchmark flags]
//
// The tree holds TARNWICK_BENCH_FILES small files (default 100000), 1,000 to
// a folder, built once under TARNWICK_BENCH_DIR (default the temporary
// folder) and kept; the idle span is SECONDS, else TARNWICK_BENCH_SECONDS
// (default 300).
// TARNWICK_BENCH_APP names another build of the application to measure (a
// build before a change), else the one built beside this benchmark.
// The burst is as many files again, written into a new folder of the tree.

#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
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

// The wake-ups (voluntary and involuntary context switches) of each of the
// process's threads now, summed by thread name; the main thread apart, since
// a thread nobody named carries the program's name as it does.
std::map<std::string, long> threadWakes(pid_t pid) {
    std::map<std::string, long> wakes;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        const pid_t thread = static_cast<pid_t>(std::strtol(task.path().filename().c_str(), nullptr, 10));
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (thread == pid) name = "main";
        const long switches = statusField(pid, thread, "voluntary_ctxt_switches") +
                              statusField(pid, thread, "nonvoluntary_ctxt_switches");
        if (!name.empty() && switches >= 0) wakes[name] += switches;
    }
    return wakes;
}

// A support folder and home for one run, whose dry-run settings watch `tree`.
struct RestingPlace {
    std::string folder;
    std::string support;

    explicit RestingPlace(const std::string& tree)
        : folder(benchDir() + "/tarnwick-resting-run-" + std::to_string(::getpid())), support(folder + "/support") {
        ::mkdir(folder.c_str(), 0700);
        ::mkdir(support.c_str(), 0700);
        // Dry run: the files are estimated, never changed, so the tree is kept for the next run.
        writeText(support + "/settings.json", R"({"version": 7, "include": [")" + tree +
                                                  R"("], "dryRun": true, "idleMinutes": 0, "pauseOnBattery": false,
        "pauseWhenHot": false, "welcomeShown": true, "dedupMode": "off"})");
    }
    RestingPlace(const RestingPlace&) = delete;
    RestingPlace& operator=(const RestingPlace&) = delete;
    ~RestingPlace() { std::filesystem::remove_all(folder); }

    // In a child process: the environment the program runs in.
    void enter() const {
        ::setenv("TARNWICK_SUPPORT_DIR", support.c_str(), 1);
        ::setenv("HOME", folder.c_str(), 1);
    }
};

// What a process did at rest over `seconds`: the CPU time of all its
// threads, in percent of a core, and each thread's wake-ups a second (a
// thread that ended meanwhile is missing; one that started counts from 0).
void measureRest(benchmark::State& state, pid_t pid, long seconds) {
    const long ticks = cpuTicks(pid);
    const std::map<std::string, long> before = threadWakes(pid);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const long idleTicks = cpuTicks(pid) - ticks;
    state.counters["idle_cpu_percent"] = 100.0 * static_cast<double>(idleTicks) /
                                         static_cast<double>(::sysconf(_SC_CLK_TCK) * seconds);
    for (const auto& [name, wakes] : threadWakes(pid)) {
        const auto earlier = before.find(name);
        const long idleWakes = wakes - (earlier == before.end() ? 0 : earlier->second);
        std::string key = "wakes_per_s_" + name;
        std::replace(key.begin(), key.end(), ' ', '_');
        state.counters[key] = static_cast<double>(idleWakes) / static_cast<double>(seconds);
    }
    state.counters["idle_rss_KiB"] = static_cast<double>(statusField(pid, 0, "VmRSS"));
}

// At rest once the first pass over the tree is done, as the log says, and
// ten seconds later.
void awaitFirstPass(const std::string& log) {
    while (!logHas(log, "scan finished")) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::this_thread::sleep_for(std::chrono::seconds(10));
}

void BM_WatchResting(benchmark::State& state) {
    const long files = envNumber("TARNWICK_BENCH_FILES", 100000);
    const long seconds = envNumber("TARNWICK_BENCH_SECONDS", 300);
    const std::string tree = fileTree(files);
    const RestingPlace place(tree);
    const std::string log = place.folder + "/watch.log";
    for (auto _ : state) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            place.enter();
            std::freopen(log.c_str(), "w", stdout);
            ::execl(TARNWICK_TOOL, TARNWICK_TOOL, "watch", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        awaitFirstPass(log);
        measureRest(state, pid, seconds);
        // A burst as big as the tree, then a minute for the engine to settle.
        writeFiles(tree + "/burst-" + std::to_string(::getpid()), files);
        std::this_thread::sleep_for(std::chrono::seconds(60));
        const long afterKiB = statusField(pid, 0, "VmRSS");
        const long peakKiB = statusField(pid, 0, "VmHWM");
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
        state.SetIterationTime(static_cast<double>(seconds));
        state.counters["burst_peak_KiB"] = static_cast<double>(peakKiB);
        state.counters["rss_a_minute_after_burst_KiB"] = static_cast<double>(afterKiB);
    }
    std::filesystem::remove_all(tree + "/burst-" + std::to_string(::getpid()));
}

// The desktop application beside a tray, its panel closed.
void BM_AppResting(benchmark::State& state) {
    const long seconds = envNumber("TARNWICK_BENCH_SECONDS", 300);
    const RestingPlace place(fileTree(envNumber("TARNWICK_BENCH_FILES", 100000)));
    const std::string pidFile = place.folder + "/app.pid";
    const char* other = std::getenv("TARNWICK_BENCH_APP");
    const std::string app = other && *other ? other : TARNWICK_APP;
    for (auto _ : state) {
        const pid_t session = ::fork();
        if (session == 0) {
            place.enter();
            ::setenv("XDG_CONFIG_HOME", (place.folder + "/config").c_str(), 1);
            ::execl("/bin/bash", "bash", TARNWICK_APP_DESKTOP, place.folder.c_str(), app.c_str(),
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // The script writes the pid once the icon is in the tray, or ends.
        while (::access(pidFile.c_str(), F_OK) != 0 && ::waitpid(session, nullptr, WNOHANG) == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        std::ifstream in(pidFile);
        pid_t pid = 0;
        if (!(in >> pid)) {
            ::kill(session, SIGTERM);
            ::waitpid(session, nullptr, 0);
            state.SkipWithError("the application did not come up with its icon in the tray");
            break;
        }
        awaitFirstPass(place.support + "/tarnwick.log");
        measureRest(state, pid, seconds);
        ::kill(session, SIGTERM);
        ::waitpid(session, nullptr, 0);
        state.SetIterationTime(static_cast<double>(seconds));
    }
}

BENCHMARK(BM_WatchResting)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_AppResting)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);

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
