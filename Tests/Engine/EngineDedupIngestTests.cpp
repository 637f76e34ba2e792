#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <set>

#include "EngineFixture.hpp"
#include "Dedup/DedupFinder.hpp"
#include "Settings/RuleSet.hpp"
#include "Platform/Sys.hpp"
#include "Platform/Volume.hpp"
#include "Support/OtherUser.hpp"
#include "Support/LoopVolume.hpp"
#include "Support/SubvolumeTree.hpp"

namespace tarnwick::test {
namespace {

std::optional<DedupMapRow> mapRow(StateStore& store, const std::string& path) {
    for (auto& row : store.dedupMapRows(0))
        if (row.path == path) return row;
    return std::nullopt;
}

// An engine that keeps the duplicate map, for files of 0.1 MiB and more.
Engine& withDuplicates(EngineWorld& world) {
    Settings settings = world.baseSettings();
    settings.dedupMode = DedupMode::suggest;
    settings.dedupMinSizeMiB = 0.1;
    return world.make(settings);
}

// Makes every write of a map row fail, or lets them through again.
void refuseMapWrites(EngineWorld& world, bool refuse) {
    std::lock_guard hold(world.store->lock());
    world.store->db().exec(refuse ? "CREATE TRIGGER refuse BEFORE INSERT ON dedup_map BEGIN SELECT RAISE(ABORT, 'no'); END"
                                  : "DROP TRIGGER refuse");
}

// Files on a volume that can clone: only there does the map keep rows.
TEST(EngineDedupIngest, ChangedFilesKeepTheDuplicateMapCurrent) {
    TARNWICK_REQUIRE_XFS(volume);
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
        EngineWorld world(volume.path());
        Settings settings = world.baseSettings();
        settings.dedupMode = c.mode;
        settings.dedupMinSizeMiB = 1;
        Engine& engine = world.make(settings);
        const std::string path = world.noiseFile("Backup.ZIP", c.size);
        sys::FileStatus status;
        ASSERT_EQ(sys::lstat(path, &status), 0);
        const std::uint64_t identity = sys::volumeIdentity(status, path);
        world.store->writeDedupMap({{identity, status.ino, 1, 1, "/old/name"}}, {});
        ingest(engine, {FileEvent{path, false, 7}});
        const auto row = mapRow(*world.store, path);
        EXPECT_EQ(row.has_value(), c.mapped);
        if (row) {
            EXPECT_EQ(*row, (DedupMapRow{identity, status.ino, status.size, world.now(), path}));
        }
        const bool oldRowLeft = mapRow(*world.store, "/old/name").has_value();
        EXPECT_EQ(oldRowLeft, c.mode == DedupMode::off);
        EXPECT_EQ(world.store->hotAt(path).has_value(), c.hot);
        EXPECT_EQ(world.store->meta("last_event_id"), "7");
    }
}

TEST(EngineDedupIngest, AFailedMapWriteRetainsTheBatch) {
    TARNWICK_REQUIRE_XFS(volume);
    EngineWorld world(volume.path());
    Engine& engine = withDuplicates(world);
    const std::string path = world.noiseFile("big.bin", 300000);
    refuseMapWrites(world, true);
    ingest(engine, {FileEvent{path, false, 9}});
    EXPECT_FALSE(world.store->meta("last_event_id"));
    ASSERT_EQ(world.logLinesStartingWith("state write failed (duplicate map 1 files): ").size(), 1u);
    refuseMapWrites(world, false);
    ingest(engine, {FileEvent{"", false, 10}});  // the retained event is applied with the next batch
    EXPECT_TRUE(mapRow(*world.store, path));
    EXPECT_EQ(world.store->meta("last_event_id"), "10");
}

// A folder moved inside the watched trees takes every map row below it along
// (and none of a folder whose name merely starts the same); a moved file
// takes its own. All in the batch's one transaction.
TEST(EngineDedupIngest, MovedFilesAndFoldersTakeTheirMapRowsAlong) {
    TARNWICK_REQUIRE_XFS(volume);
    EngineWorld world(volume.path());
    Engine& engine = withDuplicates(world);
    const std::string f = world.files;
    for (const auto* folder : {"/a/sub", "/ab", "/c", "/moved"}) std::filesystem::create_directories(f + folder);
    const std::vector<std::string> before = {f + "/a/one.bin", f + "/a/sub/two.bin", f + "/ab/three.bin",
                                             f + "/c/four.bin"};
    std::vector<DedupMapRow> rows;
    for (const auto& path : before) {
        const auto name = std::filesystem::path(path);
        makeFile(name.parent_path().string(), name.filename().string(), seededBytes(200000, 3));
        sys::FileStatus status;
        ASSERT_EQ(sys::lstat(path, &status), 0);
        rows.push_back({sys::volumeIdentity(status, path), status.ino, status.size, 5, path});
    }
    world.store->writeDedupMap(rows, {});

    std::filesystem::rename(f + "/a", f + "/moved/a2");
    std::filesystem::rename(f + "/c/four.bin", f + "/moved/four-renamed.bin");
    // Through the batch's failure and retry: a refused write changes no path.
    refuseMapWrites(world, true);
    const std::vector<FileEvent> batch = {{f + "/moved/a2", false, 30, f + "/a"},
                                          {f + "/moved/four-renamed.bin", false, 31, f + "/c/four.bin"}};
    ingest(engine, batch);
    std::set<std::string> paths;
    for (const auto& row : world.store->dedupMapRows(0)) paths.insert(row.path);
    EXPECT_EQ(paths, std::set<std::string>(before.begin(), before.end()));
    refuseMapWrites(world, false);
    ingest(engine, {FileEvent{"", false, 32}});

    const std::vector<std::string> after = {f + "/moved/a2/one.bin", f + "/moved/a2/sub/two.bin", f + "/ab/three.bin",
                                            f + "/moved/four-renamed.bin"};
    std::vector<DedupMapRow> expected;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        DedupMapRow row = rows[i];
        row.path = after[i];
        if (i == 3) row.seen = world.now();  // the moved file itself was looked at
        expected.push_back(row);
    }
    auto got = world.store->dedupMapRows(0);
    const auto byInode = [](const DedupMapRow& a, const DedupMapRow& b) { return a.ino < b.ino; };
    std::sort(got.begin(), got.end(), byInode);
    std::sort(expected.begin(), expected.end(), byInode);
    EXPECT_EQ(got, expected);
    EXPECT_EQ(world.store->meta("last_event_id"), "32");
}

