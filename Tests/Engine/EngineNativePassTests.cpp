#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unistd.h>

#include "Codec/NativeDiskEstimate.hpp"
#include "EngineFixture.hpp"
#include "Platform/FileIO.hpp"
#include "Platform/FileStatus.hpp"
#include "Platform/NativeCompression.hpp"
#include "Settings/Eligibility.hpp"
#include "Settings/Explain.hpp"
#include "Support/OtherUser.hpp"
#include "Support/JournalVolumeTest.hpp"

namespace tarnwick {
namespace {

using test::EngineWorld;

// Lines of a log or a table: compresses well, but not to nothing.
std::string logText(std::size_t size, std::uint64_t seed) {
    std::string text;
    for (std::uint64_t i = 0; text.size() < size; ++i) {
        const std::uint64_t n = (i * 2654435761u + seed * 40503u) % 100000;
        text += "2026-12-15 10:" + std::to_string(n % 60) + " worker " + std::to_string(n % 17) + " request " +
                std::to_string(n) + " took " + std::to_string(n % 991) + " ms\n";
    }
    text.resize(size);
    return text;
}

std::optional<std::int64_t> diskBytes(const std::string& path) {
    sys::UniqueFd fd(sys::open(path, O_RDONLY));
    if (!fd) return std::nullopt;
    return sys::exactDiskBytes(fd.get());
}

void flush(const std::string& path) {
    sys::UniqueFd fd(sys::open(path, O_RDONLY));
    ASSERT_TRUE(fd) << path;
    ASSERT_EQ(sys::fullFsync(fd.get()), 0) << path;
}

struct statx statxOf(const std::string& path) {
    struct statx sx {};
    EXPECT_EQ(::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &sx), 0);
    return sx;
}

// Asks the kernel to drop its clean caches every 0.2 s while it lives.
class CacheDropper {
public:
    CacheDropper()
        : thread_([this] {
              while (!stop_.load()) {
                  if (std::FILE* out = std::fopen("/proc/sys/vm/drop_caches", "w")) {
                      if (std::fputs("3\n", out) >= 0 && std::fclose(out) == 0) ++drops_;
                  }
                  std::this_thread::sleep_for(std::chrono::milliseconds(200));
              }
          }) {}
    ~CacheDropper() { stopNow(); }
    CacheDropper(const CacheDropper&) = delete;
    CacheDropper& operator=(const CacheDropper&) = delete;

