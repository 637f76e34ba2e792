/*
 * Walks down one 200-character folder at a time, holding only the deepest one open, so no call is
 * handed the full path.
 */
#include "Support/DeepFolders.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnwick::test {

std::string deepFile(const std::string& top, const std::string& name, const std::string& text) {
    const std::string folder(200, 'd');
    std::string path = top;
    int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Each round adds 201 characters: from a 6-character top, 20 rounds reach 4026 and the 21st
    // reaches 4227, past the PATH_MAX of 4096.
    while (fd >= 0 && path.size() <= PATH_MAX) {
        if (::mkdirat(fd, folder.c_str(), 0700) != 0) break;
        const int next = ::openat(fd, folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(fd);
        fd = next;
        path += "/" + folder;
    }
    if (fd < 0) return {};
    const int file = ::openat(fd, name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ::close(fd);
    if (file < 0) return {};
    const bool written = ::write(file, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(file);
    return written ? path + "/" + name : std::string();
}

}  // namespace tarnwick::test
