#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "DedupFixture.hpp"
#include "Dedup/DedupMoveSearch.hpp"
#include "Platform/Sys.hpp"
#include "Platform/Volume.hpp"

namespace tarnwick::test {
namespace {

using DedupMoveSearchTest = DedupFixture;

// The map rows of the files as they are now.
std::vector<DedupMapRow> rowsOf(const std::vector<std::string>& paths) {
    std::vector<DedupMapRow> rows;
    for (const auto& path : paths) {
        sys::FileStatus status;
        EXPECT_EQ(sys::lstat(path, &status), 0) << path;
        rows.push_back({sys::volumeIdentity(status, path), status.ino, status.size, 1, path});
    }
    return rows;
}

// Where each file went and what the search read, in a table of moves: a file
// renamed in its folder, a folder renamed in its parent (its rows share one
// listing), a file moved farther and one removed (looked for, not met).
TEST_F(DedupMoveSearchTest, FindsRenamesNearTheOldPathsReadingEachNameOnce) {
    std::filesystem::create_directories(work + "/a");
    std::filesystem::create_directories(work + "/far/deeper");
    for (const char* sibling : {"/s1", "/s2"}) {
        std::filesystem::create_directories(work + sibling);
        for (int i = 0; i < 30; ++i) write(work + sibling, numberedName("n", i), 10, 1);
    }
    std::vector<std::string> inFolder;
    for (int i = 0; i < 100; ++i) inFolder.push_back(write(work + "/a", numberedName("f", i), 10, 2));
    const std::string renamed = write(work, "old-name", 10, 3);
    const std::string movedFar = write(work + "/a", "far-away", 10, 4);
    const std::string removed = write(work + "/a", "removed", 10, 5);
    std::vector<std::string> all = inFolder;
    for (const auto& path : {renamed, movedFar, removed}) all.push_back(path);
    const auto rows = rowsOf(all);

    std::filesystem::rename(renamed, work + "/new-name");
    std::filesystem::rename(movedFar, work + "/far/deeper/far-away");
    std::filesystem::remove(removed);
    std::filesystem::rename(work + "/a", work + "/b");

    DedupMoveSearch search(rows);
    std::size_t halts = 0;
    EXPECT_TRUE(search.run([&] {
        ++halts;
        return false;
    }));
    EXPECT_FALSE(search.exhausted());
    for (std::size_t i = 0; i < inFolder.size(); ++i) {
        const auto found = search.found(rows[i].dev, rows[i].ino);
        ASSERT_TRUE(found.has_value()) << inFolder[i];
        EXPECT_EQ(found->path, work + "/b/f" + std::to_string(i));
        EXPECT_EQ(found->status.ino, rows[i].ino);
    }
    const auto at = [&](const std::string& path) {
        const auto& row = rows[static_cast<std::size_t>(std::find(all.begin(), all.end(), path) - all.begin())];
        const auto found = search.found(row.dev, row.ino);
        return found ? found->path : std::string("not found");
    };
    EXPECT_EQ(at(renamed), work + "/new-name");
    EXPECT_EQ(at(movedFar), "not found");
    EXPECT_EQ(at(removed), "not found");
    // work (5 names), then b, s1, s2 and far (100 + 30 + 30 + 1 names), each once.
    EXPECT_EQ(search.namesRead(), 5u + 100u + 30u + 30u + 1u);
    EXPECT_EQ(halts, 0u);
}

// The names read are bounded by the rows looked for: beyond the bound the
// search stops and says so, and a file it did not meet may still be there.
TEST_F(DedupMoveSearchTest, StopsAtItsBoundAndSaysSo) {
    std::filesystem::create_directories(work + "/x");
    std::filesystem::create_directories(work + "/big");
    const std::string file = write(work + "/x", "a.bin", 10, 1);
    const auto rows = rowsOf({file});
    const std::size_t bound = DedupMoveSearch::baseNames + DedupMoveSearch::namesPerRow;
    for (std::size_t i = 0; i < bound + 10; ++i) makeFile(work + "/big", numberedName("n", static_cast<long long>(i)), "");
    std::filesystem::create_directories(work + "/far/deeper");
    std::filesystem::rename(file, work + "/far/deeper/a.bin");

    DedupMoveSearch search(rows);
    std::size_t halts = 0;
    EXPECT_TRUE(search.run([&] {
        ++halts;
        return false;
    }));
    EXPECT_TRUE(search.exhausted());
    EXPECT_EQ(search.namesRead(), bound);
    EXPECT_FALSE(search.found(rows[0].dev, rows[0].ino).has_value());
    EXPECT_EQ(halts, bound / DedupMoveSearch::checkEvery);

    // A halt stops it between two names; the next run goes on from there.
    DedupMoveSearch halted(rows);
    int runs = 1;
    while (!halted.run([] { return true; })) ++runs;
    EXPECT_TRUE(halted.exhausted());
    EXPECT_EQ(halted.namesRead(), bound);
    EXPECT_EQ(static_cast<std::size_t>(runs), bound / DedupMoveSearch::checkEvery + 1);
}

}  // namespace
}  // namespace tarnwick::test
