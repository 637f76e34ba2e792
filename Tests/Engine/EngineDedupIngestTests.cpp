#include <gtest/gtest.h>

#include "EngineFixture.hpp"
#include "Platform/Sys.hpp"

namespace tarnwick::test {
namespace {

std::optional<DedupMapRow> mapRow(StateStore& store, const std::string& path) {
    for (auto& row : store.dedupMapRows(0))
        if (row.path == path) return row;
    return std::nullopt;
}

TEST(EngineDedupIngest, ChangedFilesKeepTheDuplicateMapCurrent) {
    struct Case {
        const char* name;
        DedupMode mode;
        std::size_t size;
        bool mapped;  // a row with the file's path afterwards
        bool hot;
    };
    const Case cases[] = {
        {"an archive with duplicates on is mapped, not queued", DedupMode::suggest, 5 << 20, true, false},
        {"with duplicates off it is skipped before any look", DedupMode::off, 5 << 20, false, false},
        {"below the duplicate minimum its row goes", DedupMode::automatic, (1 << 20) - 1, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EngineWorld world;
        Settings settings = world.baseSettings();
        settings.dedupMode = c.mode;
        settings.dedupMinSizeMiB = 1;
        Engine& engine = world.make(settings);
        const std::string path = world.noiseFile("Backup.ZIP", c.size);
        sys::FileStatus status;
        ASSERT_EQ(sys::lstat(path, &status), 0);
        world.store->writeDedupMap({{status.dev, status.ino, 1, 1, "/old/name"}}, {});
        ingest(engine, {FileEvent{path, false, 7}});
        const auto row = mapRow(*world.store, path);
        EXPECT_EQ(row.has_value(), c.mapped);
        if (row) {
            EXPECT_EQ(*row, (DedupMapRow{status.dev, status.ino, status.size, world.now(), path}));
        }
        const bool oldRowLeft = mapRow(*world.store, "/old/name").has_value();
        EXPECT_EQ(oldRowLeft, c.mode == DedupMode::off);
        EXPECT_EQ(world.store->hotAt(path).has_value(), c.hot);
        EXPECT_EQ(world.store->meta("last_event_id"), "7");
    }
}

TEST(EngineDedupIngest, AFailedMapWriteRetainsTheBatch) {
    EngineWorld world;
    Settings settings = world.baseSettings();
    settings.dedupMode = DedupMode::suggest;
    settings.dedupMinSizeMiB = 0.1;
    Engine& engine = world.make(settings);
    const std::string path = world.noiseFile("big.bin", 300000);
    {
        std::lock_guard hold(world.store->lock());
        world.store->db().exec("CREATE TRIGGER refuse BEFORE INSERT ON dedup_map BEGIN SELECT RAISE(ABORT, 'no'); END");
    }
    ingest(engine, {FileEvent{path, false, 9}});
    EXPECT_FALSE(world.store->meta("last_event_id"));
    ASSERT_EQ(world.logLinesStartingWith("state write failed (duplicate map 1 files): ").size(), 1u);
    {
        std::lock_guard hold(world.store->lock());
        world.store->db().exec("DROP TRIGGER refuse");
    }
    ingest(engine, {FileEvent{"", false, 10}});  // the retained event is applied with the next batch
    EXPECT_TRUE(mapRow(*world.store, path));
    EXPECT_EQ(world.store->meta("last_event_id"), "10");
}

}  // namespace
}  // namespace tarnwick::test
