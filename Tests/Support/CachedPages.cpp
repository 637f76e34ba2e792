#include "Support/CachedPages.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace tarnwick::test {

std::vector<bool> cachedPages(const std::string& path) {
    constexpr std::size_t pageBytes = 4096;
    std::vector<bool> out;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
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

}  // namespace tarnwick::test
