// Glob matching speed: ordinary rules against walk-like paths, and hostile
// patterns whose cost must grow with the product of the lengths, not
// exponentially. Run by hand: bench_Glob.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "Foundation/Glob.hpp"

namespace {

using tarnwick::Glob;

std::string repeat(const std::string& piece, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += piece;
    return out;
}

void BM_CompilePath(benchmark::State& state) {
    const std::string path = "/Users/pat/Library/Developer/Xcode/DerivedData/App-abc/Build/Intermediates.noindex/x.o";
    for (auto _ : state) benchmark::DoNotOptimize(Glob::Path(path));
}
BENCHMARK(BM_CompilePath);

// One walked path against a typical set of rule, exclusion and cleanup globs.
void BM_TypicalRuleSet(benchmark::State& state) {
    const std::vector<Glob> globs = {
        Glob("*.log"),          Glob("**/node_modules"), Glob("/Users/*/Library/Caches/**"),
        Glob("*.[jJ][pP][gG]"), Glob("**/.git/**"),      Glob("/Applications/*.app/Contents/**/*.dylib"),
        Glob("[!.]*.tmp"),      Glob("**/DerivedData"),
    };
    const Glob::Path path("/Users/pat/Library/Developer/Xcode/DerivedData/App-abc/Build/Intermediates.noindex/x.o");
    for (auto _ : state) {
        int hits = 0;
        for (const Glob& glob : globs) hits += glob.matches(path) ? 1 : 0;
        benchmark::DoNotOptimize(hits);
    }
}
BENCHMARK(BM_TypicalRuleSet);

// n stars each before a letter, against a part of 4n letters that just fails.
void BM_HostileStars(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const Glob glob(repeat("*a", n) + "*b");
    const Glob::Path path("/" + repeat("a", 4 * n));
    for (auto _ : state) benchmark::DoNotOptimize(glob.matches(path));
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_HostileStars)->RangeMultiplier(4)->Range(16, 4096)->Complexity();

// n double stars each before "a", against 2n parts "a" that just fail.
void BM_HostileDoubleStars(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const Glob glob(repeat("/**/a", n) + "/b");
    const Glob::Path path(repeat("/a", 2 * n) + "/c");
    for (auto _ : state) benchmark::DoNotOptimize(glob.matches(path));
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_HostileDoubleStars)->RangeMultiplier(4)->Range(4, 1024)->Complexity();

// A star, n unclosed brackets and a letter, against a part of n brackets.
void BM_HostileUnclosedBrackets(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const Glob glob("*" + repeat("[", n) + "x");
    const Glob::Path path("/" + repeat("[", n) + "y");
    for (auto _ : state) benchmark::DoNotOptimize(glob.matches(path));
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_HostileUnclosedBrackets)->RangeMultiplier(4)->Range(16, 4096)->Complexity();

}  // namespace
