#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "EngineFixture.hpp"

namespace tarnwick {
namespace {

using test::EngineWorld;
using test::makeFile;

std::string episodeText(std::size_t size, const std::string& word) {
    std::string out;
    while (out.size() < size) out += "2026-12-15 " + word + " line " + std::to_string(out.size() % 977) + " served\n";
    out.resize(size);
    return out;
}

bool btrfsSucceeds(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// A btrfs subvolume that its owner makes read-only for a while, as a whole
// volume mounted read-only would be: every write to it fails with EROFS.
TEST(ReadOnlyEpisode, FilesOfAVolumeReadOnlyForAWhileStayCandidates) {
    TARNWICK_REQUIRE_BTRFS(volume);
    EngineWorld world(volume.path());
    const std::string files = world.files + "/data";
    ASSERT_TRUE(btrfsSucceeds("btrfs subvolume create '" + files + "'"));
    Settings settings = world.baseSettings();
    settings.dryRun = false;
    Engine& engine = world.make(settings);
    std::vector<std::string> paths;
    for (int i = 0; i < 4; ++i) paths.push_back(makeFile(files, "f" + std::to_string(i) + ".log", episodeText(300000, "GET")));
    engine.start();
    engine.queue().sync([] {});
    world.markHot(paths, world.now() - 7200);

    ASSERT_TRUE(btrfsSucceeds("btrfs property set -ts '" + files + "' ro true"));
    BatchSummary during;
    engine.queue().sync([&] { during = engine.tick(); });
    EXPECT_TRUE(btrfsSucceeds("btrfs property set -ts '" + files + "' ro false"));
    EXPECT_EQ(during.compressed, 0);
    EXPECT_EQ(during.skipped, 0) << ::testing::PrintToString(world.logLines());
    EXPECT_EQ(during.deferred, 4);
    for (const auto& path : paths) EXPECT_TRUE(world.store->hotAt(path)) << path;
    EXPECT_EQ(world.logLinesStartingWith("deferred ").size(), 4u);

    // Writable again: after a cool-down the files are compressed.
    BatchSummary after;
    engine.queue().sync([&] {
        world.clock->advance(7200);
        after = engine.tick();
    });
    EXPECT_EQ(after.compressed, 4) << ::testing::PrintToString(world.logLines());
}

// A journal folder marked no-copy-on-write can hold no clone of a
// copy-on-write file: the journal's failure, not the files'. They stay
// candidates, and the pass stops with that reason.
TEST(JournalWithoutClones, ANoCopyOnWriteJournalFolderStopsThePassWithItsReason) {
    TARNWICK_REQUIRE_BTRFS(volume);
    EngineWorld world(volume.path());
    ASSERT_TRUE(test::markNoCopyOnWrite(world.journal->directory()));
    Settings settings = world.baseSettings();
    settings.dryRun = false;
    Engine& engine = world.make(settings);
    std::vector<std::string> paths;
    for (int i = 0; i < 4; ++i) paths.push_back(world.textFile("f" + std::to_string(i) + ".txt"));
    engine.start();
    engine.queue().sync([] {});
    world.markHot(paths, world.now() - 7200);

    BatchSummary summary;
    engine.queue().sync([&] { summary = engine.tick(); });
    EXPECT_EQ(summary.compressed, 0);
    EXPECT_EQ(summary.skipped, 0) << ::testing::PrintToString(world.logLines());
    for (const auto& path : paths) EXPECT_TRUE(world.store->hotAt(path)) << path;
    const auto stops = world.logLinesStartingWith("pass stopped: ");
    ASSERT_EQ(stops.size(), 1u) << ::testing::PrintToString(world.logLines());
    EXPECT_NE(stops[0].find("no-copy-on-write"), std::string::npos) << stops[0];
}

}  // namespace
}  // namespace tarnwick
