#include "Support/CachedPages.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "Support/TestVolumes.hpp"

namespace tarnwick::test {

std::vector<bool> cachedPages(const std::string& path) {
    constexpr std::size_t pageBytes = 4096;
    std::vector<bool> out;
    // A mapping moves the access time, which a prepared snapshot compares:
    // not where the owner may keep it.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOATIME);
    if (fd < 0 && errno == EPERM) fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_size > 0) {
        const auto bytes = static_cast<std::size_t>(st.st_size);
        void* map = ::mmap(nullptr, bytes, PROT_READ, MAP_SHARED, fd, 0);
        if (map != MAP_FAILED) {
            std::vector<unsigned char> vec((bytes + pageBytes - 1) / pageBytes);
            if (::mincore(map, bytes, vec.data()) == 0) {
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

bool uncache(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool done = ::fsync(fd) == 0 && ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) == 0;
    ::close(fd);
    return done && cachedPageCount(path) == 0;
}

bool waitUntilCached(const std::string& path, std::size_t pages) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10 * patience());
    for (;;) {
        const auto cached = cachedPages(path);
        if (cached.size() >= pages && std::all_of(cached.begin(), cached.begin() + static_cast<std::ptrdiff_t>(pages),
                                                  [](bool page) { return page; })) {
            return true;
        }
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace tarnwick::test
