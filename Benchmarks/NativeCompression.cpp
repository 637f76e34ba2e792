// Tarnwick's guarded compression (clone, compress, verify, finish) of a tree
// against `btrfs filesystem defragment -r -czstd` of a copy of the same tree,
// on the btrfs volume named by TARNWICK_TEST_BTRFS. Counters: both wall times,
// their ratio, compsize's disk usage of both trees, and Tarnwick's time split
// at the steps of a compression. Run as root (compsize reads the extent
// trees) with a build without sanitizers.
//
// A second case compresses a whole generated tree (many small text files, a
// few records and large logs), or a copy of the folder TARNWICK_BENCH_TREE
// names, on a loop volume of its own, in a child process,
// beside `btrfs filesystem defragment -czstd` of the same files of an identical
// copy (those of at least the default minimum size, not executable) + `sync`,
// with the page cache dropped before each, and reports the wall, user and
// system time and the disk usage of both, as medians of a few runs. A third
// case runs the engine's own batch over the same tree, as `tarnwick watch`
// takes it up: the walk, the decision for each file, the compression and
// the store's records. The ...AsUser cases run both sides as an ordinary
// user (TARNWICK_BENCH_USER, default nobody) who owns both copies: without
// the right to read btrfs's extent items, the saving Tarnwick tells is its
// estimate of the whole file.
#include <benchmark/benchmark.h>
#include <grp.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <array>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <unistd.h>
#include <vector>

#include "BenchEnvironment.hpp"
#include "Engine/Engine.hpp"
#include "Foundation/Clock.hpp"
#include "Foundation/FileOperations.hpp"
#include "Foundation/Journal.hpp"
#include "Foundation/OperationStep.hpp"
#include "Foundation/PlatformPorts.hpp"
#include "Settings/Eligibility.hpp"
#include "Settings/Settings.hpp"
#include "Store/StateStore.hpp"

using namespace tarnwick;

namespace {

constexpr int fileCount = 256;

// Text-like, record-like and random files from 64 KiB to 4 MiB, 256 in all.
void writeTree(const std::string& dir) {
    std::mt19937_64 random(42);
    std::filesystem::create_directories(dir);
    for (int i = 0; i < fileCount; ++i) {
        const std::size_t size = std::size_t{65536} << (i % 7);
        std::string bytes(size, '\0');
        switch (i % 4) {
            case 0:
            case 1:
                for (std::size_t k = 0; k < size;) {
                    const std::string line = "entry " + std::to_string(random() % 5000) + " of the log, status ok\n";
                    for (char c : line) {
                        if (k == size) break;
                        bytes[k++] = c;
                    }
                }
                break;
            case 2:
                for (std::size_t k = 0; k < size; ++k) bytes[k] = static_cast<char>((k % 256) < 200 ? k % 17 : random());
                break;
            default:
                for (auto& c : bytes) c = static_cast<char>(random());
                break;
        }
        std::ofstream(dir + "/file-" + std::to_string(i)).write(bytes.data(), static_cast<std::streamsize>(size));
    }
    ::sync();
}

std::string run(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return out;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    ::pclose(pipe);
    return out;
}

// compsize -b: the TOTAL row's disk usage in bytes.
double diskBytes(const std::string& dir) {
    std::istringstream out(run("compsize -b '" + dir + "' 2>/dev/null"));
    std::string line;
    while (std::getline(out, line)) {
        std::istringstream fields(line);
        std::string type, percent;
        double disk = 0;
        if (fields >> type >> percent >> disk && type == "TOTAL") return disk;
    }
    return 0;
}

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Splits each compression at the steps the hook reports: the look at the
// file, the clone and the journal entry with their flushes (up to
// afterSnapshot); the comparison with the clone, the rewrite and its flush
// (up to afterFullSync); the dates (afterTimes); the verification read
// (afterVerify); the finish. Files passed by never reach a step.
struct StepClock {
    std::array<double, 5> seconds{};
    double skippedSeconds = 0;
    std::chrono::steady_clock::time_point last;
    std::size_t next = 0;