    int stopNow() {
        stop_.store(true);
        if (thread_.joinable()) thread_.join();
        return drops_.load();
    }

private:
    std::atomic<bool> stop_{false};
    std::atomic<int> drops_{0};
    std::thread thread_;
};

// The kernel drops its caches again and again while a batch of a thousand
// files is compressed: no file may end up taking more disk than before (a
// rewrite that stopped part way keeps the old extents and adds new ones),
// and every file reads back as it was. In the first batch the kernel's
// rewrite also stops part way through every file larger than 48 KiB, as it
// may under memory pressure: those files are not counted and wait.
// Dropping the page cache and reading extent items need root.
TEST(EngineNativePassAsRoot, NoFileTakesMoreDiskWhenCachesAreDroppedDuringABatch) {
    TARNWICK_REQUIRE_ROOT("dropping the page cache, reading extent items");
    TARNWICK_REQUIRE_BTRFS(volume);
    EngineWorld world(volume.path());
    Settings settings = world.baseSettings();
    settings.dryRun = false;
    settings.filesPerMinute = 5000;
    Engine& engine = world.make(settings);

    constexpr int fileCount = 1050;
    std::vector<std::string> paths;
    std::vector<std::string> originals;
    std::vector<std::int64_t> before;
    for (int i = 0; i < fileCount; ++i) {
        const std::size_t size = (16 << 10) + static_cast<std::size_t>(i * 7919) % (80 << 10);
        originals.push_back(logText(size, static_cast<std::uint64_t>(i)));
        const std::string folder = world.files + "/d" + std::to_string(i % 20);
        std::filesystem::create_directories(folder);
        paths.push_back(test::makeFile(folder, test::numberedName("f", i, ".log"), originals.back()));
    }
    for (const auto& path : paths) {
        ASSERT_NO_FATAL_FAILURE(flush(path));
        const auto bytes = diskBytes(path);
        ASSERT_TRUE(bytes) << path;
        ASSERT_GT(*bytes, 0) << path;
        before.push_back(*bytes);
    }
    // Started once the files are written: a late event for those writes
    // would mark them hot again in the middle of the test.
    engine.start();
    engine.queue().sync([] {});
    world.markHot(paths, world.now() - 7200);

    constexpr std::int64_t stopAt = 48 << 10;
    const auto stopped = static_cast<std::int64_t>(
        std::count_if(originals.begin(), originals.end(), [](const std::string& text) {
            return static_cast<std::int64_t>(text.size()) > stopAt;
        }));
    ASSERT_GT(stopped, fileCount / 4);

    CacheDropper dropper;
    std::int64_t compressed = 0;
    sys::testing::stopRewritesAt(stopAt);
    const BatchSummary first = engine.tick();
    sys::testing::stopRewritesAt(std::nullopt);
    EXPECT_EQ(first.compressed, fileCount - stopped);
    EXPECT_EQ(first.deferred, stopped);
    compressed += first.compressed;
    for (int round = 0; round < 10 && world.store->totals().hot > 0; ++round) {
        // On the engine's queue: the clock's step fires the engine's own
        // tick there, and two batches side by side would take the same files.
        engine.queue().sync([&] {
            world.clock->advance(3600);
            compressed += engine.tick().compressed;
        });
    }
    const int drops = dropper.stopNow();
    EXPECT_GE(drops, 2) << "the caches were dropped during the batch";
    EXPECT_GT(compressed, first.compressed) << "files that waited are compressed later";
    EXPECT_EQ(world.logLinesStartingWith("deferred ").size(), static_cast<std::size_t>(stopped));
    EXPECT_TRUE(world.logLinesStartingWith("error ").empty());

    // Every file is compressed exactly once, and what the engine says it
    // saved is what the disk shows.
    std::map<std::string, int> compressions;
    std::int64_t savedSaid = 0;
    for (const auto& line : world.logLinesStartingWith("compressed ")) {
        const auto at = line.rfind(" saved ");
        ASSERT_NE(at, std::string::npos) << line;
        ++compressions[line.substr(11, at - 11)];
        savedSaid += std::stoll(line.substr(at + 7));
    }
    EXPECT_EQ(compressed, fileCount);
    std::int64_t savedOnDisk = 0;
    int grown = 0;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        EXPECT_EQ(compressions[paths[i]], 1) << paths[i];
        const auto after = diskBytes(paths[i]);
        ASSERT_TRUE(after) << paths[i];
        savedOnDisk += before[i] - *after;
        if (*after > before[i]) {
            ++grown;
            ADD_FAILURE() << paths[i] << " takes " << *after << " bytes, " << before[i] << " before";
        }
        EXPECT_EQ(test::readText(paths[i]), originals[i]) << paths[i];
        if (grown > 10) break;
    }
    EXPECT_EQ(savedSaid, savedOnDisk);
    const Totals totals = world.store->totals();
    EXPECT_EQ(totals.compressed, fileCount);
    EXPECT_EQ(totals.savedBytes, savedOnDisk);
}

