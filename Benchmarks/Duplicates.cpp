// The duplicate check over the generated 20,000-file data set, timed as whole
// processes: `tarnwick duplicates --check` (the first check with its walk, then
// a second one with sizes and dates unchanged), with cold caches (every cache
// dropped before each timed run) or warm ones (every file of the tree read
// just before). The tree lives on the volume named by TARNWICK_TEST_XFS (else
// TARNWICK_TEST_BTRFS) and is generated there once. TARNWICK_BENCH_DEDUP_MIN
// sets the smallest file size compared (bytes, default 1);
// TARNWICK_BENCH_DEDUP_TOOL runs another build's tarnwick instead, to compare
// builds on the same tree; TARNWICK_BENCH_DEDUP_SET passes options to the
// generator (such as "--files 1600 --bytes 605MiB"), for a tree of its own.
// Side by side, under the same cache, the floor any duplicate finder pays: one
// coreutils read of every file the check compares (`find | xargs cat`).
// Run as root (dropping the caches needs it) with a build without sanitizers.
//
// A second case times the check after a folder of 5,000 duplicate pairs was
// renamed (`mv backup backup-old`) against the first check of the same tree,
// with warm caches; it needs no root.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Timed {
    double wall = 0;
    double cpu = 0;
    double inputs = 0;  // blocks of 512 bytes read from the file systems' devices
    double peakKiB = 0;  // the largest resident set of the process
    int status = -1;
    std::string out;
};

// Runs a program to its end with its output in a file, and its working folder
// and extra environment as given; times the whole process.
Timed runTimed(const std::vector<std::string>& args, const std::string& folder,
               const std::vector<std::string>& extraEnv, const std::string& outFile) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    for (const auto& e : extraEnv) env.push_back(e);
    std::vector<char*> argv, envp;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);

    Timed result;
    pid_t pid = 0;
    const auto start = std::chrono::steady_clock::now();
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return result;
    }
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    result.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    posix_spawn_file_actions_destroy(&actions);
    result.cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                 static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    result.inputs = static_cast<double>(usage.ru_inblock);
    result.peakKiB = static_cast<double>(usage.ru_maxrss);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::ifstream in(outFile);
    std::stringstream text;
    text << in.rdbuf();
    result.out = text.str();
    return result;
}

bool shell(const std::string& command) { return std::system(command.c_str()) == 0; }

struct DataSet {
    std::string base;  // holds the tree, its manifest and the scratch folders
    std::string tree;
    std::int64_t minBytes = 1;
    std::string problem;
};

const DataSet& dataSet() {
    static const DataSet set = [] {
        DataSet s;
        const char* xfs = std::getenv("TARNWICK_TEST_XFS");
        const char* btrfs = std::getenv("TARNWICK_TEST_BTRFS");
        const char* volume = xfs && *xfs ? xfs : btrfs;
        if (!volume || !*volume) {
            s.problem = "set TARNWICK_TEST_XFS or TARNWICK_TEST_BTRFS to a folder on a test volume";
            return s;
        }
        if (::geteuid() != 0) {
            s.problem = "run as root: the cold runs drop the kernel's caches";
            return s;
        }
        if (const char* min = std::getenv("TARNWICK_BENCH_DEDUP_MIN"); min && *min) s.minBytes = std::atoll(min);
        if (s.minBytes < 1) {
            s.problem = "TARNWICK_BENCH_DEDUP_MIN must be a size in bytes of 1 or more";
            return s;
        }
        // Each set of generator options has a tree of its own, named after them.
        const char* options = std::getenv("TARNWICK_BENCH_DEDUP_SET");
        std::string suffix;
        for (const char* c = options ? options : ""; *c; ++c)
            if (std::isalnum(static_cast<unsigned char>(*c))) suffix += *c;
        if (options && std::string(options).find_first_of("'\\") != std::string::npos) {
            s.problem = "TARNWICK_BENCH_DEDUP_SET holds a quote";
            return s;
        }
        s.base = std::string(volume) + "/bench-dedup" + (suffix.empty() ? "" : "-" + suffix);
        s.tree = s.base + "/set";
        if (!fs::exists(s.base + "/manifest.json")) {
            fs::remove_all(s.base);
            fs::create_directories(s.base);
            if (!shell(std::string("python3 '") + TARNWICK_DEDUP_GENERATOR + "' '" + s.tree + "' " +
                       (options ? options : "") + " > /dev/null")) {
                s.problem = "the data set generator failed";
                return s;
            }
        }
        shell("sync");
        return s;
    }();
    return set;
}

enum class Cache { cold = 0, warm = 1 };

