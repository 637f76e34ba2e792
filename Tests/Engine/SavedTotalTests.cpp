#include <thread>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fcntl.h>
#include <csignal>
#include <sys/wait.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdio>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "EngineFixture.hpp"
#include "Foundation/FileFacts.hpp"
#include "Foundation/FileOperations.hpp"
#include "Platform/FileIO.hpp"
#include "Support/JournalVolumeTest.hpp"
#include "Platform/NativeCompression.hpp"
#include "Platform/Volume.hpp"
#include "Support/DiskUsage.hpp"
#include "Support/TestMounts.hpp"

namespace tarnwick {
namespace {

using test::compsizeSaving;
using test::EngineWorld;
using test::makeFile;
using test::waitFor;
using test::watchingEngine;

std::string savedLogText(std::size_t size, const std::string& word) {
    std::string out;
    while (out.size() < size) out += "2026-12-15 " + word + " request " + std::to_string(out.size() % 211) + " served\n";
    out.resize(size);
    return out;
}

// The store's saved total as the popover shows it, and what compsize finds
// on the disk.
struct Saved {
    std::int64_t store = -1;
    std::int64_t disk = -1;
};

// compsize reads the file system's extent trees, which needs root.
bool rootOrSkipped() {
    if (::geteuid() == 0) return true;
    if (test::runningInCI()) ADD_FAILURE() << "compsize needs root";
    return false;
}

Saved savedNow(EngineWorld& world) {
    Saved out;
    out.store = world.store->totals().savedBytes;
    const auto disk = compsizeSaving(world.files);
    EXPECT_TRUE(disk) << "compsize gave no total for " << world.files;
    out.disk = disk.value_or(-1);
    return out;
}

// Once the file's creation came in as an event, it is made cold and handled
// by one tick on the engine's queue.
BatchSummary tickWhenHot(EngineWorld& world, Engine& engine, const std::vector<std::string>& paths) {
    for (const auto& path : paths) EXPECT_TRUE(waitFor([&] { return world.store->hotAt(path).has_value(); }, 30)) << path;
    engine.ingestQueue().sync([] {});
    world.markHot(paths, world.now() - 7200);
    BatchSummary summary;
    engine.queue().sync([&] { summary = engine.tick(); });
    return summary;
}

// Writes the file beside the watched folder and renames it into place: one
// event for the engine, so no late event of the writes marks it hot again
// after the test made it cold.
std::string placeLog(EngineWorld& world, const std::string& relative, const std::string& text) {
    const std::string staging = world.files + "/../staging";
    std::filesystem::create_directories(staging);
    const std::string written = makeFile(staging, "next.log", text);
    const std::string path = world.files + "/" + relative;
    return std::rename(written.c_str(), path.c_str()) == 0 ? path : std::string();
}

bool renamedTo(const std::string& from, const std::string& to) { return std::rename(from.c_str(), to.c_str()) == 0; }

// The store in the world's support folder, opened anew.
std::shared_ptr<StateStore> openedStore(const EngineWorld& world) {
    StoreEnvironment environment;
    environment.clock = world.clock;
    return std::make_shared<StateStore>(world.support + "/state.sqlite", environment);
}

// One tick of an engine in a child, over `hot` made cold, with `ops` and the
// file work given, which must kill the child; then the store is opened here
// again. The child opens a store of its own: no connection crosses the fork.
void tickKilledInAChild(EngineWorld& world, const Settings& settings, std::shared_ptr<FileOperations> ops,
                        const Engine::FileWork& work, const std::vector<std::string>& hot, std::size_t lanes = 1) {
    world.store.reset();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        world.store = openedStore(world);
        world.ops = std::move(ops);
        Engine& engine = world.make(settings);
        engine.setFileWork(work);
        engine.setCompressionLanesForTesting(lanes);
        engine.start();
        engine.queue().sync([] {});
        world.store->markHot(hot, world.now() - 7200);
        engine.queue().sync([&engine] { engine.tick(); });
        ::_exit(3);  // the kill never came
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
    world.store = openedStore(world);
}

// compsize searches the volume's extent tree, which only root may do.
// With watch running, the saved total follows a compressed file that is
// renamed and then deleted, a folder renamed and deleted with its files, and
// a file renamed while it is compressed: after each step it equals what
// compsize finds on the disk.
TEST(SavedTotalAsRoot, FollowsRenamesAndDeletionsAsCompsizeSeesThem) {
    if (!rootOrSkipped()) GTEST_SKIP() << "compsize needs root";
    TARNWICK_REQUIRE_BTRFS(volume);
    EngineWorld world(volume.path());
    std::string moveDuring;  // the file renamed once it is verified, and where to
    std::string moveTo;
    Engine& engine = watchingEngine(world, [&](OperationStep step) {
        if (step == OperationStep::afterVerify && !moveDuring.empty()) {
            ASSERT_TRUE(renamedTo(moveDuring, moveTo));
            moveDuring.clear();
            // Time for the move's event (watched at 0.05 s) to be taken in
            // before the compression is recorded, as a busy machine may
            // order them.
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
    });
    const auto settled = [&](const char* what, const std::function<bool()>& done) {
        EXPECT_TRUE(waitFor(done, 30)) << what;
        engine.ingestQueue().sync([] {});
        const Saved now = savedNow(world);
        EXPECT_EQ(now.store, now.disk) << what;
    };

    const std::string x = placeLog(world, "x.log", savedLogText(3 << 20, "GET"));
    ASSERT_FALSE(x.empty());
    ASSERT_EQ(tickWhenHot(world, engine, {x}).compressed, 1);
    ASSERT_GT(savedNow(world).disk, 1 << 20);
    settled("compressed", [] { return true; });

    const std::string y = world.files + "/y.log";
    ASSERT_TRUE(renamedTo(x, y));
    settled("renamed", [&] { return world.store->isTrackedCompressed(y); });
    ASSERT_EQ(::unlink(y.c_str()), 0);
    settled("deleted", [&] { return world.store->totals().compressed == 0; });

    std::filesystem::create_directories(world.files + "/logs/old");
    const std::string inFolder = placeLog(world, "logs/old/a.log", savedLogText(2 << 20, "PUT"));
    ASSERT_FALSE(inFolder.empty());
    ASSERT_EQ(tickWhenHot(world, engine, {inFolder}).compressed, 1) << ::testing::PrintToString(world.logLines());
    settled("compressed in a folder", [] { return true; });
    ASSERT_TRUE(renamedTo(world.files + "/logs", world.files + "/archive"));
    settled("folder renamed", [&] { return world.store->isTrackedCompressed(world.files + "/archive/old/a.log"); });
    std::filesystem::remove_all(world.files + "/archive");
    settled("folder deleted", [&] { return world.store->totals().compressed == 0; });

    const std::string z = placeLog(world, "z.log", savedLogText(3 << 20, "POST"));
    ASSERT_FALSE(z.empty());
    moveDuring = z;
    moveTo = world.files + "/w.log";
    ASSERT_EQ(tickWhenHot(world, engine, {z}).compressed, 1) << ::testing::PrintToString(world.logLines());
    ASSERT_TRUE(moveDuring.empty());
    settled("renamed during compression", [&] { return world.store->isTrackedCompressed(moveTo); });
    ASSERT_EQ(::unlink(moveTo.c_str()), 0);
    settled("deleted after", [&] { return world.store->totals().compressed == 0; });
}

// A file compressed, written again and compressed a second time: the batch
// counts what the second compression freed, not the file's whole saving.
TEST(SavedTotalAsRoot, ASecondCompressionCountsWhatItFreed) {
    if (!rootOrSkipped()) GTEST_SKIP() << "compsize needs root";
    TARNWICK_REQUIRE_BTRFS(volume);
    EngineWorld world(volume.path());
    Engine& engine = watchingEngine(world);
    // Placed with one event, so no late event of its writes marks it hot
    // again after the test made it cold.
    const std::string path = placeLog(world, "server.log", savedLogText(1 << 20, "GET"));
    ASSERT_FALSE(path.empty());
    ASSERT_EQ(tickWhenHot(world, engine, {path}).compressed, 1);
    const auto more = savedLogText(3 << 20, "POST");
    ASSERT_TRUE(test::appendDurably(path, std::vector<std::uint8_t>(more.begin(), more.end())));
    ASSERT_TRUE(waitFor([&] { return !world.logLinesStartingWith("churn: ").empty(); }, 30));
    engine.ingestQueue().sync([] {});
    const Saved before = savedNow(world);
    ASSERT_EQ(before.store, before.disk);

    // After its back-off the file is compressed again.
    const auto row = world.store->file(path);
    ASSERT_TRUE(row);
    // On the engine's queue, so the engine's own tick that the clock step
    // fires comes after this one and finds nothing left to do.
    BatchSummary second;
    engine.queue().sync([&] {
        world.clock->advance(static_cast<double>(row->backoffUntil - world.now() + 7200));
        world.markHot({path}, world.now() - 7200);
        second = engine.tick();
    });
    ASSERT_EQ(second.compressed, 1) << ::testing::PrintToString(world.logLines());
    const Saved after = savedNow(world);
    EXPECT_EQ(after.store, after.disk);
    EXPECT_EQ(second.savedBytes, after.disk - before.disk);
}

// Another program writes to the file while the kernel rewrites it: the
// engine leaves the file as that program made it, and what its compressed
// parts save is counted, as compsize finds it.
TEST(SavedTotalAsRoot, AFileWrittenDuringItsCompressionCountsWhatItsCompressedPartsSave) {
    if (!rootOrSkipped()) GTEST_SKIP() << "compsize needs root";
    TARNWICK_REQUIRE_BTRFS(volume);
    EngineWorld world(volume.path());
    std::string writeDuring;
    Engine& engine = watchingEngine(world, [&](OperationStep step) {
        if (step != OperationStep::afterPayload || writeDuring.empty()) return;
        // Rewrites its last quarter with bytes that do not compress.
        sys::UniqueFd fd(sys::open(writeDuring, O_WRONLY));
        ASSERT_TRUE(fd);
        const auto noise = test::seededBytes(1 << 20, 3);
        ASSERT_EQ(::pwrite(fd.get(), noise.data(), noise.size(), 3 << 20), static_cast<ssize_t>(noise.size()));
        ASSERT_EQ(::fsync(fd.get()), 0);
        writeDuring.clear();
    });
    const std::string path = placeLog(world, "shared.log", savedLogText(4 << 20, "GET"));
    ASSERT_FALSE(path.empty());
    writeDuring = path;
    const BatchSummary summary = tickWhenHot(world, engine, {path});
    ASSERT_TRUE(writeDuring.empty()) << "the compression never wrote its payload\n"
                                     << ::testing::PrintToString(world.logLines());
    EXPECT_EQ(summary.compressed, 0);
    engine.ingestQueue().sync([] {});
    const Saved now = savedNow(world);
    ASSERT_GT(now.disk, 1 << 20);
    EXPECT_EQ(now.store, now.disk);
    // Counted, so said: not only "deferred".
    EXPECT_EQ(world.logLinesStartingWith("partly compressed " + path + " saved " + std::to_string(now.disk) + ": ").size(),
              1u)
        << ::testing::PrintToString(world.logLines());
}

// A file of `size` bytes, all of it a hole but `data` at its middle, written
// beside the watched folder and renamed into place.
std::string placeSparseLog(EngineWorld& world, const std::string& relative, std::int64_t size, const std::string& data) {
    const std::string staging = world.files + "/../staging";
    std::filesystem::create_directories(staging);
    const std::string written = staging + "/sparse.log";
    sys::UniqueFd fd(sys::open(written, O_WRONLY | O_CREAT | O_TRUNC, 0644));
    if (!fd || ::ftruncate(fd.get(), size) != 0) return {};
    const std::int64_t at = size / 2 / 4096 * 4096;
    if (::pwrite(fd.get(), data.data(), data.size(), at) != static_cast<ssize_t>(data.size())) return {};
    if (::fsync(fd.get()) != 0) return {};
    const std::string path = world.files + "/" + relative;
    return std::rename(written.c_str(), path.c_str()) == 0 ? path : std::string();
}

// Calls `measure` on each regular file of the watched folders once, however
// many names it has there, and adds up what it answers.
std::int64_t eachFileOnce(EngineWorld& world, const std::function<std::int64_t(const std::string&)>& measure) {
    std::set<std::pair<std::uint64_t, std::uint64_t>> seen;
    std::int64_t total = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(world.files)) {
        struct stat st {};
        if (::lstat(entry.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (!seen.emplace(st.st_dev, st.st_ino).second) continue;
        total += measure(entry.path());
    }
    return total;
}

// What compsize finds the files of the watched folders save, each file once:
// over a folder it counts a hard-linked file's bytes under each name but its
// extents once, which would make the second name's bytes a saving.
std::int64_t compsizeSavingOfEachFileOnce(EngineWorld& world) {
    return eachFileOnce(world, [](const std::string& path) {
        const auto saving = compsizeSaving(path);
        EXPECT_TRUE(saving) << "compsize gave no total for " << path;
        return saving.value_or(0);
    });
}

// What the extent map, which every user may read, says the files of the
// watched folders save, each file once: those the store has no record of too.
std::int64_t extentMapSavingOfEachFileOnce(EngineWorld& world) {
    return eachFileOnce(world, [](const std::string& path) -> std::int64_t {
        sys::UniqueFd fd(sys::open(path, O_RDONLY | O_NOFOLLOW));
        EXPECT_TRUE(fd) << path;
        return fd ? FileOperations::estimatedSavedBytes(fd.get(), FileFacts::read(fd.get())) : 0;
    });
}

// What a process that may not read the extent items finds the counted files
// save: the estimate alone, over every file the store has a record of.
std::int64_t ordinaryUsersEstimate(EngineWorld& world) {
    std::int64_t total = 0;
    for (const auto& [hash, path] : world.store->trackedPaths(std::nullopt, 100000)) {
        sys::UniqueFd fd(sys::open(path, O_RDONLY | O_NOFOLLOW));
        if (!fd) continue;
        total += FileOperations::estimatedSavedBytes(fd.get(), FileFacts::read(fd.get()));
    }
    return total;
}

// Another program renames the file, rotates it (renames it and makes a new
// file under its name) or deletes it at any moment once the kernel rewrote
// it: the file that was compressed is verified where it is and counted, said
// as compressed; a deleted one is left alone. None is rewritten from its
// clone. A rename writes nothing: the change time it moves is no write.
TEST(SavedTotal, AFileMovedOrDeletedDuringItsCompressionIsSaidAsItIs) {
    TARNWICK_REQUIRE_BTRFS(volume);
    struct Case {
        std::string name;
        bool moved;
        bool replaced;  // a new file under the old name
        int compressed;
    };
    const std::vector<Case> cases = {
        {"renamed", true, false, 1},
        {"rotated", true, true, 1},
        {"deleted", false, false, 0},
    };
    const std::vector<OperationStep> steps = {OperationStep::afterPayload, OperationStep::beforeStamp,
                                              OperationStep::afterTimes, OperationStep::whileVerifying,
                                              OperationStep::afterVerify};
    for (const OperationStep when : steps) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name + " at " + toString(when));
            EngineWorld world(volume.path());
            std::string path;
            const std::string moved = world.files + "/server.log.1";
            const std::string fresh = "a new log\n";
            Engine& engine = watchingEngine(world, [&](OperationStep step) {
                if (step != when || path.empty()) return;
                if (c.moved) {
                    ASSERT_TRUE(renamedTo(path, moved));
                } else {
                    ASSERT_EQ(::unlink(path.c_str()), 0);
                }
                if (c.replaced) makeFile(world.files, "server.log", fresh);
                path.clear();
            });
            const std::string original = savedLogText(2 << 20, "GET");
            const std::string at = placeLog(world, "server.log", original);
            ASSERT_FALSE(at.empty());
            path = at;
            const BatchSummary summary = tickWhenHot(world, engine, {at});
            ASSERT_TRUE(path.empty());
            EXPECT_EQ(summary.compressed, c.compressed) << ::testing::PrintToString(world.logLines());
            // Nothing waits for another try; a deleted file is named.
            EXPECT_EQ(summary.deferred, 0) << ::testing::PrintToString(world.logLines());
            EXPECT_EQ(world.logLinesStartingWith("passed by " + at + ": deleted or moved away during its compression").size(),
                      c.moved ? 0u : 1u);
            EXPECT_TRUE(world.logLinesStartingWith("rolled back ").empty()) << ::testing::PrintToString(world.logLines());
            EXPECT_TRUE(world.logLinesStartingWith("partly compressed ").empty())
                << ::testing::PrintToString(world.logLines());
            EXPECT_EQ(world.logLinesStartingWith("compressed " + at + " saved ").size(), static_cast<std::size_t>(c.compressed));
            if (c.moved) {
                EXPECT_TRUE(waitFor([&] { return world.store->isTrackedCompressed(moved); }, 30));
                const auto bytes = test::readRaw(moved);
                EXPECT_EQ(std::string(bytes.begin(), bytes.end()), original);
                EXPECT_TRUE(FileFacts::read(moved).isCompressed());
            }
            engine.ingestQueue().sync([] {});
            EXPECT_EQ(world.store->isTrackedCompressed(at), false);
            if (c.replaced) {
                const auto bytes = test::readRaw(at);
                EXPECT_EQ(std::string(bytes.begin(), bytes.end()), fresh);
            }
            EXPECT_TRUE(world.journal->pending().empty());
        }
    }
}

// A folder of compressed logs moved out of the watched folders takes their
// records along, as a file moved out does; moved back, straight away or
// later, they count again.
TEST(SavedTotal, AFolderMovedOutTakesItsFilesRecordsAlong) {
    TARNWICK_REQUIRE_BTRFS(volume);
    struct Case {
        std::string name;
        bool backAtOnce;  // both moves before the engine took in the first
    };
    const std::vector<Case> cases = {{"moved out, then back", false}, {"moved out and straight back", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EngineWorld world(volume.path());
        Engine& engine = watchingEngine(world);
        const std::string outside = world.files + "/../outside";
        std::filesystem::create_directories(outside);
        std::filesystem::create_directories(world.files + "/logs/old");
        const std::string kept = placeLog(world, "kept.log", savedLogText(2 << 20, "HEAD"));
        const std::string a = placeLog(world, "logs/a.log", savedLogText(2 << 20, "GET"));
        const std::string b = placeLog(world, "logs/old/b.log", savedLogText(3 << 20, "PUT"));
        ASSERT_FALSE(kept.empty() || a.empty() || b.empty());
        ASSERT_EQ(tickWhenHot(world, engine, {kept, a, b}).compressed, 3) << ::testing::PrintToString(world.logLines());
        const std::int64_t all = world.store->totals().savedBytes;
        const std::int64_t keptAlone = world.store->file(kept)->savedBytes;
        ASSERT_GT(keptAlone, 0);
        ASSERT_GT(all, keptAlone);

        const std::string away = outside + "/logs";
        const auto tracked = [&](const std::string& path) { return world.store->isTrackedCompressed(path); };
        ASSERT_TRUE(renamedTo(world.files + "/logs", away));
        if (!c.backAtOnce) {
            EXPECT_TRUE(waitFor([&] { return !tracked(a) && !tracked(b); }, 30)) << ::testing::PrintToString(world.logLines());
            engine.ingestQueue().sync([] {});
            EXPECT_EQ(world.store->totals().savedBytes, keptAlone);
            EXPECT_TRUE(tracked(kept));
        }
        ASSERT_TRUE(renamedTo(away, world.files + "/logs"));
        EXPECT_TRUE(waitFor([&] { return tracked(a) && tracked(b); }, 30)) << ::testing::PrintToString(world.logLines());
        // Every event before a later file's is in, the removal too: both stay counted.
        const std::string marker = placeLog(world, "marker.log", savedLogText(64 << 10, "MARK"));
        ASSERT_TRUE(waitFor([&] { return world.store->hotAt(marker).has_value(); }, 30));
        engine.ingestQueue().sync([] {});
        EXPECT_TRUE(tracked(a) && tracked(b));
        // Measured again where the first count took the compression's own figure.
        EXPECT_LE(std::llabs(world.store->totals().savedBytes - all) * 100, all) << world.store->totals().savedBytes;
    }
}

// Another program appends to a log once the kernel rewrote it, and the run
// is killed as the compression returns, before the engine wrote what came of
// it: the journal entry went with the write, yet the next start counts what
// stays compressed as Tarnwick's own, not as another tool's.
TEST(SavedTotal, AKillBetweenALeftRewriteAndItsRecordLeavesTheFileCounted) {
    TARNWICK_REQUIRE_BTRFS(volume);
    EngineWorld world(volume.path());
    const std::string path = makeFile(world.files, "server.log", savedLogText(3 << 20, "GET"));
    Settings settings = world.baseSettings();
    settings.dryRun = false;
    const std::vector<std::uint8_t> more{'m', 'o', 'r', 'e', '\n'};
    auto ops = std::make_shared<FileOperations>(world.journal, [&](OperationStep step) {
        if (step == OperationStep::afterFullSync) test::appendDurably(path, more);
    });
    Engine::FileWork work;
    work.compress = [ops](const std::string& at, const CompressOptions& options) {
        const OperationOutcome outcome = ops->compress(at, options);
        if (outcome.kind() == OperationOutcome::Kind::changedDuringOperation) ::raise(SIGKILL);
        return outcome;
    };
    ASSERT_NO_FATAL_FAILURE(tickKilledInAChild(world, settings, ops, work, {path}));
    ASSERT_TRUE(FileFacts::read(path).isCompressed());
    ASSERT_TRUE(world.journal->pending().empty());

    ASSERT_FALSE(world.store->isTrackedCompressed(path));
    Engine& engine = world.make(settings);
    engine.start();
    engine.queue().sync([] {});
    EXPECT_TRUE(world.store->isTrackedCompressed(path));
    EXPECT_GT(world.store->totals().savedBytes, 1 << 20);
    EXPECT_EQ(world.logLinesStartingWith("recovered unrecorded " + path + " saved ").size(), 1u)
        << ::testing::PrintToString(world.logLines());
    EXPECT_FALSE(world.store->meta(Engine::compressingKey).has_value());
    // Kept by its volume's identity, as every record is, not by the device
    // number this mount gave it: a second name finds it after a remount too.
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    const std::pair<std::uint64_t, std::uint64_t> identity{sys::volumeIdentityAt(path, st.st_dev), st.st_ino};
    EXPECT_EQ(world.store->trackedIdentity(path), identity);
}

// A batch commits the store once per compressed file: the note of the file
// it is about to rewrite goes with the record of the one before. (It used
// to commit three or four times per file.)
TEST(SavedTotal, ABatchCommitsTheStoreOncePerCompressedFile) {
    TARNWICK_REQUIRE_BTRFS(volume);
    EngineWorld world(volume.path());
    constexpr int files = 8;
    std::vector<std::string> paths;
    for (int i = 0; i < files; ++i) {
        const std::string name = "server-" + std::to_string(i) + ".log";
        paths.push_back(makeFile(world.files, name, savedLogText(1 << 20, "GET" + std::to_string(i))));
    }
    Settings settings = world.baseSettings();
    settings.dryRun = false;
    Engine& engine = world.make(settings);
    engine.start();
    engine.queue().sync([] {});
    world.markHot(paths, world.now() - 7200);
    // Only the batch's own commits: events of the rewrites are taken in on
    // another thread meanwhile.
    struct Commits {
        std::thread::id batch;
        int count = 0;
    } commits;
    engine.queue().sync([&] { commits.batch = std::this_thread::get_id(); });
    const auto counted = [](void* data) {
        auto* seen = static_cast<Commits*>(data);
        if (std::this_thread::get_id() == seen->batch) ++seen->count;
        return 0;
    };
    {
        std::lock_guard hold(world.store->lock());
        sqlite3_commit_hook(world.store->db().handle(), counted, &commits);
    }
    BatchSummary summary;
    engine.queue().sync([&] { summary = engine.tick(); });
    {
        std::lock_guard hold(world.store->lock());
        sqlite3_commit_hook(world.store->db().handle(), nullptr, nullptr);
    }
    ASSERT_EQ(summary.compressed, files);
    for (const auto& path : paths) EXPECT_TRUE(world.store->isTrackedCompressed(path)) << path;
    EXPECT_FALSE(world.store->meta(Engine::compressingKey).has_value());
    // One before each rewrite, the batch's last with the last record, and a
    // few of the scan of the watched folder that the batch settles.
    EXPECT_GE(commits.count, files + 1);
    EXPECT_LT(commits.count, 2 * files);
}

// A run killed around the compressions of a batch of two files: at the end
// of the first, as the second begins (the first one's record waits for the
// second's note), and at the end of the second. At the next start every file
// that is compressed on the disk is counted, once, and the note is gone.
TEST(SavedTotal, AKillAroundTheCompressionsOfABatchLeavesEveryCompressedFileCounted) {
    TARNWICK_REQUIRE_BTRFS(volume);
    struct Case {
        const char* name;
        int call;      // the compression, counted from 1
        bool before;   // killed before it begins, else once it returned
        int compressed;
    };
    const Case cases[] = {
        {"first returned", 1, false, 1},
        {"second begins", 2, true, 1},
        {"second returned", 2, false, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EngineWorld world(volume.path());
        const std::vector<std::string> paths{makeFile(world.files, "a.log", savedLogText(2 << 20, "GET")),
                                             makeFile(world.files, "b.log", savedLogText(2 << 20, "PUT"))};
        Settings settings = world.baseSettings();
        settings.dryRun = false;
        Engine::FileWork work;
        auto calls = std::make_shared<int>(0);
        work.compress = [ops = world.ops, calls, c](const std::string& at, const CompressOptions& options) {
            const int call = ++*calls;
            if (call == c.call && c.before) ::raise(SIGKILL);
            const OperationOutcome outcome = ops->compress(at, options);
            if (call == c.call) ::raise(SIGKILL);
            return outcome;
        };
        ASSERT_NO_FATAL_FAILURE(tickKilledInAChild(world, settings, world.ops, work, paths));

        Engine& engine = world.make(settings);
        engine.start();
        engine.queue().sync([] {});
        int compressed = 0;
        for (const auto& path : paths) {
            const bool onDisk = FileFacts::read(path).isCompressed();
            compressed += onDisk ? 1 : 0;
            EXPECT_EQ(world.store->isTrackedCompressed(path), onDisk) << path;
        }
        EXPECT_EQ(compressed, c.compressed);
        EXPECT_GT(world.store->totals().savedBytes, static_cast<std::int64_t>(c.compressed) << 20);
        EXPECT_FALSE(world.store->meta(Engine::compressingKey).has_value());
        EXPECT_TRUE(world.journal->pending().empty());
    }
}

// Two compressions under way at once (after the batch's first, which runs
// alone), killed as the second returns while the first, its file compressed
// and its record queued, still waits: each had a note of its own, and the
// next start counts both.
TEST(SavedTotal, AKillWithTwoCompressionsUnderWayLeavesBothCounted) {
    TARNWICK_REQUIRE_BTRFS(volume);
    EngineWorld world(volume.path());
    const std::vector<std::string> paths{makeFile(world.files, "0.log", savedLogText(2 << 20, "POST")),
                                         makeFile(world.files, "a.log", savedLogText(2 << 20, "GET")),
                                         makeFile(world.files, "b.log", savedLogText(2 << 20, "PUT"))};
    Settings settings = world.baseSettings();
    settings.dryRun = false;
    const std::string overlapped = world.home + "/overlapped";  // made once both ran at once
    struct Shared {
        std::mutex lock;
        std::condition_variable changed;
        std::atomic<int> calls{0};
        bool firstDone = false;
    };
    auto shared = std::make_shared<Shared>();
    Engine::FileWork work;
    work.compress = [ops = world.ops, shared, overlapped](const std::string& at, const CompressOptions& options) {
        const int call = ++shared->calls;
        const OperationOutcome outcome = ops->compress(at, options);
        if (call == 1) return outcome;
        std::unique_lock hold(shared->lock);
        if (call == 2) {
            shared->firstDone = true;
            shared->changed.notify_all();
            // What came of it is never written: the kill comes first.
            shared->changed.wait_for(hold, std::chrono::seconds(60), [] { return false; });
            return outcome;
        }
        if (shared->changed.wait_for(hold, std::chrono::seconds(60), [&] { return shared->firstDone; })) {
            ::close(::open(overlapped.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        }
        ::raise(SIGKILL);
        return outcome;
    };
    ASSERT_NO_FATAL_FAILURE(tickKilledInAChild(world, settings, world.ops, work, paths, 2));
    EXPECT_TRUE(std::filesystem::exists(overlapped)) << "the two compressions did not run at once";
    for (const auto& path : paths) ASSERT_TRUE(FileFacts::read(path).isCompressed()) << path;
    EXPECT_TRUE(world.journal->pending().empty());

    Engine& engine = world.make(settings);
    engine.start();
    engine.queue().sync([] {});
    for (const auto& path : paths) EXPECT_TRUE(world.store->isTrackedCompressed(path)) << path;
    EXPECT_GT(world.store->totals().savedBytes, std::int64_t{3} << 20);
    EXPECT_EQ(world.logLinesStartingWith("recovered unrecorded " + paths[2] + " saved ").size(), 1u)
        << ::testing::PrintToString(world.logLines());
    test::expectNoCompressingNote(*world.store);
}

// A log appended to while Tarnwick was stopped, after a crash once its
// compression was rewritten: recovery keeps the appended version and counts
// what its compressed part saves. The change the next start finds (the
// events it missed) happened before that record, whichever of the two the
// engine takes in first: it is no churn, and the file stays counted.
TEST(SavedTotal, AChangeRecoveryCountedIsNoChurnWhenItsEventComesAfter) {
    TARNWICK_REQUIRE_BTRFS(volume);
    EngineWorld world(volume.path());
    Engine* engine = &watchingEngine(world);
    const std::string crashed = placeLog(world, "crashed.log", savedLogText(3 << 20, "PUT"));
    ASSERT_FALSE(crashed.empty());
    // Its event gives the store an identifier to resume from.
    ASSERT_TRUE(waitFor([&] { return world.store->hotAt(crashed).has_value(); }, 30));
    engine->ingestQueue().sync([] {});
    ASSERT_TRUE(world.store->lastEventID().has_value());
    world.engine->shutdown();

    ASSERT_NO_FATAL_FAILURE(test::compressCrashingAt(world.journal, crashed, OperationStep::afterTimes));
    const auto more = savedLogText(1 << 20, "PATCH");
    ASSERT_TRUE(test::appendDurably(crashed, std::vector<std::uint8_t>(more.begin(), more.end())));
    // Changed after it too: its event says when the missed ones are in.
    const std::string later = placeLog(world, "later.log", savedLogText(1 << 20, "GET"));
    ASSERT_FALSE(later.empty());

    Settings settings = world.baseSettings();
    settings.dryRun = false;
    engine = &world.make(settings);
    engine->setWatcherLatency(0.05);
    // The events wait until recovery has counted the file.
    std::promise<void> recovered;
    engine->ingestQueue().async([wait = recovered.get_future().share()] { wait.wait(); });
    engine->start();
    const std::string said = "recovered keptUserChange " + crashed;
    const bool sawRecovery = waitFor([&] { return !world.logLinesStartingWith(said).empty(); }, 30);
    recovered.set_value();
    ASSERT_TRUE(sawRecovery) << ::testing::PrintToString(world.logLines());
    ASSERT_TRUE(waitFor([&] { return world.store->hotAt(later).has_value(); }, 30));
    engine->ingestQueue().sync([] {});

    EXPECT_TRUE(world.store->isTrackedCompressed(crashed));
    EXPECT_TRUE(world.logLinesStartingWith("churn: ").empty()) << ::testing::PrintToString(world.logLines());
    EXPECT_GT(world.store->totals().savedBytes, 1 << 20);
}

// Each operation that changes what a record stands for, one after the other
// with watch running: a rename, a rotation, a deletion, a second name linked
// and the first removed, a file and a folder moved out of the watched folders
// and back, a restore to plain data, a crash after the rewrite, a sparse log.
// After each, `check` compares the saved total with the disk.
void everyOperationThatChangesWhatARecordStandsFor(EngineWorld& world,
                                                   const std::function<void(Engine&)>& check) {
    Engine* engine = &watchingEngine(world);
    const std::string outside = world.files + "/../outside";
    std::filesystem::create_directories(outside);
    // Counted throughout: no step compares nothing with nothing.
    const std::string base = placeLog(world, "base.log", savedLogText(2 << 20, "HEAD"));
    const std::string z = placeLog(world, "z.log", savedLogText(3 << 20, "GET"));
    const std::string r = placeLog(world, "r.log", savedLogText(2 << 20, "DELETE"));
    std::filesystem::create_directories(world.files + "/logs");
    const std::string inFolder = placeLog(world, "logs/c.log", savedLogText(2 << 20, "POST"));
    ASSERT_FALSE(base.empty() || z.empty() || r.empty() || inFolder.empty());
    ASSERT_EQ(tickWhenHot(world, *engine, {base, z, r, inFolder}).compressed, 4)
        << ::testing::PrintToString(world.logLines());

    const std::string r2 = world.files + "/r2.log";
    const std::string rotated = world.files + "/r2.log.1";
    const std::string z2 = world.files + "/z2.log";
    const std::string away = outside + "/z2.log";
    const std::string back = world.files + "/back.log";
    const std::string crashed = world.files + "/crashed.log";
    std::string sparse;
    const auto tracked = [&](const std::string& path) { return world.store->isTrackedCompressed(path); };
    struct Step {
        std::string name;
        std::function<void()> act;
        std::function<bool()> settled;
    };
    const std::vector<Step> steps = {
        {"renamed", [&] { ASSERT_TRUE(renamedTo(r, r2)); }, [&] { return tracked(r2); }},
        {"rotated: renamed, and a new log under its name",
         [&] {
             ASSERT_TRUE(renamedTo(r2, rotated));
             const std::string fresh = placeLog(world, "r2.log", savedLogText(64 << 10, "NEW"));
             ASSERT_FALSE(fresh.empty());
             // On disk, so that compsize finds the extents of a file left plain.
             sys::UniqueFd written(sys::open(fresh, O_RDONLY));
             ASSERT_TRUE(written);
             ASSERT_EQ(::fsync(written.get()), 0);
         },
         [&] { return tracked(rotated) && world.store->hotAt(r2).has_value(); }},
        {"the rotated log deleted", [&] { ASSERT_EQ(::unlink(rotated.c_str()), 0); }, [&] { return !tracked(rotated); }},
        {"a second name linked", [&] { ASSERT_EQ(::link(z.c_str(), z2.c_str()), 0); }, [] { return true; }},
        {"the first name removed", [&] { ASSERT_EQ(::unlink(z.c_str()), 0); }, [&] { return tracked(z2); }},
        {"moved out of the watched folders", [&] { ASSERT_TRUE(renamedTo(z2, away)); },
         [&] { return !tracked(z2); }},
        {"moved back under another name", [&] { ASSERT_TRUE(renamedTo(away, back)); }, [&] { return tracked(back); }},
        {"a folder moved out of the watched folders",
         [&] { ASSERT_TRUE(renamedTo(world.files + "/logs", outside + "/logs")); }, [&] { return !tracked(inFolder); }},
        {"the folder moved back", [&] { ASSERT_TRUE(renamedTo(outside + "/logs", world.files + "/logs")); },
         [&] { return tracked(inFolder); }},
        {"restored to plain data",
         [&] { ASSERT_EQ(engine->ops().decompress(back).kind(), OperationOutcome::Kind::decompressed); },
         [&] { return !tracked(back); }},
        {"a crash after the rewrite, then an append",
         [&] {
             world.engine->shutdown();
             ASSERT_FALSE(placeLog(world, "crashed.log", savedLogText(3 << 20, "PUT")).empty());
             ASSERT_NO_FATAL_FAILURE(test::compressCrashingAt(world.journal, crashed, OperationStep::afterTimes));
             const auto more = savedLogText(1 << 20, "PATCH");
             ASSERT_TRUE(test::appendDurably(crashed, std::vector<std::uint8_t>(more.begin(), more.end())));
             engine = &watchingEngine(world);
         },
         [&] { return tracked(crashed); }},
        {"a sparse log compressed",
         [&] {
             sparse = placeSparseLog(world, "sparse.log", 60 << 20, savedLogText(4 << 20, "TRACE"));
             ASSERT_FALSE(sparse.empty());
             ASSERT_EQ(tickWhenHot(world, *engine, {sparse}).compressed, 1) << ::testing::PrintToString(world.logLines());
         },
         [&] { return tracked(sparse); }},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        ASSERT_NO_FATAL_FAILURE(step.act());
        EXPECT_TRUE(waitFor(step.settled, 30)) << ::testing::PrintToString(world.logLines());
        engine->ingestQueue().sync([] {});
        check(*engine);
    }
}

// compsize searches the volume's extent tree, which only root may do. After
// each operation the saved total equals what compsize finds, and the
// estimate a process without root makes of the same files is within 1 % of
// it.
TEST(SavedTotalAsRoot, FollowsEveryOperationThatChangesWhatARecordStandsFor) {
    if (!rootOrSkipped()) GTEST_SKIP() << "compsize needs root";
    TARNWICK_REQUIRE_BTRFS(volume);
    EngineWorld world(volume.path());
    everyOperationThatChangesWhatARecordStandsFor(world, [&](Engine&) {
        const Saved now{world.store->totals().savedBytes, compsizeSavingOfEachFileOnce(world)};
        ASSERT_GT(now.disk, 1 << 20);
        EXPECT_EQ(now.store, now.disk);
        const std::int64_t estimate = ordinaryUsersEstimate(world);
        EXPECT_LE(std::llabs(estimate - now.disk) * 100, now.disk) << "estimate " << estimate;
    });
}

// The same as an ordinary user, who may not read the extent items: after
// each operation the saved total is within 1 % of what the extent map says
// every file of the watched folders saves, whether or not the store has a
// record of it.
TEST(SavedTotal, FollowsEveryOperationThatChangesWhatARecordStandsFor) {
    TARNWICK_REQUIRE_BTRFS(volume);
    EngineWorld world(volume.path());
    everyOperationThatChangesWhatARecordStandsFor(world, [&](Engine&) {
        const std::int64_t store = world.store->totals().savedBytes;
        const std::int64_t disk = extentMapSavingOfEachFileOnce(world);
        ASSERT_GT(disk, 1 << 20);
        EXPECT_LE(std::llabs(store - disk) * 100, disk) << "saved total " << store << ", extent map " << disk;
    });
}

// Mounting a volume of the test's own again needs root. A compressed log's
// record keeps its file across a remount that hands the volume another
// device number: a second name linked under watch and the first removed,
// the record goes to the second name, and the saved total stays.
TEST(SavedTotalAsRoot, ARecordKeepsItsFileThroughAHardLinkAfterARemount) {
    TARNWICK_REQUIRE_ROOT_TO_MOUNT();
    TARNWICK_REQUIRE_BTRFS(volume);
    test::TestMounts mounts;
    const auto image = mounts.image("mkfs.btrfs -q", 256);
    ASSERT_TRUE(image.has_value());
    EngineWorld world(volume.path());
    // The journal on the logs' own volume, which clones need; the store and
    // the log stay outside it, so that it can be unmounted.
    // Beside the watched folders, named without "..": the engine names
    // files by their plain paths.
    const std::string base = std::filesystem::path(world.files).parent_path().string();
    const std::string root = base + "/image";
    std::filesystem::create_directories(root);
    ASSERT_TRUE(mounts.mount(*image, root));
    const std::string logs = root + "/logs";
    std::filesystem::create_directories(logs);
    Settings settings = world.baseSettings();
    settings.include = {logs};
    settings.dryRun = false;
    const auto watching = [&]() -> Engine& {
        world.journal = std::make_shared<Journal>(root + "/journal");
        world.ops = std::make_shared<FileOperations>(world.journal);
        Engine& engine = world.make(settings);
        // The volume is small: room for the file is enough.
        engine.setHeadroomMargin(0);
        engine.setWatcherLatency(0.05);
        engine.start();
        engine.queue().sync([] {});
        EXPECT_TRUE(waitFor([&] { return engine.watcherRunning(); }));
        return engine;
    };
    const auto tracked = [&](const std::string& path) { return world.store->isTrackedCompressed(path); };

    Engine* engine = &watching();
    const std::string x = makeFile(root, "x10.staged", savedLogText(3 << 20, "GET"));
    const std::string x10 = logs + "/x10.log";
    ASSERT_TRUE(renamedTo(x, x10));
    ASSERT_EQ(tickWhenHot(world, *engine, {x10}).compressed, 1) << ::testing::PrintToString(world.logLines());
    const std::int64_t saved = world.store->totals().savedBytes;
    ASSERT_GT(saved, 1 << 20);
    struct stat before {};
    ASSERT_EQ(::stat(x10.c_str(), &before), 0);

    world.engine->shutdown();
    world.engine.reset();
    world.ops.reset();
    world.journal.reset();
    ASSERT_TRUE(mounts.remountUnderAnotherDevice(*image, root, base + "/spare"));
    struct stat after {};
    ASSERT_EQ(::stat(x10.c_str(), &after), 0);
    ASSERT_NE(after.st_dev, before.st_dev);
    ASSERT_EQ(after.st_ino, before.st_ino);

    engine = &watching();
    const std::string z10 = logs + "/z10.log";
    ASSERT_EQ(::link(x10.c_str(), z10.c_str()), 0);
    ASSERT_EQ(::unlink(x10.c_str()), 0);
    EXPECT_TRUE(waitFor([&] { return tracked(z10) && !tracked(x10); }, 30)) << ::testing::PrintToString(world.logLines());
    engine->ingestQueue().sync([] {});
    EXPECT_TRUE(tracked(z10));
    EXPECT_EQ(world.store->totals().compressed, 1);
    const std::int64_t now = world.store->totals().savedBytes;
    EXPECT_LE(std::llabs(now - saved) * 100, saved) << now;
    EXPECT_TRUE(world.logLinesStartingWith("churn: ").empty()) << ::testing::PrintToString(world.logLines());
    world.engine->shutdown();
    world.engine.reset();
}

// A log of 4 MiB inside a sparse file larger than the free space of its
// volume: its holes take no room and cost nothing, so it is worth
// compressing, there is room for it, and what it saves is its data's saving.
TEST(SavedTotal, ASparseFileIsJudgedByTheDataItHolds) {
    TARNWICK_REQUIRE_BTRFS(volume);
    EngineWorld world(volume.path());
    struct statvfs fs {};
    ASSERT_EQ(::statvfs(world.files.c_str(), &fs), 0);
    const std::int64_t free = static_cast<std::int64_t>(fs.f_bavail) * static_cast<std::int64_t>(fs.f_frsize);
    const std::int64_t size = (free + (1LL << 30)) / 4096 * 4096;
    Settings settings = world.baseSettings();
    settings.dryRun = false;
    Engine& engine = world.make(settings);
    engine.start();
    engine.queue().sync([] {});
    const std::string path = placeSparseLog(world, "sparse.log", size, savedLogText(4 << 20, "TRACE"));
    ASSERT_FALSE(path.empty());
    // The file's own event marks it hot too: the tick waits for it.
    ASSERT_EQ(tickWhenHot(world, engine, {path}).compressed, 1) << ::testing::PrintToString(world.logLines());
    const auto row = world.store->file(path);
    ASSERT_TRUE(row);
    sys::UniqueFd fd(sys::open(path, O_RDONLY));
    ASSERT_TRUE(fd);
    const std::int64_t estimate = FileOperations::estimatedSavedBytes(fd.get(), FileFacts::read(fd.get()));
    EXPECT_GT(estimate, 3 << 20);
    EXPECT_LE(std::llabs(row->savedBytes - estimate) * 100, estimate) << row->savedBytes;
}

// Another program appends to a log once the kernel's rewrite is over, at
// each point before the compression is recorded: between the rounds that
// finish the file, just before its stamp is taken, once it is verified. The
// appended line stays, and the saved total is what compsize finds.
TEST(SavedTotalAsRoot, AnAppendAfterTheRewriteStaysAndTheTotalIsWhatCompsizeFinds) {
    if (!rootOrSkipped()) GTEST_SKIP() << "compsize needs root";
    TARNWICK_REQUIRE_BTRFS(volume);
    for (const OperationStep when :
         {OperationStep::betweenRewriteRounds, OperationStep::beforeStamp, OperationStep::afterVerify}) {
        SCOPED_TRACE(toString(when));
        EngineWorld world(volume.path());
        std::string appendTo;
        const std::string line = "2026-12-15 GET request appended while it was compressed\n";
        Engine& engine = watchingEngine(world, [&](OperationStep step) {
            // The first rewrite stops half way, so that rounds finish the file.
            if (step == OperationStep::afterPayload) sys::testing::stopRewritesAt(std::nullopt);
            if (step != when || appendTo.empty()) return;
            const int fd = ::open(appendTo.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
            // On disk before the engine measures what the file's parts save.
            ASSERT_EQ(::fsync(fd), 0);
            ::close(fd);
            appendTo.clear();
        });
        const std::string text = savedLogText(4 << 20, "GET");
        const std::string path = placeLog(world, "appended.log", text);
        ASSERT_FALSE(path.empty());
        appendTo = path;
        sys::testing::stopRewritesAt(std::int64_t{2} << 20);
        const BatchSummary summary = tickWhenHot(world, engine, {path});
        sys::testing::stopRewritesAt(std::nullopt);
        ASSERT_TRUE(appendTo.empty()) << "the step was never reached";
        EXPECT_EQ(summary.compressed, 0);
        EXPECT_TRUE(world.logLinesStartingWith("rolled back ").empty()) << ::testing::PrintToString(world.logLines());
        sys::UniqueFd fd(sys::open(path, O_RDONLY));
        ASSERT_TRUE(fd);
        std::string read(text.size() + line.size() + 1, '\0');
        ASSERT_EQ(sys::pread(fd.get(), read.data(), read.size(), 0), static_cast<ssize_t>(text.size() + line.size()));
        read.resize(text.size() + line.size());
        EXPECT_TRUE(read == text + line) << "the appended line is lost";
        engine.ingestQueue().sync([] {});
        const Saved now = savedNow(world);
        EXPECT_EQ(now.store, now.disk);
    }
}

}  // namespace
}  // namespace tarnwick