// Files the kernel will not clone and a name that is not UTF-8 are the
// files' own matter: each is dealt with, the others compress, and the pass
// goes on without a journal error.
TEST(EngineNativePass, NoCopyOnWriteFilesAndANameThatIsNotUtf8LeaveThePassGoing) {
    TARNWICK_REQUIRE_BTRFS(volume);
    EngineWorld world(volume.path());
    Settings settings = world.baseSettings();
    settings.dryRun = false;
    Engine& engine = world.make(settings);

    const std::string vm = world.files + "/vm";
    ASSERT_EQ(::mkdir(vm.c_str(), 0755), 0);
    ASSERT_TRUE(test::markNoCopyOnWrite(vm));
    std::vector<std::string> noCow;
    for (int i = 0; i < 3; ++i) noCow.push_back(test::makeFile(vm, "disk" + std::to_string(i) + ".txt", logText(300000, 100 + i)));
    const std::string foreign = test::makeFile(world.files, "caf\xe9 r\xe9sum\xe9.txt", logText(300000, 200));
    std::vector<std::string> plain;
    for (int i = 0; i < 10; ++i) plain.push_back(test::makeFile(world.files, "doc" + std::to_string(i) + ".txt", logText(300000, 300 + i)));
    std::vector<std::string> all = noCow;
    all.push_back(foreign);
    all.insert(all.end(), plain.begin(), plain.end());
    std::map<std::string, std::string> contents;
    for (const auto& path : all) {
        ASSERT_NO_FATAL_FAILURE(flush(path));
        contents[path] = test::readText(path);
    }
    std::map<std::string, struct statx> before;
    for (const auto& path : all) before[path] = statxOf(path);
    // Started once the files are written: a late event for those writes
    // would mark them hot again before the tick.
    engine.start();
    engine.queue().sync([] {});
    world.markHot(all, world.now() - 7200);

    const BatchSummary summary = engine.tick();
    EXPECT_EQ(summary.examined, 14);
    EXPECT_EQ(summary.compressed, 11);
    EXPECT_EQ(summary.skipped, 3);
    EXPECT_TRUE(world.logLinesStartingWith("pass stopped").empty());
    EXPECT_TRUE(world.logLinesStartingWith("error ").empty());
    const auto batches = world.logLinesStartingWith("batch: ");
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_NE(batches[0].find("(3 no copy-on-write)"), std::string::npos) << batches[0];
    EXPECT_EQ(world.logLinesStartingWith("compressed " + foreign + " saved ").size(), 1u);

    const std::string journal = world.journal->directory();
    for (const auto& path : noCow) {
        EXPECT_FALSE(FileFacts::read(path).isCompressed()) << path;
        EXPECT_EQ(Explain::lines(path, settings, journal).back(), "would compress now: no, no copy-on-write") << path;
    }
    for (const auto& path : plain) EXPECT_TRUE(FileFacts::read(path).isCompressed()) << path;
    EXPECT_TRUE(FileFacts::read(foreign).isCompressed());
    EXPECT_EQ(Explain::lines(foreign, settings, journal).back(), "would compress now: no, alreadyCompressed");
    // The compressed tree as stat and getfattr show it: no date moved, no
    // attribute of ours.
    for (const auto& path : all) {
        EXPECT_EQ(test::readText(path), contents[path]) << path;
        const struct statx after = statxOf(path);
        for (const auto& [was, now] : {std::pair{before[path].stx_mtime, after.stx_mtime},
                                       std::pair{before[path].stx_ctime, after.stx_ctime},
                                       std::pair{before[path].stx_btime, after.stx_btime}}) {
            EXPECT_TRUE(was.tv_sec == now.tv_sec && was.tv_nsec == now.tv_nsec) << path;
        }
        std::vector<char> names(65536, 0);
        const ssize_t n = ::llistxattr(path.c_str(), names.data(), names.size());
        ASSERT_GE(n, 0) << path;
        for (ssize_t i = 0; i < n; i += static_cast<ssize_t>(std::strlen(names.data() + i)) + 1) {
            EXPECT_NE(std::string(names.data() + i).rfind("user.tarnwick.", 0), 0u) << path;
        }
    }
    EXPECT_TRUE(test::journalFiles(*world.journal).empty());
}

