#include <gtest/gtest.h>

#include <filesystem>

#include "EngineFixture.hpp"
#include "Platform/FileIO.hpp"

namespace tarnwick {
namespace {

using test::EngineWorld;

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

TEST(EngineHeadless, ThirdJournalFailureStopsCompressionAndLeavesTheRestHot) {
    TARNWICK_REQUIRE_BTRFS(volume);
    EngineWorld world(volume.path());
    Settings settings = world.baseSettings();
    settings.dryRun = false;
    Engine& engine = world.make(settings);

    // Written before the watcher starts (see above).
    std::vector<std::string> paths;
    for (int i = 0; i < 5; ++i) paths.push_back(world.textFile("f" + std::to_string(i) + ".txt"));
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
    EXPECT_EQ(world.store->totals().hot, 5);
    EXPECT_EQ(world.store->due(world.now(), 3600, 10).size(), 2u);
    for (const auto& path : paths) EXPECT_FALSE(FileFacts::read(path).isCompressed()) << path;
    EXPECT_EQ(world.logLinesStartingWith("error ").size(), 3u);
    EXPECT_EQ(world.logLinesStartingWith("pass stopped: ").size(), 1u);
    EXPECT_EQ(engine.failure(), std::nullopt);
}

}  // namespace
}  // namespace tarnwick
