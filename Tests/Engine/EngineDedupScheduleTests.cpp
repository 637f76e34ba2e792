#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <future>
#include <set>

#include "EngineFixture.hpp"

namespace tarnwick::test {
namespace {

enum class Started { nothing, walk, check };

std::string toString(Started s) {
    switch (s) {
        case Started::nothing: return "nothing";
        case Started::walk: return "a walk";
        case Started::check: return "a check";
    }
    return {};
}

// What one slice started, from the log: a walk logs its start, a check (of an
// empty folder, done in one slice) its summary.
Started startedBy(EngineWorld& world) {
    world.engine->dedupQueue().sync([] {});
    const bool walked = !world.logLinesStartingWith("duplicates: map walk started").empty();
    const bool checked = !world.logLinesStartingWith("duplicates: 0 groups, 0 copies").empty();
    if (walked && checked) return Started::nothing;  // never both in one slice
    if (walked) return Started::walk;
    if (checked) return Started::check;
    return Started::nothing;
}

Settings scheduleSettings(EngineWorld& world, DedupMode mode, double rescanDays) {
    Settings s = world.baseSettings();
    s.dryRun = false;
    s.dedupMode = mode;
    s.dedupRescanDays = rescanDays;
    s.dedupSourceFolders = {};
    return s;
}

TEST(EngineDedupSchedule, TheStoredTimesDecideWhatStarts) {
    struct Case {
        std::string name;
        DedupMode mode;
        std::optional<double> walkAgo;
        std::optional<double> checkAgo;
        double rescanDays;
        Started expected;
        bool sameFolders = true;  // the last walk covered the folders of the settings
        std::optional<std::int64_t> walkedMinSize = std::nullopt;  // the smallest size the map is kept for
    };
    const std::vector<Case> cases = {
        {"no walk yet", DedupMode::suggest, std::nullopt, std::nullopt, 30, Started::walk},
        {"a walk and no check yet", DedupMode::suggest, 100, std::nullopt, 30, Started::check},
        {"a check 86399 seconds old", DedupMode::suggest, 100000, 86399, 30, Started::nothing},
        {"a check 86400 seconds old", DedupMode::automatic, 100000, 86400, 30, Started::check},
        {"a walk 30 days old", DedupMode::suggest, 2592000, 10, 30, Started::walk},
        {"a walk 29 days old", DedupMode::suggest, 2591999, 10, 30, Started::nothing},
        {"no rescans", DedupMode::suggest, 2592000 * 3, 10, 0, Started::nothing},
        {"duplicates off", DedupMode::off, std::nullopt, std::nullopt, 30, Started::nothing},
        {"a recent walk of other folders", DedupMode::suggest, 100, 10, 30, Started::walk, false},
        {"a recent walk at a larger minimum", DedupMode::suggest, 100, 10, 30, Started::walk, true, 2 << 20},
        {"a recent walk at a smaller minimum", DedupMode::suggest, 100, 10, 30, Started::nothing, true, 1 << 19},
        {"a recent walk at the same minimum", DedupMode::suggest, 100, 10, 30, Started::nothing, true, 1 << 20},
    };
    for (const auto& c : cases) {
        EngineWorld world;
        Engine& engine = world.make(scheduleSettings(world, c.mode, c.rescanDays));
        const double now = world.clock->now();
        if (c.walkAgo) world.store->setMeta("dedup_walk_at", std::to_string(static_cast<std::int64_t>(now - *c.walkAgo)));
        if (c.walkAgo) world.store->setMeta("dedup_walk_roots", c.sameFolders ? engine.dedupWalkRoots() : "[\"/elsewhere\",null,null]");
        if (c.checkAgo) world.store->setMeta("dedup_at", std::to_string(static_cast<std::int64_t>(now - *c.checkAgo)));
        if (c.walkedMinSize) world.store->setMeta("dedup_walk_min_size", std::to_string(*c.walkedMinSize));
        engine.maybeStartDedup();
        EXPECT_EQ(toString(startedBy(world)), toString(c.expected)) << c.name;
        EXPECT_FALSE(engine.dedupRunning()) << c.name;
        if (c.mode == DedupMode::off) {
            EXPECT_FALSE(engine.refreshDuplicates(false)) << c.name;
            EXPECT_FALSE(engine.dedupActivity().has_value()) << c.name;
            EXPECT_FALSE(engine.dedupNextCheck().has_value()) << c.name;
        }
    }
}

// The map is kept for the smallest size a walk saw; while a larger minimum is
// in force, file events drop the rows below it, so the map is kept for that
// one from then on: lowered again while nothing runs, the next slice walks.
TEST(EngineDedupSchedule, ALargerMinimumInForceIsWhatTheMapIsKeptFor) {
    EngineWorld world;
    Settings settings = scheduleSettings(world, DedupMode::suggest, 30);
    settings.dedupMinSizeMiB = 1;
    Engine& engine = world.make(settings);
    engine.maybeStartDedup();
    ASSERT_EQ(startedBy(world), Started::walk);
    EXPECT_EQ(world.store->meta("dedup_walk_min_size"), std::to_string(1 << 20));

    settings.dedupMinSizeMiB = 3;
    world.update(settings);
    EXPECT_EQ(world.store->meta("dedup_walk_min_size"), std::to_string(3 << 20));
    world.engine->shutdown();

    settings.dedupMinSizeMiB = 4;
    Engine& started = world.make(settings);
    started.start();
    EXPECT_EQ(world.store->meta("dedup_walk_min_size"), std::to_string(4 << 20));
    world.engine->shutdown();

    settings.dedupMinSizeMiB = 2;
    Engine& lowered = world.make(settings);
    world.store->setMeta("dedup_at", std::to_string(world.now()));
    lowered.maybeStartDedup();
    lowered.dedupQueue().sync([] {});
    EXPECT_EQ(world.logLinesStartingWith("duplicates: map walk started").size(), 2u);
}

// A finished walk removes the check time, so the next slice checks.
TEST(EngineDedupSchedule, AWalkIsFollowedByACheckOnTheNextSlice) {
    EngineWorld world;
    Engine& engine = world.make(scheduleSettings(world, DedupMode::suggest, 30));
    world.store->setMeta("dedup_at", std::to_string(world.now()));
    engine.maybeStartDedup();
    EXPECT_EQ(startedBy(world), Started::walk);
    EXPECT_FALSE(world.store->meta("dedup_at").has_value());
    EXPECT_TRUE(world.store->meta("dedup_walk_at").has_value());
    engine.maybeStartDedup();
    world.engine->dedupQueue().sync([] {});
    EXPECT_EQ(world.logLinesStartingWith("duplicates: 0 groups, 0 copies").size(), 1u);
    EXPECT_EQ(engine.dedupNextCheck(), std::optional<double>(std::stod(*world.store->meta("dedup_at")) + 86400));
    // Neither the walk nor the check speaks of an index of large files.
    EXPECT_TRUE(world.logLinesStartingWith("duplicates: Spotlight").empty());
    EXPECT_TRUE(world.logLinesStartingWith("duplicates: Linux has no index").empty());
    EXPECT_EQ(world.logLinesStartingWith("duplicates: map walk started").front(), "duplicates: map walk started");
}

TEST(EngineDedupSchedule, ARequestedPassIsRefusedWhileDuplicateWorkRuns) {
    EngineWorld world;
    Engine& engine = world.make(scheduleSettings(world, DedupMode::suggest, 30));
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // Hold the duplicate queue so that the pass stays queued.
    engine.dedupQueue().async([released] { released.wait(); });
    ASSERT_TRUE(engine.refreshDuplicates(false));
    EXPECT_TRUE(engine.dedupRunning());
    EXPECT_FALSE(engine.refreshDuplicates(true));
    engine.maybeStartDedup();
    release.set_value();
    engine.dedupQueue().sync([] {});
    while (engine.dedupRunning()) engine.dedupQueue().sync([] {});
    // One pass ran: one walk, one check, no slice of the schedule beside it.
    EXPECT_EQ(world.logLinesStartingWith("duplicates: map walk started").size(), 1u);
    EXPECT_EQ(world.logLinesStartingWith("duplicates: 0 groups, 0 copies").size(), 1u);
    EXPECT_TRUE(engine.refreshDuplicates(false));
    engine.dedupQueue().sync([] {});
}

// A mapped file moved farther than the search near its old path looks, while
// nothing ran, after the periodic walk and before the check that follows it:
// that check walks the map again, as a requested check does, and its report
// holds every group; the check after the walk it asked for asks for no other.
TEST(EngineDedupSchedule, TheCheckAfterAWalkWalksAgainWhenAMappedFileMovedFar) {
    TARNWICK_REQUIRE_XFS(volume);
    EngineWorld world(volume.path());
    // The files' own dates read as old enough.
    world.clock->advance(static_cast<double>(std::time(nullptr)) + 3600 - world.clock->now());
    Settings settings = scheduleSettings(world, DedupMode::suggest, 30);
    settings.dedupMinSizeMiB = 0.1;
    settings.dedupMinAgeDays = 0;
    Engine& engine = world.make(settings);
    const std::string near = world.files + "/near";
    const std::string far = world.files + "/far/deeper/deepest";
    std::filesystem::create_directories(near);
    std::filesystem::create_directories(far);
    for (const char* name : {"a", "b"}) {
        const auto bytes = seededBytes(300000, static_cast<std::uint64_t>(name[0]));
        for (const char* copy : {"1", "2"}) makeFile(near, std::string(name) + copy, bytes);
    }
    const auto summaries = [&] {
        std::vector<std::string> out;
        for (const auto& line : world.logLinesStartingWith("duplicates: "))
            if (line.find(" groups, ") != std::string::npos) out.push_back(line);
        return out;
    };
    const auto slice = [&] {
        engine.maybeStartDedup();
        engine.dedupQueue().sync([] {});
    };
    slice();  // the walk
    slice();  // the check
    ASSERT_EQ(summaries().size(), 1u);
    ASSERT_EQ(summaries()[0].rfind("duplicates: 2 groups, 2 copies", 0), 0u) << summaries()[0];

    // The periodic walk, then the stop.
    world.clock->advance(30 * 86400);
    slice();
    ASSERT_EQ(world.logLinesStartingWith("duplicates: map walk done").size(), 2u);
    std::filesystem::rename(near + "/b2", far + "/b2");
    for (int i = 0; i < 5 && summaries().size() < 2; ++i) slice();
    ASSERT_EQ(summaries().size(), 2u);
    EXPECT_EQ(summaries()[1].rfind("duplicates: 2 groups, 2 copies", 0), 0u) << summaries()[1];
    EXPECT_EQ(world.logLinesStartingWith("duplicates: map walk started").size(), 3u);
    EXPECT_EQ(world.logLinesStartingWith("duplicates: mapped files moved farther").size(), 1u);
    const auto report = engine.dedupReport();
    ASSERT_TRUE(report.has_value());
    std::set<std::set<std::string>> groups;
    for (const auto& group : report->groups) {
        std::set<std::string> members{group.source.path};
        for (const auto& copy : group.copies) members.insert(copy.path);
        groups.insert(members);
    }
    EXPECT_EQ(groups, (std::set<std::set<std::string>>{{near + "/a1", near + "/a2"}, {near + "/b1", far + "/b2"}}));
}

// The tick offers duplicate work after its batch.
TEST(EngineDedupSchedule, TheTickStartsDuplicateWork) {
    EngineWorld world;
    Engine& engine = world.make(scheduleSettings(world, DedupMode::suggest, 30));
    engine.tick();
    EXPECT_EQ(startedBy(world), Started::walk);
}

}  // namespace
}  // namespace tarnwick::test
