#include "Platform/FileStatus.hpp"

#include "Platform/Emulation.hpp"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>

#include <vector>

namespace tarnwick::sys {

int fstat(int fd, FileStatus* out) { return detail::statusOf(detail::Target::of(fd), out); }

int lstat(const std::string& path, FileStatus* out) { return detail::statusOf(detail::Target::at(path, false), out); }

int stat(const std::string& path, FileStatus* out) { return detail::statusOf(detail::Target::at(path, true), out); }

int resolvedPath(const std::string& path, std::string* out) {
    if (path.empty() || path.front() != '/') {
        errno = EINVAL;
        return -1;
    }
    // The longest part that exists is resolved; the rest is kept as written.
    std::string existing = path;
    std::string rest;
    for (;;) {
        char buffer[PATH_MAX];
        if (::realpath(existing.c_str(), buffer) != nullptr) {
            std::string resolved = buffer;
            if (resolved == "/" && !rest.empty()) resolved.clear();
            *out = resolved + rest;
            return 0;
        }
        if (errno != ENOENT && errno != ENOTDIR) return -1;
        const auto slash = existing.rfind('/');
        if (slash == 0 || slash == std::string::npos) {
            *out = path;
            return 0;
        }
        rest = existing.substr(slash) + rest;
        existing.resize(slash);
    }
}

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
