#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "Engine/RecentMoves.hpp"
#include "Platform/FileStatus.hpp"
#include "Support/TestVolumes.hpp"

namespace tarnwick {
namespace {

// Settling follows a file by its device and inode alone: it reads no full
// status of the places it looks at, a step the engine takes after every file.
TEST(RecentMoves, AFileIsRecordedWhereItIsNowWithoutItsFullStatus) {
    test::TempDir dir;
    const std::string first = test::makeFile(dir.path(), "a", "x");
    const std::string moved = dir.path() + "/b";
    sys::FileStatus status;
    ASSERT_EQ(sys::lstat(first, &status), 0);
    RecentMoves moves;
    std::string recorded;
    const auto record = [&](const std::string& where) { recorded = where; };

    const std::uint64_t before = sys::testing::fullStatusReads();
    moves.settle(first, status.dev, status.ino, record);
    EXPECT_EQ(recorded, first);

    ASSERT_EQ(std::rename(first.c_str(), moved.c_str()), 0);
    moves.note(first, moved, [] {});
    moves.settle(first, status.dev, status.ino, record);
    EXPECT_EQ(recorded, moved);

    // Another file in both places: neither is it, so the path it had.
    test::makeFile(dir.path(), "a", "other");
    ASSERT_EQ(std::rename(first.c_str(), moved.c_str()), 0);
    moves.settle(first, status.dev, status.ino, record);
    EXPECT_EQ(recorded, first);
    recorded.clear();
    moves.settle(moved, status.dev, status.ino, record);
    EXPECT_EQ(recorded, moved);
    EXPECT_EQ(sys::testing::fullStatusReads(), before);
}

}  // namespace
}  // namespace tarnwick
