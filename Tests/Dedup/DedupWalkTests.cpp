#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "DedupFixture.hpp"

namespace tarnwick::test {
namespace {

using DedupWalkTest = DedupFixture;

TEST_F(DedupWalkTest, MapsLargeRegularFilesOnly) {
    const std::string source = home + "/.local/share";  // holds the built-in excluded Trash
    ASSERT_EQ(::mkdir((home + "/.local").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(source.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((source + "/Trash").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((work + "/skipped").c_str(), 0700), 0);
    const auto atMin = write(work, "at-min.bin", 4096, 1);
    write(work, "below.bin", 4095, 2);
    ASSERT_EQ(::symlink(atMin.c_str(), (work + "/link.bin").c_str()), 0);
    write(source + "/Trash", "trashed.bin", 5000, 3);
    const auto inSource = write(source, "synced.bin", 5000, 4);
    const auto skipped = write(work + "/skipped", "inside.bin", 5000, 5);

    // A user skip rule prunes the watched folder but not a source folder.
    Settings settings;
    settings.rules.clear();
    settings.rules.push_back(SettingsRule::skip(work + "/skipped"));
    DedupConfig cfg = config(4096, {work}, {source});
    cfg.policy = PathPolicy({work}, 0, RuleSet(settings));
    ASSERT_TRUE(cfg.policy.isExcluded(skipped));
    walk(cfg);
    EXPECT_EQ(mappedPaths(), (std::set<std::string>{atMin, inSource}));

    DedupConfig both = cfg;
    both.sources.push_back(work);  // walked again as a source folder: only built-ins prune there
    walk(both);
    EXPECT_EQ(mappedPaths(), (std::set<std::string>{atMin, inSource, skipped}));
}

TEST_F(DedupWalkTest, EndPrunesUnseenRowsOfWalkedDevicesOnly) {
    const auto kept = write(work, "kept.bin", 100, 1);
    const auto gone = write(work, "gone.bin", 100, 2);
    DedupConfig first = config(1);
    first.now -= 100;
    walk(first);
    store->writeDedupMap({{12345, 1, 100, 1, "/elsewhere"}}, {});  // a device no root lies on
    ASSERT_EQ(::unlink(gone.c_str()), 0);
    walk(config(1));
    EXPECT_EQ(mappedPaths(), (std::set<std::string>{kept, "/elsewhere"}));

    DedupWalk empty(config(1, {"/nonexistent-root"}), store, {});
    EXPECT_TRUE(empty.step(std::nullopt, {}, {}));
    EXPECT_EQ(mappedPaths().size(), 2u);
}

// A watched folder that is a symbolic link, or lies below one, is walked
// through it; its files are mapped under the root's own name.
TEST_F(DedupWalkTest, ALinkedRootIsWalkedUnderItsOwnName) {
    const auto mapped = write(work, "mapped.bin", 5000, 1);
    ASSERT_EQ(::symlink(work.c_str(), (dir / "link").c_str()), 0);
    ASSERT_EQ(::symlink(home.c_str(), (dir / "up").c_str()), 0);
    for (const std::string& root : {dir / "link", dir / "up/work"}) {
        walk(config(4096, {root}));
        EXPECT_EQ(mappedPaths(), std::set<std::string>{root + "/mapped.bin"}) << root;
    }
}

TEST_F(DedupWalkTest, APassedDeadlineStopsAfter2000EntriesAndResumes) {
    // In name order: 499 mapped files, then enough small ones to pass 2000 entries.
    for (int i = 0; i < 499; ++i) write(work, "a" + std::to_string(1000 + i), 2, static_cast<std::uint64_t>(i));
    for (int i = 0; i < 1600; ++i) makeFile(work, "b" + std::to_string(1000 + i), "x");
    DedupWalk walker(config(2), store, {});
    walker.clock = [] { return std::chrono::system_clock::time_point{}; };
    const auto past = std::chrono::system_clock::time_point{} - std::chrono::seconds(1);
    std::vector<std::int64_t> reports;
    EXPECT_FALSE(walker.step(past, [&](std::int64_t n) { reports.push_back(n); }, {}));
    EXPECT_EQ(walker.visited(), 2000);
    EXPECT_EQ(store->dedupMapRows(0).size(), 499u);  // the pending rows were written at the stop
    EXPECT_EQ(reports.back(), 2000);

    EXPECT_TRUE(walker.step(std::nullopt, {}, {}));
    EXPECT_EQ(walker.visited(), 1 + 499 + 1600 + 1);  // the folder before and after its contents
    EXPECT_EQ(store->dedupMapRows(0).size(), 499u);
}

}  // namespace
}  // namespace tarnwick::test