// Cold: written data on the disk, then page, folder and inode caches dropped.
// Warm: every file of the tree read just before the run, since a run that
// reads with the no-cache hint leaves the cache colder behind it.
bool prepare(Cache cache, const DataSet& set) {
    if (cache == Cache::cold) return shell("sync && echo 3 > /proc/sys/vm/drop_caches");
    return shell("find '" + set.tree + "' -type f -print0 | xargs -0 cat > /dev/null");
}

// The groups each program reports, so a faster run that found less shows.
std::int64_t tarnwickGroups(const std::string& out) {
    // "N groups, M copies" or "1 group, 1 copy".
    const auto digitsBefore = [&out](std::size_t end) {
        std::size_t start = end;
        while (start > 0 && std::isdigit(static_cast<unsigned char>(out[start - 1]))) --start;
        return start;
    };
    for (std::size_t at = out.find(" group"); at != std::string::npos; at = out.find(" group", at + 1)) {
        const std::size_t start = digitsBefore(at);
        std::size_t after = at + 6;
        if (after < out.size() && out[after] == 's') ++after;
        if (start == at || out.compare(after, 2, ", ") != 0) continue;
        std::size_t copies = after + 2;
        while (copies < out.size() && std::isdigit(static_cast<unsigned char>(out[copies]))) ++copies;
        if (copies == after + 2 || out.compare(copies, 4, " cop") != 0) continue;
        return std::stoll(out.substr(start, at - start));
    }
    return out.find("No duplicate files.") != std::string::npos ? 0 : -1;
}

void setCounters(benchmark::State& state, const std::string& prefix, const Timed& run) {
    state.counters[prefix.empty() ? "seconds" : prefix + "Seconds"] = run.wall;
    state.counters[prefix + (prefix.empty() ? "cpuSeconds" : "CpuSeconds")] = run.cpu;
    state.counters[prefix + (prefix.empty() ? "inputs" : "Inputs")] = run.inputs;
    state.counters[prefix + (prefix.empty() ? "peakKiB" : "PeakKiB")] = run.peakKiB;
}

// Every file the check compares (of the smallest size or more) read once.
Timed readReference(const DataSet& set, const std::string& work) {
    const std::string command = "find '" + set.tree + "' -type f -size +" + std::to_string(set.minBytes - 1) +
                                "c -print0 | xargs -0 cat > /dev/null";
    return runTimed({"/bin/sh", "-c", command}, work, {}, work + "/reference.txt");
}

std::string toolPath() {
    const char* tool = std::getenv("TARNWICK_BENCH_DEDUP_TOOL");
    return tool && *tool ? tool : TARNWICK_TOOL;
}

// The reference read, the first check (walk and comparison, fresh support
// folder) and then a second check over the unchanged tree, each after the
// same preparation of the caches; the iteration time is the first check.
void BM_TarnwickCheck(benchmark::State& state) {
    const DataSet& set = dataSet();
    if (!set.problem.empty()) {
        state.SkipWithError(set.problem.c_str());
        return;
    }
    const auto cache = static_cast<Cache>(state.range(0));
    const std::string work = set.base + "/tarnwick";
    for (auto _ : state) {
        fs::remove_all(work);
        fs::create_directories(work + "/home");
        fs::create_directories(work + "/support");
        {
            char minMiB[64];
            std::snprintf(minMiB, sizeof minMiB, "%.17g", static_cast<double>(set.minBytes) / 1048576.0);
            std::ofstream(work + "/support/settings.json")
                << R"({"version": 2, "include": [")" << set.tree << R"("], "dedupMinSizeMiB": )" << minMiB
                << R"(, "dedupMinAgeDays": 0, "rules": []})";
        }
        const std::vector<std::string> env{"HOME=" + work + "/home", "TARNWICK_SUPPORT_DIR=" + work + "/support",
                                           "TZ=UTC"};
        const std::vector<std::string> args{toolPath(), "duplicates", "--check"};
        if (!prepare(cache, set)) {
            state.SkipWithError("preparing the cache failed");
            return;
        }
        const Timed reference = readReference(set, work);
        if (!prepare(cache, set)) {
            state.SkipWithError("preparing the cache failed");
            return;
        }
        const Timed first = runTimed(args, work, env, work + "/first.txt");
        if (!prepare(cache, set)) {
            state.SkipWithError("preparing the cache failed");
            return;
        }
        const Timed second = runTimed(args, work, env, work + "/second.txt");
        if (reference.status != 0) {
            state.SkipWithError("the reference read failed");
            return;
        }
        if (first.status != 0 || second.status != 0) {
            state.SkipWithError("tarnwick duplicates --check failed");
            return;
        }
        state.SetIterationTime(first.wall);
        setCounters(state, "reference", reference);
        setCounters(state, "first", first);
        setCounters(state, "second", second);
        state.counters["secondToFirst"] = second.wall / first.wall;
        state.counters["firstToReference"] = first.wall / reference.wall;
        state.counters["secondToReference"] = second.wall / reference.wall;
        state.counters["groups"] = static_cast<double>(tarnwickGroups(first.out));
        state.counters["groupsSecond"] = static_cast<double>(tarnwickGroups(second.out));
    }
}
BENCHMARK(BM_TarnwickCheck)->ArgName("warm")->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// 5,000 pairs of files, each pair of its own content and size (16 KiB and
// up), in one folder "backup" of a tree kept on the test volume.
struct RenameTree {
    std::string base;  // holds the tree and the scratch folders
    std::string tree;
    std::string problem;
};

