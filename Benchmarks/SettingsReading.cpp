// Reading settings files of 16 MiB (SettingsFile::parse of the bytes, in the
// process) against `python3 -c 'import json; json.load(open(F))'` on the same
// files, as a whole process. Run by hand (see the README):
//
//   bench_SettingsReading
//
// Three shapes, each written once under TARNWICK_BENCH_DIR (default the
// temporary folder) and kept: a list of empty objects, ordinary skip rules,
// and a flat list of numbers. A file that the settings refuse (unknown keys,
// rules without an action) is still read whole before it is refused; the
// refusal is part of the time.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "BenchEnvironment.hpp"
#include "Settings/FileContents.hpp"
#include "Settings/SettingsFile.hpp"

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

const std::string& fileOf(int shape) {
    switch (shape) {
        case 0: return emptyObjects();
        case 1: return ordinaryRules();
        default: return numbers();
    }
}

const char* shapeName(int shape) { return shape == 0 ? "empty objects" : shape == 1 ? "rules" : "numbers"; }

void BM_SettingsFileParse(benchmark::State& state) {
    const std::string& path = fileOf(static_cast<int>(state.range(0)));
    state.SetLabel(shapeName(static_cast<int>(state.range(0))));
    for (auto _ : state) {
        const auto bytes = FileContents::read(path);
        try {
            benchmark::DoNotOptimize(SettingsFile::parse(bytes));
        } catch (const std::exception& refused) {
            benchmark::DoNotOptimize(refused.what());
        }
    }
}
BENCHMARK(BM_SettingsFileParse)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_PythonJsonLoad(benchmark::State& state) {
    const std::string& path = fileOf(static_cast<int>(state.range(0)));
    state.SetLabel(shapeName(static_cast<int>(state.range(0))));
    const std::string command = "python3 -c 'import json; json.load(open(\"" + path + "\"))'";
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) state.SkipWithError("python3 failed");
    }
}
BENCHMARK(BM_PythonJsonLoad)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