// The decision's sample measures each file's first piece as the kernel will
// store it; the compression takes that figure instead of encoding the piece
// again. Without the right to read the exact figure every byte is encoded
// once, and the saving told is the estimate of the whole file.
TEST(EngineNativePass, TheBatchEncodesEachByteOfAFileItCompressesOnce) {
    TARNWICK_REQUIRE_BTRFS(volume);
    // One compression at a time, and three side by side after the first,
    // whose samples are asked for before the compressions ahead queue them.
    for (const std::size_t lanes : {std::size_t{1}, std::size_t{3}}) {
        SCOPED_TRACE("lanes " + std::to_string(lanes));
        EngineWorld world(volume.path());
        Settings settings = world.baseSettings();
        settings.dryRun = false;
        Engine& engine = world.make(settings);
        engine.setCompressionLanesForTesting(lanes);

        std::vector<std::string> paths, texts;
        std::int64_t total = 0;
        for (int i = 0; i < 5; ++i) {
            texts.push_back(logText(300000 + static_cast<std::size_t>(i) * 70000, 400 + static_cast<std::uint64_t>(i)));
            paths.push_back(test::makeFile(world.files, "table" + std::to_string(i) + ".csv", texts.back()));
            ASSERT_NO_FATAL_FAILURE(flush(paths.back()));
            total += static_cast<std::int64_t>(texts.back().size());
        }
        std::vector<std::int64_t> reclaimable;
        for (const auto& path : paths) reclaimable.push_back(FileFacts::read(path).reclaimableBytes());
        engine.start();
        engine.queue().sync([] {});
        world.markHot(paths, world.now() - 7200);

        const std::uint64_t before = codec::NativeDiskEstimate::testing::encodedBytes();
        const BatchSummary summary = engine.tick();
        const auto encoded = static_cast<std::int64_t>(codec::NativeDiskEstimate::testing::encodedBytes() - before);
        EXPECT_EQ(summary.compressed, 5);
        if (sys::mayReadExactDiskBytes()) {
            EXPECT_LE(encoded, total);
        } else {
            EXPECT_EQ(encoded, total);
            for (std::size_t i = 0; i < paths.size(); ++i) {
                const std::vector<std::uint8_t> bytes(texts[i].begin(), texts[i].end());
                const std::int64_t saved = reclaimable[i] - codec::NativeDiskEstimate::diskBytes(bytes);
                const auto told = world.logLinesStartingWith("compressed " + paths[i] + " saved ");
                EXPECT_EQ(told, std::vector<std::string>{"compressed " + paths[i] + " saved " + std::to_string(saved)});
            }
        }
        for (std::size_t i = 0; i < paths.size(); ++i) {
            EXPECT_TRUE(FileFacts::read(paths[i]).isCompressed()) << paths[i];
            EXPECT_EQ(test::readText(paths[i]), texts[i]) << paths[i];
        }
        EXPECT_TRUE(test::journalFiles(*world.journal).empty());
    }
}

// The batch checks each file it compresses once, when its group is
// snapshot (the group's first file also in its own decision, made before the
// group's snapshots), and the decision of a file whose group was snapshot
// reads none of its full status: the decision takes the snapshot's facts and
// the compression the decision's, each after one look at the file's stamp.
TEST(EngineNativePass, EachCompressedFileIsCheckedOnceAndItsFactsAreNotReadAgain) {
    TARNWICK_REQUIRE_BTRFS(volume);
    EngineWorld world(volume.path());
    Settings settings = world.baseSettings();
    settings.dryRun = false;
    Engine& engine = world.make(settings);
    std::vector<std::string> paths;
    for (int i = 0; i < 6; ++i) paths.push_back(test::makeFile(world.files, "log" + std::to_string(i) + ".txt", logText(300000, 400 + i)));
    for (const auto& path : paths) ASSERT_NO_FATAL_FAILURE(flush(path));
    engine.start();
    engine.queue().sync([] {});
    world.markHot(paths, world.now() - 7200);

    // The full status reads of the batch's thread when each compression
    // starts and ends (the scan's thread reads beside it).
    std::vector<std::uint64_t> starts, ends;
    Engine::FileWork work;
    work.compress = [&starts, &ends, ops = world.ops](const std::string& path, const CompressOptions& options) {
        starts.push_back(sys::testing::fullStatusReadsOfThisThread());
        const OperationOutcome outcome = ops->compress(path, options);
        ends.push_back(sys::testing::fullStatusReadsOfThisThread());
        return outcome;
    };
    engine.setFileWork(work);
    const std::uint64_t checksBefore = Eligibility::checksRun();
    const BatchSummary summary = engine.tick();
    ASSERT_EQ(summary.compressed, static_cast<std::int64_t>(paths.size()));
    EXPECT_EQ(Eligibility::checksRun() - checksBefore, paths.size() + 1);
    ASSERT_EQ(starts.size(), paths.size());
    for (std::size_t i = 1; i < paths.size(); ++i) {
        EXPECT_EQ(starts[i], ends[i - 1]) << "full status reads before the compression of file " << i;
    }
    for (const auto& path : paths) EXPECT_TRUE(FileFacts::read(path).isCompressed()) << path;
    EXPECT_TRUE(test::journalFiles(*world.journal).empty());
}

