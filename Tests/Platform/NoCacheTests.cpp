#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Sys.hpp"
#include "Support/CachedPages.hpp"
#include "Support/TestVolumes.hpp"

namespace tarnwick {
namespace {

constexpr std::size_t pageBytes = 4096;
constexpr std::size_t fileBytes = 4 << 20;
constexpr std::size_t pages = fileBytes / pageBytes;

// A read with the no-cache hint leaves the page cache as it found it: pages
// cached before stay, pages the read brought in go. Both file systems, since
// XFS has the kernel's uncached reads and btrfs takes the probing path.
void checkNoCacheKeepsWhatWasCached(const std::string& folder) {
    const auto bytes = test::seededBytes(fileBytes, 21);
    const std::string path = test::makeFile(folder, "f", bytes);
    struct Case {
        const char* name;
        std::size_t cachedFrom, cachedTo;  // the range of pages cached before the read
    };
    for (const Case c : {Case{"nothing cached", 0, 0}, Case{"all cached", 0, pages},
                         Case{"first half cached", 0, pages / 2}, Case{"second half cached", pages / 2, pages},
                         // Starts and ends inside a 1 MiB read, after pages the read brings in.
                         Case{"a range inside reads cached", pages / 2 + 16, 3 * pages / 4 + 40}}) {
        SCOPED_TRACE(c.name);
        {
            // Flushed, then exactly the case's pages cached.
            ASSERT_TRUE(test::uncache(path));
            sys::UniqueFd fd(sys::open(path, O_RDONLY));
            ASSERT_TRUE(fd);
            std::vector<std::uint8_t> scratch(fileBytes);
            ASSERT_EQ(sys::pread(fd.get(), scratch.data(), scratch.size(), 0), static_cast<ssize_t>(fileBytes));
            if (c.cachedFrom > 0) {
                ASSERT_TRUE(test::uncacheRange(path, 0, static_cast<std::int64_t>(c.cachedFrom * pageBytes)));
            }
            if (c.cachedTo < pages) {
                // A length of 0 reaches the end of the file.
                ASSERT_TRUE(test::uncacheRange(path, static_cast<std::int64_t>(c.cachedTo * pageBytes), 0));
            }
        }
        std::vector<bool> expected(pages, false);
        for (std::size_t i = c.cachedFrom; i < c.cachedTo; ++i) expected[i] = true;
        ASSERT_EQ(test::cachedPages(path), expected);

        sys::UniqueFd fd(sys::open(path, O_RDONLY));
        ASSERT_EQ(sys::noCache(fd.get()), 0);
        std::vector<std::uint8_t> read(fileBytes + 1);
        std::size_t have = 0;
        for (;;) {
            const ssize_t n = sys::pread(fd.get(), read.data() + have, std::min<std::size_t>(1 << 20, read.size() - have),
                                         static_cast<std::int64_t>(have));
            ASSERT_GE(n, 0);
            if (n == 0) break;
            have += static_cast<std::size_t>(n);
        }
        ASSERT_EQ(have, fileBytes);
        EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), read.begin()));
        EXPECT_EQ(test::cachedPages(path), expected);
    }
}

TEST(NoCache, AReadDropsOnlyWhatItBroughtInOnXfs) {
    TARNWICK_REQUIRE_XFS(dir);
    checkNoCacheKeepsWhatWasCached(dir.path());
}

TEST(NoCache, AReadDropsOnlyWhatItBroughtInOnBtrfs) {
    TARNWICK_REQUIRE_BTRFS(dir);
    checkNoCacheKeepsWhatWasCached(dir.path());
}

