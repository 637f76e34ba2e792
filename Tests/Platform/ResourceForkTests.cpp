#include <gtest/gtest.h>

#include <algorithm>

#include "Platform/Sys.hpp"
#include "PlatformSupport.hpp"
#include "Support/TestVolumes.hpp"

namespace tarnwick {
namespace {

using test::rawAttributeNames;

constexpr int showForkAttributes = sys::xattrShowCompression;

std::vector<std::uint8_t> readFork(int fd, std::size_t size, std::uint32_t position = 0) {
    std::vector<std::uint8_t> out(size);
    ssize_t n = sys::fgetxattr(fd, sys::resourceForkXattrName, out.data(), out.size(), position, showForkAttributes);
    EXPECT_GE(n, 0) << std::strerror(errno);
    out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return out;
}

bool hasForkChunks(const std::string& path) {
    auto names = rawAttributeNames(path);
    return std::any_of(names.begin(), names.end(),
                       [](const std::string& n) { return n.rfind("user.tarnwick.rsrc", 0) == 0; });
}

void writeFork(int fd, std::span<const std::uint8_t> bytes, std::uint32_t position) {
    ASSERT_EQ(sys::fsetxattr(fd, sys::resourceForkXattrName, bytes.data(), bytes.size(), position, showForkAttributes), 0)
        << std::strerror(errno);
}

// The encoder's order of writes: the whole fork as zeros, each block at its
// offset, then the offset table over the zeros at the front.
TEST(ResourceFork, PositionalWritesRoundTripAMegabyteFork) {
    TARNWICK_REQUIRE_XFS(dir);
    auto path = test::makeFile(dir.path(), "f", "data");
    sys::UniqueFd fd(sys::open(path, O_RDWR));
    ASSERT_TRUE(fd);

    constexpr std::size_t forkSize = 1 << 20;
    std::vector<std::uint8_t> expected(forkSize, 0);
    writeFork(fd.get(), expected, 0);

    const std::size_t table = 4096;
    std::size_t offset = table;
    for (std::uint64_t seed = 1; offset < forkSize; ++seed) {
        // Odd block lengths so that blocks straddle chunk edges.
        const std::size_t len = std::min<std::size_t>(forkSize - offset, 30000 + 7919 * seed);
        auto block = test::seededBytes(len, seed);
        writeFork(fd.get(), block, static_cast<std::uint32_t>(offset));
        std::copy(block.begin(), block.end(), expected.begin() + static_cast<std::ptrdiff_t>(offset));
        offset += len;
    }
    auto tableBytes = test::seededBytes(table, 99);
    writeFork(fd.get(), tableBytes, 0);
    std::copy(tableBytes.begin(), tableBytes.end(), expected.begin());

    EXPECT_EQ(sys::fgetxattr(fd.get(), sys::resourceForkXattrName, nullptr, 0, 0, showForkAttributes),
              static_cast<ssize_t>(forkSize));
    EXPECT_EQ(readFork(fd.get(), forkSize + 100), expected);
    // A read from a position returns the bytes from there on.
    auto tail = readFork(fd.get(), 5000, 777777);
    EXPECT_TRUE(std::equal(tail.begin(), tail.end(), expected.begin() + 777777));
    EXPECT_EQ(tail.size(), 5000u);
    // The data fork is untouched.
    EXPECT_EQ(test::readRaw(path), std::vector<std::uint8_t>({'d', 'a', 't', 'a'}));
}

// Sizes around the chunk size (64 KiB on XFS): one byte more than a chunk,
// exactly two chunks (the last write ends on the edge), and a single byte.
TEST(ResourceFork, ForksAroundChunkEdgesRoundTripAndLeaveNothingWhenRemoved) {
    TARNWICK_REQUIRE_XFS(dir);
    for (std::size_t size : {std::size_t{65537}, std::size_t{131072}, std::size_t{1}, std::size_t{65536}}) {
        SCOPED_TRACE(size);
        auto path = test::makeFile(dir.path(), "edge" + std::to_string(size), "");
        sys::UniqueFd fd(sys::open(path, O_RDWR));
        auto bytes = test::seededBytes(size, size);
        writeFork(fd.get(), bytes, 0);
        EXPECT_EQ(readFork(fd.get(), size), bytes);
        EXPECT_TRUE(hasForkChunks(path));

        ASSERT_EQ(sys::fremovexattr(fd.get(), sys::resourceForkXattrName, showForkAttributes), 0);
        EXPECT_FALSE(hasForkChunks(path));
        EXPECT_EQ(sys::fgetxattr(fd.get(), sys::resourceForkXattrName, nullptr, 0, 0, showForkAttributes), -1);
        EXPECT_EQ(errno, ENODATA);
        EXPECT_EQ(sys::fremovexattr(fd.get(), sys::resourceForkXattrName, showForkAttributes), -1);
        EXPECT_EQ(errno, ENODATA);
    }
}

TEST(ResourceFork, WritePastTheEndLeavesZerosInTheGapAndNeverTruncates) {
    TARNWICK_REQUIRE_XFS(dir);
    auto path = test::makeFile(dir.path(), "gap", "");
    sys::UniqueFd fd(sys::open(path, O_RDWR));
    auto head = test::seededBytes(1000, 1);
    auto far = test::seededBytes(10, 2);
    writeFork(fd.get(), head, 0);
    writeFork(fd.get(), far, 200000);
    std::vector<std::uint8_t> expected(200010, 0);
    std::copy(head.begin(), head.end(), expected.begin());
    std::copy(far.begin(), far.end(), expected.begin() + 200000);
    EXPECT_EQ(readFork(fd.get(), 300000), expected);

    // A short write at the front changes those bytes only.
    std::vector<std::uint8_t> patch = {1, 2, 3};
    writeFork(fd.get(), patch, 10);
    std::copy(patch.begin(), patch.end(), expected.begin() + 10);
    EXPECT_EQ(readFork(fd.get(), 300000), expected);
}

// A crash between chunk writes and the record can leave chunks beyond the
// recorded end; they never showForkAttributes through and removal clears them.
TEST(ResourceFork, ChunksLeftByACrashStayInvisibleAndAreRemoved) {
    TARNWICK_REQUIRE_XFS(dir);
    auto path = test::makeFile(dir.path(), "crash", "");
    std::vector<std::uint8_t> junk(65536, 0xee);
    ASSERT_EQ(::lsetxattr(path.c_str(), "user.tarnwick.rsrc.0", junk.data(), junk.size(), 0), 0);
    ASSERT_EQ(::lsetxattr(path.c_str(), "user.tarnwick.rsrc.3", junk.data(), junk.size(), 0), 0);
    sys::UniqueFd fd(sys::open(path, O_RDWR));
    // No record: no fork, whatever chunks lie around.
    EXPECT_EQ(sys::fgetxattr(fd.get(), sys::resourceForkXattrName, nullptr, 0, 0, showForkAttributes), -1);
    EXPECT_EQ(errno, ENODATA);

    std::vector<std::uint8_t> small = {9, 9, 9};
    writeFork(fd.get(), small, 0);
    ASSERT_EQ(::lsetxattr(path.c_str(), "user.tarnwick.rsrc.2", junk.data(), junk.size(), 0), 0);
    // Extend over the stale chunk 2 into chunk 3: the gap reads as zeros.
    writeFork(fd.get(), small, 3 * 65536 + 5);
    auto fork = readFork(fd.get(), 1 << 20);
    ASSERT_EQ(fork.size(), 3u * 65536 + 8);
    std::vector<std::uint8_t> expected(fork.size(), 0);
    std::copy(small.begin(), small.end(), expected.begin());
    std::copy(small.begin(), small.end(), expected.begin() + 3 * 65536 + 5);
    EXPECT_EQ(fork, expected);

    ASSERT_EQ(sys::fremovexattr(fd.get(), sys::resourceForkXattrName, showForkAttributes), 0);
    EXPECT_FALSE(hasForkChunks(path));
}

TEST(ResourceFork, CreateAndReplaceOptionsAskForTheForksExistence) {
    TARNWICK_REQUIRE_XFS(dir);
    auto path = test::makeFile(dir.path(), "opts", "");
    sys::UniqueFd fd(sys::open(path, O_RDWR));
    std::vector<std::uint8_t> bytes = {1, 2};
    EXPECT_EQ(sys::fsetxattr(fd.get(), sys::resourceForkXattrName, bytes.data(), 2, 0, showForkAttributes | sys::xattrReplace), -1);
    EXPECT_EQ(errno, ENODATA);
    EXPECT_EQ(sys::fsetxattr(fd.get(), sys::resourceForkXattrName, bytes.data(), 2, 0, showForkAttributes | sys::xattrCreate), 0);
    EXPECT_EQ(sys::fsetxattr(fd.get(), sys::resourceForkXattrName, bytes.data(), 2, 0, showForkAttributes | sys::xattrCreate), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(sys::fsetxattr(fd.get(), sys::resourceForkXattrName, bytes.data(), 2, 4, showForkAttributes | sys::xattrReplace), 0);
    EXPECT_EQ(readFork(fd.get(), 100), std::vector<std::uint8_t>({1, 2, 0, 0, 1, 2}));
}

// The fork is the file's own state: it moves with the inode through a rename.
TEST(ResourceFork, TravelsWithTheFileThroughARename) {
    TARNWICK_REQUIRE_XFS(dir);
    auto path = test::makeFile(dir.path(), "a", "");
    auto bytes = test::seededBytes(70000, 5);
    {
        sys::UniqueFd fd(sys::open(path, O_RDWR));
        writeFork(fd.get(), bytes, 0);
    }
    ASSERT_EQ(sys::rename(path, dir / "b"), 0);
    sys::UniqueFd fd(sys::open(dir / "b", O_RDONLY));
    EXPECT_EQ(readFork(fd.get(), 100000), bytes);
}

}  // namespace
}  // namespace tarnwick