// Files the gate passes by take no place in a group: however many small
// files lie between the candidates, the batch snapshots preparedGroup of them
// at a time, so each group's flushes serve as many files as they may.
TEST(EngineNativePass, AGroupHoldsAFullCountOfSnapshotsWhateverSmallFilesLieBetween) {
    TARNWICK_REQUIRE_BTRFS(volume);
    EngineWorld world(volume.path());
    Settings settings = world.baseSettings();
    settings.dryRun = false;
    const std::size_t candidates = FileOperations::preparedGroup + 1, between = 4;
    // One tick examines every path.
    settings.filesPerMinute = static_cast<std::int64_t>(candidates * (between + 1));
    Engine& engine = world.make(settings);
    std::vector<std::string> paths, logs, texts;
    for (std::size_t i = 0; i < candidates; ++i) {
        const std::string stem = std::to_string(1000 + i);
        texts.push_back(logText(20000, 500 + i));
        logs.push_back(test::makeFile(world.files, stem + "-log.txt", texts.back()));
        ASSERT_NO_FATAL_FAILURE(flush(logs.back()));
        paths.push_back(logs.back());
        for (std::size_t j = 0; j < between; ++j) {
            const std::string name = stem + "-note" + std::to_string(j) + ".txt";
            paths.push_back(test::makeFile(world.files, name, logText(1000, i * 10 + j)));
        }
    }
    engine.start();
    engine.queue().sync([] {});
    // One after another, in the order of the list.
    const std::int64_t first = world.now() - 7200 - static_cast<std::int64_t>(paths.size());
    for (std::size_t i = 0; i < paths.size(); ++i) world.markHot({paths[i]}, first + static_cast<std::int64_t>(i));

    // A group snapshot between two compressions adds its entries to the journal.
    std::vector<std::size_t> groups;
    std::size_t left = 0;
    Engine::FileWork work;
    work.compress = [&groups, &left, &world](const std::string& path, const CompressOptions& options) {
        const std::size_t pending = world.journal->pending().size();
        if (pending > left) groups.push_back(pending - left);
        const OperationOutcome outcome = world.ops->compress(path, options);
        left = world.journal->pending().size();
        return outcome;
    };
    engine.setFileWork(work);
    const BatchSummary summary = engine.tick();
    EXPECT_EQ(summary.examined, static_cast<std::int64_t>(paths.size()));
    EXPECT_EQ(summary.compressed, static_cast<std::int64_t>(candidates));
    EXPECT_EQ(groups, (std::vector<std::size_t>{FileOperations::preparedGroup, 1}));
    for (std::size_t i = 0; i < logs.size(); ++i) {
        EXPECT_TRUE(FileFacts::read(logs[i]).isCompressed()) << logs[i];
        EXPECT_EQ(test::readText(logs[i]), texts[i]) << logs[i];
    }
    EXPECT_TRUE(test::journalFiles(*world.journal).empty());
}