// What the cache holds of a range is told page by page: the missing pages as
// ranges, clipped to the range asked (widened to whole pages); dropping them
// leaves the rest of the file's cached pages.
TEST(NoCache, TheUncachedRangesOfAFileAreTheMissingPages) {
    TARNWICK_REQUIRE_XFS(dir);
    const auto bytes = test::seededBytes(fileBytes, 23);
    const std::string path = test::makeFile(dir.path(), "f", bytes);
    ASSERT_TRUE(test::uncache(path));
    sys::UniqueFd fd(sys::open(path, O_RDONLY));
    ASSERT_TRUE(fd);
    std::vector<std::uint8_t> scratch(64 * pageBytes);
    // Pages 64 to 127 cached.
    ASSERT_EQ(sys::pread(fd.get(), scratch.data(), scratch.size(), 64 * pageBytes), static_cast<ssize_t>(scratch.size()));
    ASSERT_TRUE(test::uncacheRange(path, 128 * pageBytes, 0));
    std::vector<bool> expected(pages, false);
    for (std::size_t i = 64; i < 128; ++i) expected[i] = true;
    ASSERT_EQ(test::cachedPages(path), expected);

    const auto bytesAt = [](std::size_t page) { return static_cast<std::int64_t>(page * pageBytes); };
    struct Case {
        const char* name;
        std::int64_t offset, length;
        std::vector<sys::ByteRange> missing;
    };
    for (const Case& c : {
             Case{"the whole file", 0, bytesAt(pages), {{0, bytesAt(64)}, {bytesAt(128), bytesAt(pages - 128)}}},
             Case{"only cached pages", bytesAt(64), bytesAt(64), {}},
             Case{"from inside a page", bytesAt(10) + 100, bytesAt(60), {{bytesAt(10), bytesAt(54)}}},
             Case{"an empty range", bytesAt(3), 0, {}},
         }) {
        SCOPED_TRACE(c.name);
        std::vector<sys::ByteRange> missing{{1, 1}};
        ASSERT_EQ(sys::uncachedRanges(fd.get(), c.offset, c.length, &missing), 0);
        EXPECT_EQ(missing, c.missing);
    }

    // Pages 100 to 109 read in, then dropped by their range: the others stay.
    ASSERT_EQ(sys::pread(fd.get(), scratch.data(), 10 * pageBytes, 100 * pageBytes), static_cast<ssize_t>(10 * pageBytes));
    ASSERT_EQ(sys::dropRanges(fd.get(), {{bytesAt(100), bytesAt(10)}}), 0);
    for (std::size_t i = 100; i < 110; ++i) expected[i] = false;
    EXPECT_EQ(test::cachedPages(path), expected);
}

// Verification asks for the medium: dropping the cached pages empties the
// cache of the file, whoever cached them.
TEST(NoCache, DroppingCachedPagesEmptiesTheFilesCache) {
    TARNWICK_REQUIRE_XFS(dir);
    const auto bytes = test::seededBytes(fileBytes, 22);
    const std::string path = test::makeFile(dir.path(), "f", bytes);
    sys::UniqueFd fd(sys::open(path, O_RDONLY));
    ASSERT_EQ(sys::fullFsync(fd.get()), 0);
    std::vector<std::uint8_t> scratch(fileBytes);
    ASSERT_EQ(sys::pread(fd.get(), scratch.data(), scratch.size(), 0), static_cast<ssize_t>(fileBytes));
    ASSERT_EQ(test::cachedPageCount(path), pages);
    ASSERT_EQ(sys::dropCachedPages(fd.get()), 0);
    EXPECT_EQ(test::cachedPageCount(path), 0u);
}

// A read ahead brings in the first bytes asked for and returns before they
// are read; nothing past them, and nothing of what is not a regular file.
TEST(NoCache, ReadingAheadCachesTheFirstBytesAskedFor) {
    TARNWICK_REQUIRE_BTRFS(dir);
    const std::string path = test::makeFile(dir.path(), "f", test::seededBytes(fileBytes, 24));
    struct Case {
        const char* name;
        std::int64_t bytes;
        std::size_t cached;  // the first pages cached afterwards, none after them
    };
    for (const Case c : {Case{"the first MiB", 1 << 20, 256}, Case{"part of a page", 100, 1},
                         Case{"the whole file", static_cast<std::int64_t>(fileBytes), pages}}) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(test::uncache(path));
        ASSERT_EQ(sys::readAhead(path, c.bytes), 0);
        EXPECT_TRUE(test::waitUntilCached(path, c.cached));
        const auto cached = test::cachedPages(path);
        ASSERT_EQ(cached.size(), pages);
        EXPECT_EQ(std::count(cached.begin() + static_cast<std::ptrdiff_t>(c.cached), cached.end(), true), 0);
    }
    errno = 0;
    EXPECT_EQ(sys::readAhead(dir.path(), 1 << 20), -1) << "a folder";
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(sys::readAhead(dir.path() + "/missing", 1 << 20), -1);
    EXPECT_EQ(errno, ENOENT);
}

// The tests' own drop, which sets up a cold read, waits out a page held for a
// moment (mapped here; after a clone, the kernel's own), which one drop
// leaves cached; it gives up on a page held past the tests' patience.
TEST(NoCache, TheTestsDropOfAFileWaitsOutAPageHeldForAMoment) {
    TARNWICK_REQUIRE_BTRFS(dir);
    const std::string path = test::makeFile(dir.path(), "f", test::seededBytes(fileBytes, 25));
    sys::UniqueFd fd(sys::open(path, O_RDONLY));
    ASSERT_TRUE(fd);
    void* map = ::mmap(nullptr, pageBytes, PROT_READ, MAP_SHARED, fd.get(), 0);
    ASSERT_NE(map, MAP_FAILED);
    EXPECT_EQ(static_cast<const volatile unsigned char*>(map)[0], test::seededBytes(1, 25)[0]);
    std::thread release([map] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ::munmap(map, pageBytes);
    });
    EXPECT_TRUE(test::uncache(path));
    release.join();
    EXPECT_EQ(test::cachedPageCount(path), 0u);
}

}  // namespace
}  // namespace tarnwick
