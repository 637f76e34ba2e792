/*
 * Uses up a volume's free space with at most 256 preallocated files, asking before each how much
 * is left. It stops at the first file that gets no space, and the destructor unlinks those it
 * recorded. full() checks by writing, not by the reported figure.
 */
#include "Support/VolumeFiller.hpp"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

namespace tarnwick::test {

VolumeFiller::VolumeFiller(const std::string& folder) : folder_(folder) {
    for (int i = 0; i < 256; ++i) {
        struct statvfs vfs {};
        if (::statvfs(folder.c_str(), &vfs) != 0) return;
        const std::string path = folder + "/filler-" + std::to_string(i);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) return;
        files_.push_back(path);
        // Btrfs may refuse one large request near the end: ask for less.
        bool took = false;
        const auto free = static_cast<off_t>(vfs.f_bavail * vfs.f_frsize);
        // Halves the request until one is granted: 1 MiB, 512 KiB and so on down to 4096. The
        // lower bound ensures one try even when no space is reported free.
        for (off_t want = std::max<off_t>(free, 4096); want >= 4096; want /= 2) {
            if (::fallocate(fd, 0, 0, want) == 0) {
                took = true;
                break;
            }
        }
        ::fsync(fd);
        ::close(fd);
        if (!took) return;
    }
}

VolumeFiller::~VolumeFiller() {
    for (const auto& path : files_) ::unlink(path.c_str());
}

bool VolumeFiller::full() const {
    const std::string probe = folder_ + "/filler-probe";
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return true;
    const std::vector<std::uint8_t> block(65536, 1);
    // The fsync matters, as a file system that allocates late may report a lack of space only
    // then.
    const bool wrote = ::write(fd, block.data(), block.size()) == static_cast<ssize_t>(block.size()) && ::fsync(fd) == 0;
    ::close(fd);
    ::unlink(probe.c_str());
    return !wrote;
}

}  // namespace tarnwick::test
