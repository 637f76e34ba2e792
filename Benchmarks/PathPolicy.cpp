// The per-entry costs of the scanners: the first matching rule of a file and
// the walker's exclusion test for an entry, with the default rules and a
// policy built from them. Run by hand: bench_PathPolicy.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "Settings/PathPolicy.hpp"
#include "Settings/RuleSet.hpp"
#include "Settings/Settings.hpp"

namespace {

using namespace tarnwick;

const std::vector<std::string>& walkedPaths() {
    static const std::vector<std::string> paths = {
        "/home/pat/Documents/Reports/2024/q3-summary.pdf",
        "/home/pat/Projects/app/build/intermediates/classes/Main.class",
        "/home/pat/Library/Developer/Xcode/DerivedData/App-abc/Build/x.o",
        "/home/pat/Downloads/Tool.app/Contents/MacOS/Tool",
        "/home/pat/Pictures/holiday/IMG_0001.JPG",
        "/home/pat/.cache/thumbnails/large/abc.png",
    };
    return paths;
}

Settings withCompressRule() {
    Settings settings;
    SettingsRule videos(SettingsRule::Action::compress);
    videos.extensions = std::vector<std::string>{"mov", "mp4", "mkv"};
    videos.ratioThreshold = 0.9;
    // Inserting at begin() + 3 needs at least three default rules. The first three keep their
    // place ahead of the compress rule, and the rest move behind it.
    settings.rules.insert(settings.rules.begin() + 3, videos);
    return settings;
}

void BM_FirstMatchDefaultRules(benchmark::State& state) {
    const RuleSet rules(withCompressRule());
    std::size_t i = 0;
    for (auto _ : state) {
        // The index runs 0 to 5 and starts again at 0, so the reported time is a mean over six
        // differently shaped paths rather than the cost of one.
        const std::string& path = walkedPaths()[i++ % walkedPaths().size()];
        benchmark::DoNotOptimize(rules.firstMatch(path, 1 << 20, 0644));
    }
}
BENCHMARK(BM_FirstMatchDefaultRules);

void BM_ExcludedEntry(benchmark::State& state) {
    // The policy is built ahead of the loop, so only the test is timed. Each of the six paths lies
    // below the first root and none below the second.
    const PathPolicy policy({"/home/pat", "/Applications"}, 16384, RuleSet(withCompressRule()));
    std::size_t i = 0;
    for (auto _ : state) {
        const std::string& path = walkedPaths()[i++ % walkedPaths().size()];
        benchmark::DoNotOptimize(policy.isExcludedEntry(path));
    }
}
BENCHMARK(BM_ExcludedEntry);

void BM_ContainsNonAsciiRoot(benchmark::State& state) {
    // The root spells its accented letter as one code point (C3 A4), the path below as a plain "a"
    // plus a combining mark (CC 88). A byte comparison would part right after "/home/p", though
    // both name the same text. The "t" is no hex digit, so it ends the escape.
    const std::string root = "/home/p\xC3\xA4t";
    const std::string path = "/home/pa\xCC\x88t/Documents/Reports/2024/q3-summary.pdf";
    for (auto _ : state) benchmark::DoNotOptimize(PathPolicy::contains(root, path));
}
BENCHMARK(BM_ContainsNonAsciiRoot);

}  // namespace
