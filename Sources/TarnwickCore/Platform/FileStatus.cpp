#include "Platform/FileStatus.hpp"

#include "Platform/Emulation.hpp"

#include <unistd.h>

#include <vector>

namespace tarnwick::sys {

int fstat(int fd, FileStatus* out) { return detail::statusOf(detail::Target::of(fd), out); }

int lstat(const std::string& path, FileStatus* out) { return detail::statusOf(detail::Target::at(path, false), out); }

int stat(const std::string& path, FileStatus* out) { return detail::statusOf(detail::Target::at(path, true), out); }

int readLink(const std::string& path, std::string* out) {
    std::vector<char> buffer(256);
    for (;;) {
        const ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
        if (n < 0) return -1;
        if (static_cast<std::size_t>(n) < buffer.size()) {
            out->assign(buffer.data(), static_cast<std::size_t>(n));
            return 0;
        }
        buffer.resize(buffer.size() * 2);  // the text may have been cut off
    }
}

}  // namespace tarnwick::sys
