#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Platform/Sys.hpp"
#include "Support/TestVolumes.hpp"

namespace tarnwick {
namespace {

constexpr std::size_t pageBytes = 4096;
constexpr std::size_t fileBytes = 4 << 20;
constexpr std::size_t pages = fileBytes / pageBytes;

// Which pages of the file the page cache holds, from mincore over a mapping
// (which faults nothing in).
std::vector<bool> residentPages(const std::string& path) {
    std::vector<bool> out;
    sys::UniqueFd fd(sys::open(path, O_RDONLY));
    if (!fd) return out;
    void* map = ::mmap(nullptr, fileBytes, PROT_READ, MAP_SHARED, fd.get(), 0);
    if (map == MAP_FAILED) return out;
    std::vector<unsigned char> vec(pages);
    if (::mincore(map, fileBytes, vec.data()) == 0) {
        for (unsigned char v : vec) out.push_back((v & 1) != 0);
    }
    ::munmap(map, fileBytes);
    return out;
}

std::size_t count(const std::vector<bool>& resident) {
    std::size_t n = 0;
    for (bool r : resident) n += r ? 1 : 0;
    return n;
}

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
                         Case{"first half cached", 0, pages / 2}, Case{"second half cached", pages / 2, pages}}) {
        SCOPED_TRACE(c.name);
        {
            // Flushed, then exactly the case's pages cached.
            sys::UniqueFd fd(sys::open(path, O_RDONLY));
            ASSERT_TRUE(fd);
            ASSERT_EQ(sys::fullFsync(fd.get()), 0);
            ASSERT_EQ(sys::dropCachedPages(fd.get()), 0);
            ASSERT_EQ(count(residentPages(path)), 0u);
            std::vector<std::uint8_t> scratch(fileBytes);
            ASSERT_EQ(sys::pread(fd.get(), scratch.data(), scratch.size(), 0), static_cast<ssize_t>(fileBytes));
            if (c.cachedFrom > 0) {
                ASSERT_EQ(::posix_fadvise(fd.get(), 0, static_cast<off_t>(c.cachedFrom * pageBytes), POSIX_FADV_DONTNEED),
                          0);
            }
            if (c.cachedTo < pages) {
                // A length of 0 reaches the end of the file.
                ASSERT_EQ(::posix_fadvise(fd.get(), static_cast<off_t>(c.cachedTo * pageBytes), 0, POSIX_FADV_DONTNEED),
                          0);
            }
        }
        std::vector<bool> expected(pages, false);
        for (std::size_t i = c.cachedFrom; i < c.cachedTo; ++i) expected[i] = true;
        ASSERT_EQ(residentPages(path), expected);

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
        EXPECT_EQ(residentPages(path), expected);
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
    ASSERT_EQ(count(residentPages(path)), pages);
    ASSERT_EQ(sys::dropCachedPages(fd.get()), 0);
    EXPECT_EQ(count(residentPages(path)), 0u);
}

}  // namespace
}  // namespace tarnwick