// With the watcher running, a pair of copies made inside a nested btrfs
// subvolume of a watched folder reaches the duplicate map, and a rename there
// keeps the pair: the next check finds it under the new name.
TEST(EngineDedupIngest, APairMadeInANestedSubvolumeIsFoundAndARenameKeepsIt) {
    TARNWICK_REQUIRE_BTRFS(volume);
    EngineWorld world(volume.path());
    const std::string inner = world.files + "/sv/nested";
    ASSERT_TRUE(makeSubvolume(world.files + "/sv"));
    ASSERT_TRUE(makeSubvolume(inner));
    Engine& engine = withDuplicates(world);
    engine.setWatcherLatency(0.05);
    engine.start();
    const std::string x = makeFile(inner, "x.bin", seededBytes(200000, 4));
    const std::string copy = makeFile(inner, "copy.bin", seededBytes(200000, 4));
    EXPECT_TRUE(waitFor([&] { return mapRow(*world.store, x) && mapRow(*world.store, copy); }));
    const std::string y = inner + "/y.bin";
    std::filesystem::rename(x, y);
    EXPECT_TRUE(waitFor([&] { return mapRow(*world.store, y) && !mapRow(*world.store, x); }));

    Settings settings = world.baseSettings();
    settings.rules.clear();
    const std::vector<std::string> roots{world.files};
    DedupFinder finder(DedupConfig{roots, {}, PathPolicy(roots, 0, RuleSet(settings)), 1048576 / 10, 0,
                                   static_cast<std::int64_t>(std::time(nullptr)) + 60},
                       world.store, {}, 0);
    const auto report = finder.step(std::nullopt, {}, {});
    ASSERT_TRUE(report.has_value());
    std::set<std::string> grouped;
    for (const auto& group : report->groups) {
        grouped.insert(group.source.path);
        for (const auto& c : group.copies) grouped.insert(c.path);
    }
    EXPECT_EQ(grouped, (std::set<std::string>{y, copy}));
}

// Only a volume that can clone gets map rows from file events: a copy on
// ext4 could never share the blocks of its source. Mounting the ext4 volume
// needs root.
TEST(EngineDedupIngestAsRoot, ANewFileOnAVolumeWithoutClonesAddsNoMapRow) {
    TARNWICK_REQUIRE_ROOT("mounting an ext4 volume");
    TARNWICK_REQUIRE_XFS(xfs);
    TARNWICK_REQUIRE_EXT4(ext4);
    // The loop volume lies below /var, which is never in the scope: it is reached through a link.
    TempDir outsideVar("/tmp");
    const std::string ext4Link = outsideVar / "ext4";
    ASSERT_EQ(::symlink(ext4.path().c_str(), ext4Link.c_str()), 0);
    const std::pair<std::string, bool> cases[] = {{xfs.path(), true}, {ext4Link, false}};
    for (const auto& [parent, mapped] : cases) {
        SCOPED_TRACE(parent);
        EngineWorld world(parent);
        Engine& engine = withDuplicates(world);
        ASSERT_TRUE(engine.policy().isInScope(world.files));
        const std::string first = world.noiseFile("first.bin", 300000);
        const std::string copy = world.noiseFile("copy.bin", 300000);
        ingest(engine, {FileEvent{first, false, 40}, FileEvent{copy, false, 41}});
        std::set<std::string> paths;
        for (const auto& row : world.store->dedupMapRows(0)) paths.insert(row.path);
        const std::set<std::string> expected = mapped ? std::set<std::string>{first, copy} : std::set<std::string>{};
        EXPECT_EQ(paths, expected);
        EXPECT_EQ(world.store->meta("last_event_id"), "41");
    }
}

}  // namespace
}  // namespace tarnwick::test
