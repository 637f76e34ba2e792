#include <thread>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "EngineFixture.hpp"
#include "Platform/FileIO.hpp"
#include "Support/DiskUsage.hpp"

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
    const std::string path = makeFile(world.files, "server.log", savedLogText(1 << 20, "GET"));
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
    const std::string path = makeFile(world.files, "shared.log", savedLogText(4 << 20, "GET"));
    writeDuring = path;
    const BatchSummary summary = tickWhenHot(world, engine, {path});
    ASSERT_TRUE(writeDuring.empty());
    EXPECT_EQ(summary.compressed, 0);
    engine.ingestQueue().sync([] {});
    const Saved now = savedNow(world);
    ASSERT_GT(now.disk, 1 << 20);
    EXPECT_EQ(now.store, now.disk);
}

}  // namespace
}  // namespace tarnwick
