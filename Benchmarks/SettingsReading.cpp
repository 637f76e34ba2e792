// Reading settings files of 16 MiB (SettingsFile::parse of the bytes, in the
// process) against `python3 -c 'import json; json.load(open(F))'` on the same
// files, as a whole process; and the memory each reading adds to the peak of
// a fresh process (GNU time's figure). Run by hand (see the README):
//
//   bench_SettingsReading
//
// Four shapes, each written once under TARNWICK_BENCH_DIR (default the
// temporary folder) and kept: a list of empty objects, ordinary skip rules,
// a flat list of numbers, and a list of folders. A file that the settings
// refuse (rules without an action, roots that are numbers) is still read
// whole before it is refused; the refusal is part of the time.

#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "BenchEnvironment.hpp"
#include "Settings/FileContents.hpp"
#include "Settings/SettingsFile.hpp"

extern char** environ;

namespace {

using namespace tarnwick;
using bench::benchDir;

constexpr std::size_t target = 16 * 1024 * 1024 - 4096;

// Writes `open`, then `item(i)` joined with commas until the file nears
// 16 MiB, then `close`; returns the path.
template <class Item>
std::string generated(const std::string& name, const std::string& open, Item item, const std::string& close) {
    const std::string path = benchDir() + "/tarnwick-settings-" + name + ".json";
    std::string text = open;
    for (long i = 0;; ++i) {
        std::string next = (i == 0 ? "" : ",") + item(i);
        if (text.size() + next.size() + close.size() > target) break;
        text += next;
    }
    text += close;
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

const std::string& emptyObjects() {
    static const std::string path = generated(
        "empty-objects", R"({"version": 7, "rules": [)", [](long) { return std::string("{}"); }, "]}");
    return path;
}

const std::string& ordinaryRules() {
    static const std::string path = generated(
        "rules", R"({"version": 7, "rules": [)",
        [](long i) { return R"({"action": "skip", "glob": "~/Projects/p)" + std::to_string(i) + R"(/build"})"; },
        "]}");
    return path;
}

const std::string& numbers() {
    static const std::string path = generated(
        "numbers", R"({"version": 7, "include": [)", [](long i) { return std::to_string(i * 7919 % 1000003); },
        "]}");
    return path;
}

const std::string& folders() {
    static const std::string path = generated(
        "folders", R"({"version": 7, "include": [)",
        [](long i) { return "\"/home/someone/Projects/p" + std::to_string(i) + "/src\""; }, "]}");
    return path;
}

constexpr int shapes = 4;

// Set for a fresh copy of this program that reads one file (or, empty,
// nothing) and ends: what the memory benchmarks measure.
constexpr const char* readVariable = "TARNWICK_BENCH_READ";

const std::string& fileOf(int shape) {
    switch (shape) {
        case 0: return emptyObjects();
        case 1: return ordinaryRules();
        case 2: return numbers();
        default: return folders();
    }
}

const char* shapeName(int shape) {
    static const char* const names[shapes] = {"empty objects", "rules", "numbers", "folders"};
    return names[shape];
}

// One reading of the file as the program makes it: its bytes, then the settings.
void readSettings(const std::string& path) {
    const auto bytes = FileContents::read(path);
    try {
        benchmark::DoNotOptimize(SettingsFile::parse(bytes));
    } catch (const std::exception& refused) {
        benchmark::DoNotOptimize(refused.what());
    }
}

void BM_SettingsFileParse(benchmark::State& state) {
    const std::string& path = fileOf(static_cast<int>(state.range(0)));
    state.SetLabel(shapeName(static_cast<int>(state.range(0))));
    for (auto _ : state) readSettings(path);
}
BENCHMARK(BM_SettingsFileParse)->DenseRange(0, shapes - 1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The processor time of the processes this one waited for, in ms.
double childrenCpuMs() {
    rusage usage{};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    return (static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
            static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3);
}

// The CPU column is this process's own time; the python process's is the
// counter cpu_ms, the figure to set beside the other's CPU column on a busy machine.
void BM_PythonJsonLoad(benchmark::State& state) {
    const std::string& path = fileOf(static_cast<int>(state.range(0)));
    state.SetLabel(shapeName(static_cast<int>(state.range(0))));
    const std::string command = "python3 -c 'import json; json.load(open(\"" + path + "\"))'";
    const double before = childrenCpuMs();
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) state.SkipWithError("python3 failed");
    }
    state.counters["cpu_ms"] = (childrenCpuMs() - before) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_PythonJsonLoad)->DenseRange(0, shapes - 1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The peak resident size in KiB of a command, run in a fresh process with
// one more environment variable. GNU time forks it from its own small
// process and reports it: a process started straight from this one would
// carry this one's peak as its own.
long peakKiB(const std::vector<std::string>& command, const std::string& variable) {
    char report[] = "/tmp/tarnwick-bench-peak-XXXXXX";
    const int fd = ::mkstemp(report);
    if (fd < 0) return -1;
    ::close(fd);
    std::vector<std::string> words{"/usr/bin/time", "-f", "%M", "-o", report};
    words.insert(words.end(), command.begin(), command.end());
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    std::vector<std::string> variables{variable};
    for (char** each = environ; *each; ++each) variables.emplace_back(*each);
    std::vector<char*> envp;
    for (auto& each : variables) envp.push_back(each.data());
    envp.push_back(nullptr);
    pid_t child = -1;
    long peak = -1;
    if (::posix_spawn(&child, argv[0], nullptr, nullptr, argv.data(), envp.data()) == 0) {
        int status = 0;
        if (::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0)
            std::ifstream(report) >> peak;
    }
    ::unlink(report);
    return peak;
}

// This program's own file, for a fresh copy of it.
std::string ownProgram() {
    char path[4096] = {};
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string();
}

void setMemoryCounters(benchmark::State& state, const std::string& path, long growthKiB) {
    const double fileKiB = static_cast<double>(FileContents::read(path).size()) / 1024;
    state.counters["file_KiB"] = fileKiB;
    state.counters["growth_KiB"] = static_cast<double>(growthKiB);
    state.counters["growth_per_file"] = static_cast<double>(growthKiB) / fileKiB;
}

// The peak memory of a reading in a fresh copy of this program, less the
// peak of a copy that reads nothing.
void BM_SettingsFileMemory(benchmark::State& state) {
    const std::string& path = fileOf(static_cast<int>(state.range(0)));
    state.SetLabel(shapeName(static_cast<int>(state.range(0))));
    long growth = -1;
    for (auto _ : state) {
        const long bare = peakKiB({ownProgram()}, std::string(readVariable) + "=");
        const long reading = peakKiB({ownProgram()}, std::string(readVariable) + "=" + path);
        growth = bare < 0 || reading < 0 ? -1 : reading - bare;
    }
    if (growth < 0) state.SkipWithError("the reading process failed");
    setMemoryCounters(state, path, growth);
}
BENCHMARK(BM_SettingsFileMemory)->DenseRange(0, shapes - 1)->Unit(benchmark::kMillisecond)->Iterations(1);

// The same for python3: its peak with the reading, less its peak without.
void BM_PythonJsonLoadMemory(benchmark::State& state) {
    const std::string& path = fileOf(static_cast<int>(state.range(0)));
    state.SetLabel(shapeName(static_cast<int>(state.range(0))));
    long growth = -1;
    for (auto _ : state) {
        const long bare = peakKiB({"python3", "-c", "import json"}, "PYTHONDONTWRITEBYTECODE=1");
        const long reading =
            peakKiB({"python3", "-c", "import json; json.load(open(\"" + path + "\"))"}, "PYTHONDONTWRITEBYTECODE=1");
        growth = bare < 0 || reading < 0 ? -1 : reading - bare;
    }
    if (growth < 0) state.SkipWithError("python3 failed");
    setMemoryCounters(state, path, growth);
}
BENCHMARK(BM_PythonJsonLoadMemory)->DenseRange(0, shapes - 1)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    if (const char* path = std::getenv(readVariable)) {
        if (*path) readSettings(path);
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
