#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <unistd.h>

#include "EngineFixture.hpp"
#include "Platform/FileIO.hpp"
#include "Platform/NativeCompression.hpp"
#include "Settings/Eligibility.hpp"
#include "Settings/Explain.hpp"
#include "Support/OtherUser.hpp"
#include "Support/DiskUsage.hpp"
#include "Support/FolderWrites.hpp"

namespace tarnwick {
namespace {

using test::compsizeSaving;

using test::EngineWorld;
using test::ingest;
using test::makeFile;
using test::waitFor;
using test::watchingEngine;

// Reads a file through the platform layer, as every program sees it.
std::vector<std::uint8_t> readThrough(const std::string& path) {
    sys::UniqueFd fd(sys::open(path, O_RDONLY));
    std::vector<std::uint8_t> out;
    if (!fd) return out;
    std::vector<std::uint8_t> chunk(65536);
    std::int64_t offset = 0;
    for (;;) {
        const ssize_t got = sys::pread(fd.get(), chunk.data(), chunk.size(), offset);
        if (got <= 0) break;
        out.insert(out.end(), chunk.begin(), chunk.begin() + got);
        offset += got;
    }
    return out;
}

std::vector<std::uint8_t> logText(std::size_t size, const std::string& word) {
    std::string text;
    while (text.size() < size) text += "2026-12-15 " + word + " request " + std::to_string(text.size() % 211) + " served\n";
    text.resize(size);
    return {text.begin(), text.end()};
}

std::string explainVerdict(const EngineWorld& world, const Settings& settings, const std::string& path) {
    return Explain::lines(path, settings, world.journal->directory()).back();
}

std::vector<std::uint8_t> concatenated(std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(EngineHeadless, HotFilesAreEstimatedInDryRunThenCompressedOnTheTimer) {
    TARNWICK_REQUIRE_BTRFS(volume);
    EngineWorld world(volume.path());
    Engine& engine = world.make();

    // Written before the watcher starts: an event for these writes, delivered
    // late on a busy machine, would mark them hot again in the middle of the test.
    std::vector<std::string> texts;
    for (int i = 0; i < 3; ++i) texts.push_back(world.textFile("doc" + std::to_string(i) + ".txt", 150000 + i * 10000));
    const std::string noise = world.noiseFile("noise.bin");
    engine.start();
    std::vector<std::vector<std::uint8_t>> originals;
    for (const auto& path : texts) originals.push_back(test::readRaw(path));
    world.markHot({texts[0], texts[1], texts[2], noise});

    // Within the cool-down nothing is due.
    world.advance(60);
    Totals totals = world.store->totals();
    EXPECT_EQ(totals.hot, 4);
    EXPECT_EQ(totals.queued, 0);

    // After it, the dry run estimates what compression would save.
    world.advance(3600);
    totals = world.store->totals();
    EXPECT_EQ(totals.hot, 0);
    EXPECT_EQ(totals.queued, 3);
    EXPECT_EQ(totals.skipped, 1);
    EXPECT_GT(totals.estimatedBytes, 3 * 100000);
    EXPECT_EQ(totals.compressed, 0);
    for (const auto& path : texts) EXPECT_FALSE(FileFacts::read(path).isCompressed()) << path;

    // Leaving dry run: the files come back hot and are compressed.
    Settings settings = world.baseSettings();
    settings.dryRun = false;
    engine.update(settings);
    world.markHot(texts);
    world.advance(3600);
    world.advance(60);
    totals = world.store->totals();
    for (const auto& path : texts) EXPECT_EQ(world.store->hotAt(path), std::nullopt) << path;
    EXPECT_EQ(totals.compressed, 3);
    std::int64_t logged = 0;
    for (const auto& line : world.logLinesStartingWith("compressed ")) logged += std::stoll(line.substr(line.rfind(' ') + 1));
    EXPECT_EQ(totals.savedBytes, logged);
    EXPECT_GT(totals.savedBytes, 3 * 100000);
    for (std::size_t i = 0; i < texts.size(); ++i) {
        EXPECT_TRUE(FileFacts::read(texts[i]).isCompressed()) << texts[i];
        EXPECT_EQ(readThrough(texts[i]), originals[i]) << texts[i];
    }
    EXPECT_FALSE(FileFacts::read(noise).isCompressed());
}

TEST(EngineHeadless, WithoutTransparentCompressionFilesAreOnlyEstimatedEvenOutOfDryRun) {
    TARNWICK_REQUIRE_XFS(volume);
    EngineWorld world(volume.path());
    Settings settings = world.baseSettings();
    settings.dryRun = false;
    Engine& engine = world.make(settings);

    // Written before the watcher starts (see above).
    std::vector<std::string> texts;
    for (int i = 0; i < 2; ++i) texts.push_back(world.textFile("doc" + std::to_string(i) + ".txt", 150000));
    engine.start();
    std::vector<std::vector<std::uint8_t>> originals;
    for (const auto& path : texts) originals.push_back(test::readRaw(path));
    world.markHot(texts);
    world.advance(3600);
    world.advance(60);

    const Totals totals = world.store->totals();
    EXPECT_EQ(totals.compressed, 0);
    EXPECT_EQ(totals.queued, 2);
    EXPECT_GT(totals.estimatedBytes, 2 * 100000);
    EXPECT_TRUE(world.logLinesStartingWith("compressed ").empty());
    for (std::size_t i = 0; i < texts.size(); ++i) {
        EXPECT_FALSE(FileFacts::read(texts[i]).isCompressed()) << texts[i];
        EXPECT_EQ(test::readRaw(texts[i]), originals[i]) << texts[i];
    }
}

// Estimating on a volume without transparent compression, in dry run or out
// of it, writes nothing in the user's folder: no file opened for writing (its
// close would queue it again, for ever) and no probe file made beside it.
TEST(EngineHeadless, EstimatingWritesNothingInTheUsersFolder) {
    TARNWICK_REQUIRE_XFS(volume);
    for (const bool dryRun : {true, false}) {
        SCOPED_TRACE(dryRun ? "dry run" : "out of dry run");
        EngineWorld world(volume.path());
        Settings settings = world.baseSettings();
        settings.dryRun = dryRun;
        Engine& engine = world.make(settings);
        const std::string text = world.textFile("doc.txt", 150000);
        test::FolderWrites writes(world.files);
        ASSERT_TRUE(writes.watching());
        engine.start();
        world.markHot({text});
        world.advance(3600);
        world.advance(60);
        engine.queue().sync([] {});

        EXPECT_GT(world.store->totals().estimatedBytes, 100000);
        EXPECT_EQ(writes.take(), std::vector<std::string>{});
    }
}

// With compressions side by side too: they wait for a first one that went well.
TEST(EngineHeadless, ThirdJournalFailureStopsCompressionAndLeavesTheRestHot) {
    TARNWICK_REQUIRE_BTRFS(volume);
    for (const std::int64_t lanes : {1, 3}) {
        SCOPED_TRACE("lanes " + std::to_string(lanes));
        EngineWorld world(volume.path());
        Settings settings = world.baseSettings();
        settings.dryRun = false;
        Engine& engine = world.make(settings);
        engine.setCompressionLanesForTesting(static_cast<std::size_t>(lanes));

        // Written before the watcher starts (see above).
        std::vector<std::string> paths;
        for (int i = 0; i < 6; ++i) paths.push_back(world.textFile("f" + std::to_string(i) + ".txt"));
        engine.start();
        engine.queue().sync([] {});  // start-up recovery has run
        world.markHot(paths, world.now() - 7200);
        // The journal folder goes away under the running engine: no clone and no
        // entry can be made, while the lock stays held.
        std::filesystem::remove_all(world.journal->directory());

        const BatchSummary summary = engine.tick();
        EXPECT_EQ(summary.examined, 3);
        EXPECT_EQ(summary.deferred, 3);
        EXPECT_EQ(summary.compressed, 0);
        EXPECT_EQ(world.store->totals().hot, 6);
        EXPECT_EQ(world.store->due(world.now(), 3600, 10).size(), 3u);
        for (const auto& path : paths) EXPECT_FALSE(FileFacts::read(path).isCompressed()) << path;
        EXPECT_EQ(world.logLinesStartingWith("error ").size(), 3u);
        EXPECT_EQ(world.logLinesStartingWith("pass stopped: ").size(), 1u);
        EXPECT_EQ(engine.failure(), std::nullopt);
    }
}


// Once the file's own creation came in as an event, it is made cold and
// handled by one tick: the number the tick compressed.
int compressedByOneTick(EngineWorld& world, Engine& engine, const std::string& path) {
    EXPECT_TRUE(waitFor([&] { return world.store->hotAt(path).has_value(); }, 30)) << path;
    // A busy machine may deliver the write's last event after the row was
    // marked cold, which makes it hot again: a tick that examined nothing
    // while the row stands is tried again once the row is marked cold anew.
    for (int attempt = 0;; ++attempt) {
        engine.ingestQueue().sync([] {});
        world.markHot({path}, world.now() - 7200);
        const auto batch = engine.tick();
        if (batch.compressed != 0 || batch.examined != 0 || attempt == 4 || !world.store->hotAt(path))
            return static_cast<int>(batch.compressed);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

// A compressed log that keeps growing: its new bytes are plain, so it is a
// candidate again, its write is churn like any other, and after the back-off
// it is compressed once more, its record replaced and the totals still those
// of the disk. With `measured`, the saved total is what compsize shows.
void expectCompressedAgainAfterItsBackOff(bool measured) {
    TARNWICK_REQUIRE_BTRFS(volume);
    EngineWorld world(volume.path());
    Engine& engine = watchingEngine(world);
    const Settings settings = engine.settings();
    const auto expectSavedAsOnDisk = [&] {
        if (measured) {
            EXPECT_EQ(world.store->totals().savedBytes, compsizeSaving(world.files));
        } else {
            EXPECT_GT(world.store->totals().savedBytes, 0);
        }
    };

    const auto first = logText(1 << 20, "GET");
    const std::string path = makeFile(world.files, "server.log", first);
    ASSERT_EQ(compressedByOneTick(world, engine, path), 1) << ::testing::PrintToString(world.logLines());
    ASSERT_TRUE(FileFacts::read(path).isCompressed());
    ASSERT_EQ(world.store->totals().compressed, 1);
    expectSavedAsOnDisk();

    // Right after its compression the file is no candidate: the remainder
    // btrfs kept plain never qualifies, and the compression's own event is
    // not churn.
    const std::string compressedVerdict = "would compress now: no, " + toString(SkipReason::alreadyCompressed);
    EXPECT_EQ(Eligibility{}.skipReason(FileFacts::read(path), path), SkipReason::alreadyCompressed);
    EXPECT_EQ(explainVerdict(world, settings, path), compressedVerdict);
    ingest(engine, {FileEvent{path, false, 1}});
    EXPECT_FALSE(world.store->hotAt(path));
    EXPECT_TRUE(world.logLinesStartingWith("churn: ").empty());

    const auto more = logText(3 << 20, "POST");
    ASSERT_TRUE(test::appendDurably(path, more));
    EXPECT_EQ(Eligibility{}.skipReason(FileFacts::read(path), path), std::nullopt);
    // The running engine may still be reading the file for the append's
    // event; explain rightly says so until it is done.
    const std::string yes = "would compress now: yes, once it is cold and its sample shrinks enough";
    // It may open the file again for the append's next event, so the verdict
    // is read until it is yes, not once more afterwards.
    EXPECT_TRUE(waitFor([&] { return explainVerdict(world, settings, path) == yes; }, 10))
        << explainVerdict(world, settings, path);

    // The write reaches the engine as a file event.
    EXPECT_TRUE(waitFor([&] { return !world.logLinesStartingWith("churn: ").empty(); }, 30));
    engine.ingestQueue().sync([] {});
    EXPECT_EQ(world.store->hotAt(path), world.now());
    EXPECT_EQ(world.logLinesStartingWith("churn: "),
              std::vector<std::string>{"churn: " + path + " came back decompressed"});
    const auto row = world.store->file(path);
    ASSERT_TRUE(row);
    EXPECT_GT(row->backoffUntil, world.now() + 3600);
    // The parts compressed before still save what they saved.
    expectSavedAsOnDisk();

    // Within the back-off nothing happens; after it, the file is compressed again.
    world.advance(3600);
    world.advance(60);
    EXPECT_EQ(world.logLinesStartingWith("compressed ").size(), 1u);
    world.advance(row->backoffUntil - world.now() + 3600);
    world.advance(60);
    EXPECT_EQ(world.logLinesStartingWith("compressed ").size(), 2u);
    EXPECT_FALSE(world.store->hotAt(path));
    EXPECT_EQ(readThrough(path), concatenated(first, more));
    EXPECT_EQ(Eligibility{}.skipReason(FileFacts::read(path), path), SkipReason::alreadyCompressed);
    const Totals totals = world.store->totals();
    EXPECT_EQ(totals.compressed, 1);
    expectSavedAsOnDisk();
    EXPECT_GT(totals.savedBytes, 3 << 20);
}

TEST(EngineHeadless, AFileWrittenAfterItsCompressionIsCompressedAgainAfterItsBackOff) {
    expectCompressedAgainAfterItsBackOff(false);
}

// compsize reads btrfs's extent items, which needs root.
TEST(EngineHeadlessAsRoot, AFileWrittenAfterItsCompressionIsCompressedAgainAfterItsBackOff) {
    TARNWICK_REQUIRE_ROOT("compsize reading btrfs's extent items");
    expectCompressedAgainAfterItsBackOff(true);
}

// New bytes that do not compress leave nothing to gain: the file stays
// compressed, with no hot row and no churn, and is not tried again and again.
TEST(EngineHeadless, IncompressibleBytesWrittenAfterCompressionDoNotMakeACandidate) {
    TARNWICK_REQUIRE_BTRFS(volume);
    EngineWorld world(volume.path());
    Engine& engine = watchingEngine(world);

    const std::string path = makeFile(world.files, "archive.log", logText(1 << 20, "GET"));
    ASSERT_EQ(compressedByOneTick(world, engine, path), 1) << ::testing::PrintToString(world.logLines());
    ASSERT_TRUE(test::appendDurably(path, test::seededBytes(3 << 20, 11)));
    sys::UniqueFd fd(sys::open(path, O_RDONLY));
    ASSERT_TRUE(fd);
    sys::ExtentShares shares;
    ASSERT_EQ(sys::extentShares(fd.get(), &shares), 0);
    ASSERT_GE(shares.plainBytes(), 3 << 20);  // the new bytes are there, plain

    EXPECT_EQ(Eligibility{}.skipReason(FileFacts::read(path), path), SkipReason::alreadyCompressed);
    // Events keep their order: once a file written after the append is
    // queued, the append's own events were ingested.
    const std::string later = world.textFile("later.txt");
    EXPECT_TRUE(waitFor([&] { return world.store->hotAt(later).has_value(); }, 30));
    engine.ingestQueue().sync([] {});
    EXPECT_FALSE(world.store->hotAt(path));
    EXPECT_TRUE(world.logLinesStartingWith("churn: ").empty());
    EXPECT_TRUE(world.store->isTrackedCompressed(path));
}

}  // namespace
}  // namespace tarnwick
