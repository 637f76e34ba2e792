#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "EngineFixture.hpp"
#include "Platform/FileStatus.hpp"
#include "Platform/MountGeneration.hpp"
#include "Platform/ResolvedPaths.hpp"
#include "Settings/PathPolicy.hpp"
#include "Support/TestMounts.hpp"

namespace tarnwick {
namespace {

using test::EngineWorld;

// An engine whose first scan is done, so that its ticks are those at rest.
Engine& restingEngine(EngineWorld& world) {
    Engine& engine = world.make();
    engine.start();
    const auto finished = [&] { return !world.logLinesStartingWith("scan finished").empty(); };
    for (int tick = 0; tick < 20 && !finished(); ++tick) world.advance(60);
    EXPECT_TRUE(finished()) << ::testing::PrintToString(world.logLines());
    world.advance(60);
    return engine;
}

// The paths resolved over a few ticks while the mount table stayed as it
// was: other programs mount and unmount as they go, so a stretch in which it
// changed is tried again. Nothing when it never stayed.
std::optional<std::uint64_t> resolvedOverQuietTicks(EngineWorld& world, int ticks) {
    for (int attempt = 0; attempt < 10; ++attempt) {
        const auto generation = sys::mountGeneration();
        const auto before = sys::testing::resolvedPaths();
        for (int tick = 0; tick < ticks; ++tick) world.advance(60);
        const auto resolved = sys::testing::resolvedPaths() - before;
        if (sys::mountGeneration() == generation) return resolved;
    }
    return std::nullopt;
}

// Ticks at rest resolve no path (once per mount point and tick, the safety
// list's Trash folders were); the cache moved and linked back is seen at the
// very next tick, which builds the policy again once.
TEST(EnginePolicyRefresh, TicksAtRestResolveNoPathAndALinkSwappedInIsSeenAtTheNextTick) {
    EngineWorld world;
    test::ScopedEnv cacheEnv{"XDG_CACHE_HOME", std::nullopt};
    Engine& engine = restingEngine(world);
    const std::string moved = world.files + "/cache-moved";
    ASSERT_FALSE(engine.policy().isBuiltInExcluded(moved + "/x"));

    EXPECT_EQ(resolvedOverQuietTicks(world, 5), std::optional<std::uint64_t>(0));

    ASSERT_EQ(::mkdir(moved.c_str(), 0700), 0);
    ASSERT_EQ(::symlink(moved.c_str(), (world.home + "/.cache").c_str()), 0);
    const auto beforeTick = sys::testing::resolvedPaths();
    world.advance(60);
    EXPECT_GT(sys::testing::resolvedPaths(), beforeTick);
    EXPECT_TRUE(engine.policy().isBuiltInExcluded(moved + "/x"));
    // Built again once: the next ticks are at rest again.
    EXPECT_EQ(resolvedOverQuietTicks(world, 3), std::optional<std::uint64_t>(0));
}

// A batch looks at the safety list's places once, not once for each of its
// files: a batch of six files looks as often as one of a single file, while
// the mount table stays as it was.
TEST(EnginePolicyRefresh, ABatchLooksAtTheSafetyListOnceWhateverItsSize) {
    EngineWorld world;
    Engine& engine = world.make();
    std::vector<std::string> paths;
    for (int i = 0; i < 7; ++i) paths.push_back(world.textFile("f" + std::to_string(i) + ".txt"));
    const auto looksOfABatch = [&](std::vector<std::string> batch) -> std::optional<std::uint64_t> {
        world.markHot(batch, world.now() - 7200);
        world.advance(60);
        const auto generation = sys::mountGeneration();
        const auto before = sys::testing::resolvedPathLooks();
        const BatchSummary summary = engine.processDue(100, std::nullopt, std::nullopt, true);
        EXPECT_EQ(summary.examined, static_cast<std::int64_t>(batch.size()));
        if (sys::mountGeneration() != generation) return std::nullopt;
        return sys::testing::resolvedPathLooks() - before;
    };
    for (int attempt = 0; attempt < 10; ++attempt) {
        const auto one = looksOfABatch({paths[0]});
        const auto six = looksOfABatch({paths.begin() + 1, paths.end()});
        if (!one || !six) continue;
        ASSERT_GT(*one, 0u);
        EXPECT_EQ(*six, *one);
        return;
    }
    FAIL() << "the mount table changed during every try";
}

// A volume mounted while the engine runs has its Trash folders on the safety
// list from the next tick, without waiting for the hourly rebuild.
TEST(EnginePolicyRefreshAsRoot, AVolumeMountedWhileTheEngineRunsHasItsTrashLeftOutAtTheNextTick) {
    TARNWICK_REQUIRE_ROOT_TO_MOUNT();
    test::TestMounts mounts;
    const auto image = mounts.image("mkfs.btrfs -q", 128);
    ASSERT_TRUE(image.has_value());
    EngineWorld world;
    Engine& engine = restingEngine(world);
    const std::string at = world.files + "/volume";
    const std::string trash = at + "/.Trash-" + std::to_string(::getuid());
    ASSERT_EQ(::mkdir(at.c_str(), 0700), 0);
    ASSERT_FALSE(engine.policy().isBuiltInExcluded(trash + "/files/x"));

    ASSERT_TRUE(mounts.mount(*image, at));
    const auto beforeTick = sys::testing::resolvedPaths();
    world.advance(60);
    EXPECT_GT(sys::testing::resolvedPaths(), beforeTick);
    EXPECT_TRUE(engine.policy().isBuiltInExcluded(trash + "/files/x"));
    EXPECT_TRUE(mounts.unmount(at));
}

}  // namespace
}  // namespace tarnwick