// Three compressions run at once once the batch's first went well, alone:
// each of the next three waits, inside its compression, until all three are
// under way. What came of each is still written in the order the batch
// began them, every file reads as it did, and no note of a compression
// under way is left.
TEST(EngineNativePass, CompressionsRunSideBySideAndAreWrittenInTheOrderBegun) {
    TARNWICK_REQUIRE_BTRFS(volume);
    EngineWorld world(volume.path());
    Settings settings = world.baseSettings();
    settings.dryRun = false;
    Engine& engine = world.make(settings);
    constexpr std::size_t lanes = 3;
    engine.setCompressionLanesForTesting(lanes);
    std::vector<std::string> paths, texts;
    for (int i = 0; i < 7; ++i) {
        texts.push_back(logText(300000 + static_cast<std::size_t>(i) * 5000, 600 + static_cast<std::uint64_t>(i)));
        paths.push_back(test::makeFile(world.files, "part" + std::to_string(i) + ".log", texts.back()));
        ASSERT_NO_FATAL_FAILURE(flush(paths.back()));
    }
    engine.start();
    engine.queue().sync([] {});
    // Due one after another, in the order of the list.
    const std::int64_t first = world.now() - 7200 - static_cast<std::int64_t>(paths.size());
    for (std::size_t i = 0; i < paths.size(); ++i) world.markHot({paths[i]}, first + static_cast<std::int64_t>(i));

    struct Seen {
        std::mutex lock;
        std::condition_variable changed;
        std::vector<std::string> begun;
        std::size_t running = 0;
        std::size_t most = 0;
        bool allThree = false;
        bool firstEnded = false;
        bool firstAlone = false;  // the second began once the first ended
    };
    auto seen = std::make_shared<Seen>();
    Engine::FileWork work;
    work.compress = [seen, ops = world.ops](const std::string& path, const CompressOptions& options) {
        {
            std::unique_lock hold(seen->lock);
            seen->begun.push_back(path);
            seen->most = std::max(seen->most, ++seen->running);
            if (seen->running == lanes) seen->allThree = true;
            seen->changed.notify_all();
            if (seen->begun.size() == 2) seen->firstAlone = seen->firstEnded;
            if (seen->begun.size() >= 2 && seen->begun.size() <= lanes + 1) {
                seen->changed.wait_for(hold, std::chrono::seconds(30), [&] { return seen->allThree; });
            }
        }
        const OperationOutcome outcome = ops->compress(path, options);
        std::lock_guard hold(seen->lock);
        --seen->running;
        if (path == seen->begun.front()) seen->firstEnded = true;
        return outcome;
    };
    engine.setFileWork(work);
    BatchSummary summary;
    engine.queue().sync([&] { summary = engine.tick(); });

    EXPECT_EQ(summary.compressed, static_cast<std::int64_t>(paths.size()));
    EXPECT_TRUE(seen->firstAlone);
    EXPECT_TRUE(seen->allThree) << "the compressions did not run side by side";
    EXPECT_EQ(seen->most, lanes);
    std::vector<std::string> written;
    for (const auto& line : world.logLinesStartingWith("compressed ")) {
        written.push_back(line.substr(std::string("compressed ").size(), line.rfind(" saved ") - 11));
    }
    EXPECT_EQ(written, paths);
    EXPECT_EQ(seen->begun.size(), paths.size());
    for (std::size_t i = 0; i < paths.size(); ++i) {
        EXPECT_TRUE(FileFacts::read(paths[i]).isCompressed()) << paths[i];
        EXPECT_EQ(test::readText(paths[i]), texts[i]) << paths[i];
        EXPECT_TRUE(world.store->isTrackedCompressed(paths[i])) << paths[i];
    }
    test::expectNoCompressingNote(*world.store);
    EXPECT_TRUE(test::journalFiles(*world.journal).empty());
}

}  // namespace
}  // namespace tarnwick