    void begin() {
        last = std::chrono::steady_clock::now();
        next = 0;
    }
    void lap(std::size_t slot) {
        const auto now = std::chrono::steady_clock::now();
        seconds[slot] += std::chrono::duration<double>(now - last).count();
        last = now;
        next = slot + 1;
    }
    void reached(OperationStep step) {
        switch (step) {
            case OperationStep::afterSnapshot: lap(0); break;
            case OperationStep::afterFullSync: lap(1); break;
            case OperationStep::afterTimes: lap(2); break;
            case OperationStep::afterVerify: lap(3); break;
            default: break;
        }
    }
    void end() {
        if (next == 0) {
            skippedSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - last).count();
        } else {
            lap(4);
        }
    }
};

void BM_GuardedCompressionAgainstDefragment(benchmark::State& state) {
    const char* volume = std::getenv("TARNWICK_TEST_BTRFS");
    if (!volume || !*volume) {
        state.SkipWithError("set TARNWICK_TEST_BTRFS to a folder on a btrfs volume");
        return;
    }
    const std::string base = std::string(volume) + "/bench-native-" + std::to_string(::getpid());
    for (auto _ : state) {
        state.PauseTiming();
        std::filesystem::remove_all(base);
        const std::string ours = base + "/tarnwick", theirs = base + "/defragment";
        writeTree(ours);
        writeTree(theirs);
        auto journal = std::make_shared<Journal>(base + "/journal");
        CompressOptions options;
        options.headroomMargin = 64 << 20;
        state.ResumeTiming();

        const auto start = std::chrono::steady_clock::now();
        int compressed = 0;
        StepClock steps;
        FileOperations timed(journal, [&steps](OperationStep step) { steps.reached(step); });
        for (int i = 0; i < fileCount; ++i) {
            steps.begin();
            const auto outcome = timed.compress(ours + "/file-" + std::to_string(i), options);
            steps.end();
            compressed += outcome.kind() == OperationOutcome::Kind::compressed ? 1 : 0;
        }
        const auto middle = std::chrono::steady_clock::now();
        run("btrfs filesystem defragment -r -czstd '" + theirs + "' && sync");
        const auto end = std::chrono::steady_clock::now();

        state.PauseTiming();
        const double tarnwickSeconds = seconds(middle - start), defragmentSeconds = seconds(end - middle);
        state.counters["filesCompressed"] = compressed;
        state.counters["tarnwickSeconds"] = tarnwickSeconds;
        state.counters["defragmentSeconds"] = defragmentSeconds;
        state.counters["timeRatio"] = tarnwickSeconds / defragmentSeconds;
        // Where the guarded time goes, summed over the compressed files.
        state.counters["s1_lookCloneJournal"] = steps.seconds[0];
        state.counters["s2_compareCompressFlush"] = steps.seconds[1];
        state.counters["s3_dates"] = steps.seconds[2];
        state.counters["s4_verify"] = steps.seconds[3];
        state.counters["s5_finish"] = steps.seconds[4];
        state.counters["skippedFilesSeconds"] = steps.skippedSeconds;
        state.counters["tarnwickDiskMiB"] = diskBytes(ours) / (1 << 20);
        state.counters["defragmentDiskMiB"] = diskBytes(theirs) / (1 << 20);
        std::filesystem::remove_all(base);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_GuardedCompressionAgainstDefragment)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// ---- A whole tree, side by side, as whole processes ----

using tarnwick::bench::benchDir;
using tarnwick::bench::envNumber;

// Words of a made-up language, so that text compresses as prose and code do.
std::vector<std::string> vocabulary(std::mt19937_64& random) {
    static const char* syllables[] = {"ka", "to", "ri", "sen", "mo", "la", "vi", "dar", "ne", "pu",
                                      "tis", "ol", "ga", "re", "fu", "xen", "bo", "ly", "cha", "im"};
    std::vector<std::string> words;
    for (int i = 0; i < 4000; ++i) {
        std::string word;
        for (std::uint64_t n = 1 + random() % 4; n > 0; --n) word += syllables[random() % 20];
        words.push_back(word);
    }
    return words;
}

// Text of about `size` bytes in one of four shapes: documentation prose, a C
// header, Python source, or log lines; Zipf-like word choice.
std::string textOf(std::size_t size, int shape, const std::vector<std::string>& words, std::mt19937_64& random) {
    const auto word = [&] {
        const double u = std::uniform_real_distribution<double>(0, 1)(random);
        return words[static_cast<std::size_t>(std::pow(u, 3.0) * static_cast<double>(words.size() - 1))];
    };
    std::string text;
    text.reserve(size + 256);
    for (std::uint64_t line = 0; text.size() < size; ++line) {
        switch (shape) {
            case 0:
                for (std::uint64_t n = 6 + random() % 12; n > 0; --n) text += word() + (n == 1 ? ".\n" : " ");
                break;
            case 1:
                text += "static inline int " + word() + "_" + word() + "(struct " + word() + " *p, unsigned " +
                        word() + ") { return p->" + word() + " + " + std::to_string(random() % 256) + "; }\n";
                break;
            case 2:
                text += "    def " + word() + "(self, " + word() + "=None):\n        return self._" + word() + "." +
                        word() + "(" + std::to_string(random() % 100) + ")\n";
                break;
            default:
                text += "2026-12-" + std::to_string(10 + line / 86400 % 20) + "T" + std::to_string(line / 3600 % 24) +
                        ":" + std::to_string(line / 60 % 60) + ":" + std::to_string(line % 60) + " host" +
                        std::to_string(random() % 8) + " " + word() + "[" + std::to_string(1000 + random() % 9000) +
                        "]: " + word() + " " + word() + " status=" + std::to_string(random() % 600) + " took " +
                        std::to_string(random() % 5000) + "ms\n";
                break;
        }
    }
    text.resize(size);
    return text;
}

// CSV or JSON records of about `size` bytes.
std::string recordsOf(std::size_t size, bool json, const std::vector<std::string>& words, std::mt19937_64& random) {
    std::string text = json ? "[\n" : "id,name,city,amount,when\n";
    for (std::uint64_t id = 0; text.size() < size; ++id) {
        const std::string name = words[random() % words.size()], city = words[random() % 200];
        const std::string amount = std::to_string(random() % 100000) + "." + std::to_string(random() % 100);
        const std::string when = "2026-" + std::to_string(1 + random() % 12) + "-" + std::to_string(1 + random() % 28);
        text += json ? "  {\"id\": " + std::to_string(id) + ", \"name\": \"" + name + "\", \"city\": \"" + city +
                           "\", \"amount\": " + amount + ", \"when\": \"" + when + "\"},\n"
                     : std::to_string(id) + "," + name + "," + city + "," + amount + "," + when + "\n";
    }
    text.resize(size);
    return text;
}

void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The tree: TARNWICK_BENCH_FILES small text files (default 8,000; 100 B to
// 256 KiB, most a few KiB, 100 to a folder), 24 CSV and JSON files of 1 to
// 8 MiB and TARNWICK_BENCH_LOG_MIB MiB of logs in two files (default 192).
void writeHome(const std::string& root) {
    std::mt19937_64 random(7);
    const auto words = vocabulary(random);
    const long files = envNumber("TARNWICK_BENCH_FILES", 8000);
    for (long i = 0; i < files; ++i) {
        const std::string folder = root + "/docs/d" + std::to_string(i / 1000) + "/s" + std::to_string(i / 100);
        if (i % 100 == 0) std::filesystem::create_directories(folder);
        const double u = std::uniform_real_distribution<double>(0, 1)(random);
        const auto size = static_cast<std::size_t>(100.0 * std::pow(2621.44, u * u));
        const int shape = static_cast<int>(i % 4);
        static const char* endings[] = {".txt", ".h", ".py", ".log"};
        writeFile(folder + "/f" + std::to_string(i) + endings[shape], textOf(size, shape, words, random));
    }
    std::filesystem::create_directories(root + "/data");
    for (int i = 0; i < 24; ++i) {
        const std::size_t size = std::size_t{1} << (20 + i % 4);
        writeFile(root + "/data/table-" + std::to_string(i) + (i % 2 ? ".json" : ".csv"),
                  recordsOf(size, i % 2 == 1, words, random));
    }
    std::filesystem::create_directories(root + "/logs");
    const auto logBytes = static_cast<std::size_t>(envNumber("TARNWICK_BENCH_LOG_MIB", 192)) << 20;
    writeFile(root + "/logs/server.log", textOf(logBytes / 3, 3, words, random));
    writeFile(root + "/logs/access.log", textOf(logBytes - logBytes / 3, 3, words, random));
}

bool shellOK(const std::string& command) { return std::system(command.c_str()) == 0; }

void dropCaches() {
    ::sync();
    std::ofstream("/proc/sys/vm/drop_caches") << "3\n";
}

// A btrfs image of its own under the bench folder, mounted by loop.
class BenchVolume {
public:
    BenchVolume() {
        const std::string base = benchDir() + "/tarnwick-compression-" + std::to_string(::getpid());
        image_ = base + ".img";
        mount_ = base + ".mnt";
        const long gib = envNumber("TARNWICK_BENCH_VOLUME_GIB", 4);
        std::filesystem::create_directories(mount_);
        ok_ = shellOK("truncate -s " + std::to_string(gib) + "G '" + image_ + "' && mkfs.btrfs -q -f '" + image_ +
                      "' && mount -o loop '" + image_ + "' '" + mount_ + "'");
    }
    ~BenchVolume() {
        (void)shellOK("umount '" + mount_ + "' 2>/dev/null");
        std::filesystem::remove(mount_);
        std::filesystem::remove(image_);
    }
    BenchVolume(const BenchVolume&) = delete;
    BenchVolume& operator=(const BenchVolume&) = delete;

    bool ok() const { return ok_; }
    const std::string& path() const { return mount_; }

private:
    std::string image_;
    std::string mount_;
    bool ok_ = false;
};

struct ProcessTimes {
    double wall = 0;
    double user = 0;
    double system = 0;
    // btrfs compresses, checks and decompresses on the kernel's own threads,
    // and the loop device reads and writes on them: CPU charged to neither
    // side's process. Those threads' time over the run, and every
    // processor's busy time, count it (both are the whole machine's, so they
    // mean something only on a machine at rest).
    double kernelThreads = 0;
    double machine = 0;
    int status = -1;
};

double secondsOf(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

double clockTicks() { return static_cast<double>(::sysconf(_SC_CLK_TCK)); }

// Busy time of every processor: all but idle and waiting for the disk.
double machineBusySeconds() {
    std::ifstream stat("/proc/stat");
    std::string label;
    stat >> label;
    double busy = 0;
    long long value = 0;
    // user nice system idle iowait irq softirq steal
    for (int field = 0; field < 8 && stat >> value; ++field) {
        if (field != 3 && field != 4) busy += static_cast<double>(value);
    }
    return busy / clockTicks();
}

// User and system time of every kernel thread alive now.
double kernelThreadSeconds() {
    constexpr unsigned long kernelThreadFlag = 0x00200000;  // PF_KTHREAD
    double ticks = 0;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream file(entry.path() / "stat");
        std::string line;
        if (!std::getline(file, line)) continue;
        // The name may hold spaces: fields are counted from after its ')'.
        const auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(line.substr(close + 2));
        std::vector<std::string> values;
        for (std::string value; fields >> value && values.size() < 13;) values.push_back(value);
        if (values.size() < 13) continue;
        // From the state: flags is the 7th, utime and stime the 12th and 13th.
        if ((std::stoul(values[6]) & kernelThreadFlag) == 0) continue;
        ticks += std::stod(values[11]) + std::stod(values[12]);
    }
    return ticks / clockTicks();
}

// Runs `work` in a child process and times it whole: wall clock, and the
// user and system time of the child and of what it waited for.
template <class Work>
ProcessTimes timedChild(Work work) {
    ProcessTimes times;
    const double kernelBefore = kernelThreadSeconds(), machineBefore = machineBusySeconds();
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(work());
    if (pid < 0) return times;
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    times.wall = seconds(std::chrono::steady_clock::now() - start);
    times.kernelThreads = kernelThreadSeconds() - kernelBefore;
    times.machine = machineBusySeconds() - machineBefore;
    times.user = secondsOf(usage.ru_utime);
    times.system = secondsOf(usage.ru_stime);
    times.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return times;
}

// Who a side runs as: root, or an ordinary user given the folders it works in.
struct SideUser {
    bool ordinary = false;
    uid_t uid = 0;
    gid_t gid = 0;

    // TARNWICK_BENCH_USER (default nobody); nothing when there is no such user.
    static std::optional<SideUser> ordinaryUser() {
        const char* name = std::getenv("TARNWICK_BENCH_USER");
        const passwd* user = ::getpwnam(name && *name ? name : "nobody");
        if (!user || user->pw_uid == 0) return std::nullopt;
        return SideUser{true, user->pw_uid, user->pw_gid};
    }
    // Hands the folders (made when missing) to the user.
    bool give(const std::vector<std::string>& folders) const {
        if (!ordinary) return true;
        std::string command = "chown -R " + std::to_string(uid) + ":" + std::to_string(gid);
        for (const auto& folder : folders) {
            std::filesystem::create_directories(folder);
            command += " '" + folder + "'";
        }
        return std::system(command.c_str()) == 0;
    }
    // In the child, before its work: drops root for good, HOME in `home`.
    bool become(const std::string& home) const {
        if (!ordinary) return true;
        ::setenv("HOME", home.c_str(), 1);
        ::unsetenv("XDG_RUNTIME_DIR");
        return ::setgroups(0, nullptr) == 0 && ::setgid(gid) == 0 && ::setuid(uid) == 0 && ::geteuid() == uid;
    }
};

// The default settings' smallest size of a candidate, in bytes.
std::int64_t minSizeBytes() { return Settings{}.minSizeKiB * 1024; }

// What the engine's batch does to each cold file of the tree, in the order of
// a walk, with the default settings' smallest size: the sample, then the
// guarded compression.
int compressTree(const std::string& tree, const std::string& journalFolder) {
    auto journal = std::make_shared<Journal>(journalFolder);
    FileOperations operations(journal);
    CompressOptions options;
    options.eligibility = Eligibility{minSizeBytes()};
    options.headroomMargin = 64 << 20;
    std::vector<std::string> paths;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(tree)) {
        if (entry.is_regular_file()) paths.push_back(entry.path().string());
    }
    // As the engine's batch does: the snapshots of a group are made durable
    // together before its first file is rewritten, and the group holds as
    // many files to compress as it may, whatever smaller files lie between.
    journal->acquire();
    int failures = 0;
    std::size_t preparedTo = 0;
    for (std::size_t index = 0; index < paths.size(); ++index) {
        const std::string& path = paths[index];
        if (index >= preparedTo) {
            const auto end = paths.begin() + static_cast<std::ptrdiff_t>(
                                                 std::min(paths.size(), index + FileOperations::preparedSpan));
            preparedTo = index + operations.prepare({paths.begin() + static_cast<std::ptrdiff_t>(index), end}, options);
        }
        try {
            const auto outcome = operations.compress(path, options);
            const auto kind = outcome.kind();
            failures += kind == OperationOutcome::Kind::compressed || kind == OperationOutcome::Kind::skipped ? 0 : 1;
        } catch (const std::exception&) {
            ++failures;
        }
    }
    operations.dropPrepared();
    return failures == 0 ? 0 : 1;
}

// The engine's batch over the tree, as `tarnwick watch` runs it once every
// file is cold: a scan pass of the tree, taken up in batches of
// filesPerMinute files with the default settings otherwise, the store and the
// journal in `support` on the same volume.
int engineTree(const std::string& tree, const std::string& support) {
    std::filesystem::create_directories(support);
    ::setenv("TARNWICK_SUPPORT_DIR", support.c_str(), 1);
    Settings settings;
    settings.include = {tree};
    settings.dryRun = false;
    settings.idleMinutes = 0;
    settings.filesPerMinute = 100000;
    auto store = std::make_shared<StateStore>(support + "/state.sqlite", StoreEnvironment{});
    auto ops = std::make_shared<FileOperations>(std::make_shared<Journal>(support + "/journal"));
    Engine engine(settings, store, ops, PlatformPorts::standard());
    // As the engine's start does: the journal is held while it runs.
    ops->acquireJournalLock();
    engine.activateScan(false);
    BatchSummary total;
    while (engine.passScanner()) {
        const BatchSummary batch = engine.processDue(settings.filesPerMinute, std::nullopt, false, true);
        total.examined += batch.examined;
        total.compressed += batch.compressed;
        total.skipped += batch.skipped;
        total.deferred += batch.deferred;
        // The walk runs beside the batches.
        if (batch.examined == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    engine.shutdown();
    std::fprintf(stderr, "engine: %lld examined, %lld compressed, %lld skipped, %lld deferred\n",
                 static_cast<long long>(total.examined), static_cast<long long>(total.compressed),
                 static_cast<long long>(total.skipped), static_cast<long long>(total.deferred));
    return total.compressed > 0 && total.deferred == 0 && ops->journalIsEmpty() ? 0 : 1;
}

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// The tree case: `side` compresses the tree in a child process, given a
// folder of its own on the same volume for its journal (and store); with
// `asUser`, both sides run as an ordinary user who owns both copies.
void treeAgainstDefragment(benchmark::State& state, int (*side)(const std::string& tree, const std::string& work),
                           bool asUser = false) {
    if (::geteuid() != 0) {
        state.SkipWithError("run as root: the benchmark mounts a loop volume and drops the page cache");
        return;
    }
    SideUser user;
    if (asUser) {
        const auto ordinary = SideUser::ordinaryUser();
        if (!ordinary) {
            state.SkipWithError("no ordinary user to run as (TARNWICK_BENCH_USER, default nobody)");
            return;
        }
        user = *ordinary;
    }
    const BenchVolume volume;
    if (!volume.ok()) {
        state.SkipWithError("the loop btrfs volume could not be made (truncate, mkfs.btrfs, mount)");
        return;
    }
    const std::string source = volume.path() + "/home", ours = volume.path() + "/tarnwick",
                      theirs = volume.path() + "/defragment", journal = volume.path() + "/journal";
    // A folder of the user's own (TARNWICK_BENCH_TREE), copied, or the generated tree.
    const char* given = std::getenv("TARNWICK_BENCH_TREE");
    if (given && *given) {
        // The path goes into a shell command between single quotes.
        if (std::string_view(given).find('\'') != std::string_view::npos) {
            state.SkipWithError("TARNWICK_BENCH_TREE names a path with a single quote, which the copy cannot take");
            return;
        }
        std::filesystem::create_directories(source);
        // Owned by whoever runs the case, as the generated tree is (the gate
        // passes another owner's files by); a pipe or socket, which neither
        // side compresses, would only fail the final comparison.
        if (!shellOK("cp -a --no-preserve=ownership --reflink=never -- '" + std::string(given) + "/.' '" + source +
                     "' && find '" + source + "' ! -type f ! -type d ! -type l -delete")) {
            state.SkipWithError("the tree TARNWICK_BENCH_TREE names could not be copied");
            return;
        }
    } else {
        writeHome(source);
    }
    // Cold for the engine's default cool-down; the copies keep the dates.
    if (!shellOK("find '" + source + "' -exec touch -h -d '30 days ago' {} +")) {
        state.SkipWithError("the tree's dates could not be set");
        return;
    }
    ::sync();
    // The same files on both sides: the defragment is given those Tarnwick's
    // gate may pass (TARNWICK_BENCH_DEFRAGMENT_ALL=1: the whole tree). Its
    // walk is timed, as Tarnwick's is; the files whose head is an executable's
    // are found here, and listed for it to pass by. (A name holding a newline
    // makes two lines, and a file of some 3.75 GiB or more, which Tarnwick
    // passes by, is still given to it.)
    const std::string passedBy = volume.path() + "/defragment-passes-by";
    {
        std::ofstream list(passedBy, std::ios::binary);
        for (const auto& entry : std::filesystem::recursive_directory_iterator(source)) {
            const auto status = entry.symlink_status();
            if (!std::filesystem::is_regular_file(status)) continue;
            if (Eligibility::isMachO(entry.path().string())) {
                // One per line: grep reads its patterns so.
                list << theirs << '/' << entry.path().lexically_relative(source).string() << '\n';
            }
        }
        if (!list.flush()) {
            state.SkipWithError("the list of executables could not be written");
            return;
        }
    }
    // The ordinary user's defragment reads it, whatever the umask.
    std::filesystem::permissions(passedBy, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                               std::filesystem::perms::group_read |
                                               std::filesystem::perms::others_read);
    const long runs = envNumber("TARNWICK_BENCH_RUNS", 3);
    std::map<std::string, std::vector<double>> figures;
    for (auto _ : state) {
        for (long run = 0; run < runs; ++run) {
            std::filesystem::remove_all(ours);
            std::filesystem::remove_all(theirs);
            std::filesystem::remove_all(journal);
            if (!shellOK("cp -a --reflink=never '" + source + "' '" + ours + "' && cp -a --reflink=never '" + source +
                         "' '" + theirs + "'")) {
                state.SkipWithError("the copies of the tree could not be made");
                return;
            }
            if (!user.give({ours, theirs, journal})) {
                state.SkipWithError("the copies could not be handed to the ordinary user");
                return;
            }
            dropCaches();
            const ProcessTimes tarnwick = timedChild([&] { return user.become(journal) ? side(ours, journal) : 2; });
            dropCaches();
            const std::string defragmentCommand =
                envNumber("TARNWICK_BENCH_DEFRAGMENT_ALL", 0) != 0
                    ? "btrfs filesystem defragment -r -czstd '" + theirs + "'"
                    : "find '" + theirs + "' -type f -links 1 -size +" + std::to_string(minSizeBytes() - 1) +
                          "c -writable ! -perm /111 ! -path '*.app/*' -print0 | LC_ALL=C grep -azvxFf '" +
                          passedBy + "' | xargs -0 -r btrfs filesystem defragment -czstd";
            const ProcessTimes defragment = timedChild(
                [&] { return user.become(theirs) && shellOK(defragmentCommand + " && sync") ? 0 : 1; });
            if (tarnwick.status != 0 || defragment.status != 0) {
                state.SkipWithError("a compression failed (a file was neither compressed nor passed by)");
                return;
            }
            // Every file reads as it did.
            if (!shellOK("diff -rq --no-dereference '" + source + "' '" + ours + "' > /dev/null")) {
                state.SkipWithError("a compressed file reads differently from its original");
                return;
            }
            const double ourDisk = diskBytes(ours), theirDisk = diskBytes(theirs);
            const double ourCpu = tarnwick.user + tarnwick.system, theirCpu = defragment.user + defragment.system;
            figures["tarnwickWallSeconds"].push_back(tarnwick.wall);
            figures["tarnwickUserSeconds"].push_back(tarnwick.user);
            figures["tarnwickSystemSeconds"].push_back(tarnwick.system);
            figures["defragmentWallSeconds"].push_back(defragment.wall);
            figures["defragmentUserSeconds"].push_back(defragment.user);
            figures["defragmentSystemSeconds"].push_back(defragment.system);
            figures["wallRatio"].push_back(tarnwick.wall / defragment.wall);
            figures["cpuRatio"].push_back(ourCpu / theirCpu);
            figures["tarnwickKernelThreadSeconds"].push_back(tarnwick.kernelThreads);
            figures["defragmentKernelThreadSeconds"].push_back(defragment.kernelThreads);
            figures["cpuWithKernelThreadsRatio"].push_back((ourCpu + tarnwick.kernelThreads) /
                                                           (theirCpu + defragment.kernelThreads));
            figures["tarnwickMachineSeconds"].push_back(tarnwick.machine);
            figures["defragmentMachineSeconds"].push_back(defragment.machine);
            figures["machineCpuRatio"].push_back(tarnwick.machine / defragment.machine);
            figures["diskRatio"].push_back(ourDisk / theirDisk);
            figures["tarnwickDiskMiB"].push_back(ourDisk / (1 << 20));
            figures["defragmentDiskMiB"].push_back(theirDisk / (1 << 20));
            std::fprintf(stderr,
                         "run %ld: wall %.2f s / %.2f s, cpu %.2f+%.2f s / %.2f+%.2f s, kernel threads %.2f s / "
                         "%.2f s, machine %.2f s / %.2f s, disk %.1f / %.1f MiB\n",
                         run + 1, tarnwick.wall, defragment.wall, tarnwick.user, tarnwick.system, defragment.user,
                         defragment.system, tarnwick.kernelThreads, defragment.kernelThreads, tarnwick.machine,
                         defragment.machine, ourDisk / (1 << 20), theirDisk / (1 << 20));
        }
    }
    for (const auto& [name, values] : figures) state.counters[name] = median(values);
    state.counters["homeDiskMiB"] = diskBytes(source) / (1 << 20);
}

void BM_TreeAgainstDefragment(benchmark::State& state) { treeAgainstDefragment(state, compressTree); }
BENCHMARK(BM_TreeAgainstDefragment)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_EngineTreeAgainstDefragment(benchmark::State& state) { treeAgainstDefragment(state, engineTree); }
BENCHMARK(BM_EngineTreeAgainstDefragment)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_TreeAgainstDefragmentAsUser(benchmark::State& state) { treeAgainstDefragment(state, compressTree, true); }
BENCHMARK(BM_TreeAgainstDefragmentAsUser)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_EngineTreeAgainstDefragmentAsUser(benchmark::State& state) {
    treeAgainstDefragment(state, engineTree, true);
}
BENCHMARK(BM_EngineTreeAgainstDefragmentAsUser)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