constexpr int renamedPairs = 5000;

const RenameTree& renameTree() {
    static const RenameTree set = [] {
        RenameTree r;
        const char* xfs = std::getenv("TARNWICK_TEST_XFS");
        const char* btrfs = std::getenv("TARNWICK_TEST_BTRFS");
        const char* volume = xfs && *xfs ? xfs : btrfs;
        if (!volume || !*volume) {
            r.problem = "set TARNWICK_TEST_XFS or TARNWICK_TEST_BTRFS to a folder on a test volume";
            return r;
        }
        r.base = std::string(volume) + "/bench-dedup-rename";
        r.tree = r.base + "/tree";
        const std::string done = r.base + "/complete";
        if (!fs::exists(done)) {
            fs::remove_all(r.base);
            fs::create_directories(r.tree + "/backup");
            std::vector<char> bytes;
            for (int i = 0; i < renamedPairs; ++i) {
                bytes.assign(static_cast<std::size_t>(16384 + i), 0);
                std::uint64_t state = 0x9e3779b97f4a7c15ULL * static_cast<std::uint64_t>(i + 1);
                for (auto& b : bytes) {
                    state ^= state << 13;
                    state ^= state >> 7;
                    state ^= state << 17;
                    b = static_cast<char>(state);
                }
                for (const char* side : {"-a", "-b"}) {
                    std::ofstream out(r.tree + "/backup/pair-" + std::to_string(i) + side, std::ios::binary);
                    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
                }
            }
            std::ofstream(done) << "5000 pairs\n";
        }
        // An earlier run stopped between the renames: the folder's own name again.
        if (fs::exists(r.tree + "/backup-old")) fs::rename(r.tree + "/backup-old", r.tree + "/backup");
        shell("sync");
        return r;
    }();
    return set;
}

// First check of the tree (walk and comparison, fresh support folder), then
// `mv backup backup-old` and the next check; the iteration time is the check
// after the rename, its counter renamedToFirst the ratio of the two.
void BM_TarnwickCheckAfterFolderRename(benchmark::State& state) {
    const RenameTree& set = renameTree();
    if (!set.problem.empty()) {
        state.SkipWithError(set.problem.c_str());
        return;
    }
    const std::string work = set.base + "/tarnwick";
    for (auto _ : state) {
        fs::remove_all(work);
        fs::create_directories(work + "/home");
        fs::create_directories(work + "/support");
        std::ofstream(work + "/support/settings.json")
            << R"({"version": 2, "include": [")" << set.tree
            << R"("], "dedupMinSizeMiB": 0.015625, "dedupMinAgeDays": 0, "rules": []})";
        const std::vector<std::string> env{"HOME=" + work + "/home", "TARNWICK_SUPPORT_DIR=" + work + "/support",
                                           "TZ=UTC"};
        const std::vector<std::string> args{toolPath(), "duplicates", "--check"};
        const Timed first = runTimed(args, work, env, work + "/first.txt");
        fs::rename(set.tree + "/backup", set.tree + "/backup-old");
        const Timed renamed = runTimed(args, work, env, work + "/renamed.txt");
        fs::rename(set.tree + "/backup-old", set.tree + "/backup");
        if (first.status != 0 || renamed.status != 0) {
            state.SkipWithError("tarnwick duplicates --check failed");
            return;
        }
        state.SetIterationTime(renamed.wall);
        setCounters(state, "first", first);
        setCounters(state, "renamed", renamed);
        state.counters["renamedToFirst"] = renamed.wall / first.wall;
        state.counters["groups"] = static_cast<double>(tarnwickGroups(first.out));
        state.counters["groupsRenamed"] = static_cast<double>(tarnwickGroups(renamed.out));
    }
}
BENCHMARK(BM_TarnwickCheckAfterFolderRename)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
