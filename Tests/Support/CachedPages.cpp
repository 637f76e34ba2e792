/*
 * Asks the page cache what it holds and steers it, with cachedPages as the one probe behind the
 * other functions. Dropping and waiting are both polling loops: each takes a fresh snapshot, tests
 * its slice of pages, sleeps and tries again until a deadline scaled by patience(). A snapshot can
 * be out of date as soon as it is taken, since other processes share the cache.
 */
#include "Support/CachedPages.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <thread>

#include "Support/TestVolumes.hpp"

namespace tarnwick::test {

namespace {
constexpr std::size_t pageBytes = 4096;
}  // namespace

std::vector<bool> cachedPages(const std::string& path) {
    std::vector<bool> out;
    // A mapping moves the access time, which a prepared snapshot compares:
    // not where the owner may keep it.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOATIME);
    // O_NOATIME is refused with EPERM to a caller who does not own the file, so only that error
    // earns a second, plain open.
    if (fd < 0 && errno == EPERM) fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_size > 0) {
        const auto bytes = static_cast<std::size_t>(st.st_size);
        void* map = ::mmap(nullptr, bytes, PROT_READ, MAP_SHARED, fd, 0);
        if (map != MAP_FAILED) {
            // Rounded up, since mincore fills one byte for each page begun: 4097 bytes need 2
            // entries.
            std::vector<unsigned char> vec((bytes + pageBytes - 1) / pageBytes);
            if (::mincore(map, bytes, vec.data()) == 0) {
                // Only the lowest bit tells residency; the others are reserved.
                for (unsigned char v : vec) out.push_back((v & 1) != 0);
            }
            ::munmap(map, bytes);
        }
    }
    ::close(fd);
    return out;
}

std::size_t cachedPageCount(const std::string& path) {
    const auto pages = cachedPages(path);
    return static_cast<std::size_t>(std::count(pages.begin(), pages.end(), true));
}

bool uncacheRange(const std::string& path, std::int64_t offset, std::int64_t length) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // Whole pages: the kernel drops only the pages a range covers entirely.
    const auto firstPage = static_cast<std::size_t>(offset) / pageBytes;
    // Offset 5000 with length 4000 ends at byte 9000, which touches pages 1 and 2: endPage is 3
    // and the advice covers 8192 bytes from 4096. SIZE_MAX stands for no end and is clamped to the
    // file below; the kernel reads a span of 0 the same way.
    const auto endPage = length == 0 ? SIZE_MAX : (static_cast<std::size_t>(offset + length) + pageBytes - 1) / pageBytes;
    const auto from = static_cast<off_t>(firstPage * pageBytes);
    const auto span = length == 0 ? off_t{0} : static_cast<off_t>(endPage * pageBytes) - from;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5 * patience());
    struct stat st {};
    // Dirty pages survive POSIX_FADV_DONTNEED, so they are written out first.
    bool done = ::fsync(fd) == 0 && ::fstat(fd, &st) == 0;
    while (done) {
        if (::posix_fadvise(fd, from, span, POSIX_FADV_DONTNEED) != 0) {
            done = false;
            break;
        }
        const auto cached = cachedPages(path);
        // Pages that could not be looked at are no answer.
        if (cached.empty() && st.st_size > 0) {
            done = false;
            break;
        }
        const auto end = cached.begin() + static_cast<std::ptrdiff_t>(std::min(endPage, cached.size()));
        const auto begin = cached.begin() + static_cast<std::ptrdiff_t>(std::min(firstPage, cached.size()));
        if (std::none_of(begin, end, [](bool page) { return page; })) break;
        // A page someone holds for a moment (a read under way, the kernel's
        // own lists after a clone) outlives one drop.
        if (std::chrono::steady_clock::now() > until) done = false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::close(fd);
    return done;
}

bool uncache(const std::string& path) { return uncacheRange(path, 0, 0); }

bool waitUntilCached(const std::string& path, std::size_t pages) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10 * patience());
    for (;;) {
        const auto cached = cachedPages(path);
        // The size test comes first to keep the iterator inside the vector; a file still too short
        // waits for the next round.
        if (cached.size() >= pages && std::all_of(cached.begin(), cached.begin() + static_cast<std::ptrdiff_t>(pages),
                                                  [](bool page) { return page; })) {
            return true;
        }
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace tarnwick::test
