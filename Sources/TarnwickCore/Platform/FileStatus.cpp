/*
 * Answers questions about paths and files through the Linux calls, with results as 0 or -1 and
 * errno. The three status reads differ by target alone and share detail::statusOf.
 * lstatWithoutLinks holds a folder opened by openFolderWithoutLinks while it reads by path, then
 * compares the two views. resolvedPath tries realPath on ever shorter prefixes and counts its
 * calls in an atomic that the testing accessor reads.
 */
#include "Platform/FileStatus.hpp"

#include "Platform/Emulation.hpp"

#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include <vector>

namespace tarnwick::sys {

int fstat(int fd, FileStatus* out) { return detail::statusOf(detail::Target::of(fd), out); }

int lstat(const std::string& path, FileStatus* out) { return detail::statusOf(detail::Target::at(path, false), out); }

int stat(const std::string& path, FileStatus* out) { return detail::statusOf(detail::Target::at(path, true), out); }

int openFolderWithoutLinks(const std::string& folder) {
    struct open_how how {};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    // RESOLVE_NO_SYMLINKS refuses a link in any part of the way, whereas O_NOFOLLOW would look at
    // the last part only.
    how.resolve = RESOLVE_NO_SYMLINKS;
    const long fd = ::syscall(SYS_openat2, AT_FDCWD, folder.c_str(), &how, sizeof how);
    // ENOSYS alone leads to the fallback; any other failure, such as ELOOP, is the answer itself.
    if (fd >= 0 || errno != ENOSYS) return static_cast<int>(fd);
    // Kernels without openat2: one part at a time, none followed.
    int at = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    std::size_t start = 1;
    while (at >= 0 && start < folder.size()) {
        const auto slash = folder.find('/', start);
        const std::string part = folder.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        start = slash == std::string::npos ? folder.size() : slash + 1;
        // Doubled slashes give empty parts: "/a//b" yields "a", "" and "b", and openat would fail
        // with ENOENT on the empty one.
        if (part.empty()) continue;
        const int next = ::openat(at, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        int error = errno;
        // A link opened with O_DIRECTORY and O_NOFOLLOW fails as ENOTDIR, so the entry is looked
        // at again to report ELOOP as openat2 does; a plain file keeps ENOTDIR.
        if (next < 0 && error == ENOTDIR) {
            struct ::stat st {};
            if (::fstatat(at, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) error = ELOOP;
        }
        ::close(at);
        at = next;
        errno = error;
    }
    return at;
}

int lstatWithoutLinks(const std::string& path, FileStatus* out) {
    if (path.empty() || path.front() != '/') {
        errno = EINVAL;
        return -1;
    }
    const auto slash = path.rfind('/');
    const int folder = openFolderWithoutLinks(slash == 0 ? "/" : path.substr(0, slash));
    if (folder < 0) return -1;
    const int result = lstat(path, out);
    // Saved because close may replace the errno that lstat left.
    const int error = errno;
    // The status read by path must be of the entry in the folder opened.
    struct ::stat entry {};
    const bool same = result == 0 && (slash + 1 == path.size() ||
                                      (::fstatat(folder, path.c_str() + slash + 1, &entry, AT_SYMLINK_NOFOLLOW) == 0 &&
                                       entry.st_ino == out->ino && entry.st_dev == out->dev));
    ::close(folder);
    if (result != 0) {
        errno = error;
        return -1;
    }
    if (!same) {
        errno = ELOOP;
        return -1;
    }
    return 0;
}

int realPath(const std::string& path, std::string* out) {
    char buffer[PATH_MAX];
    if (::realpath(path.c_str(), buffer) == nullptr) return -1;
    *out = buffer;
    return 0;
}

namespace {

std::atomic<std::uint64_t> resolvedPathCalls{0};

}  // namespace

int resolvedPath(const std::string& path, std::string* out) {
    resolvedPathCalls.fetch_add(1, std::memory_order_relaxed);
    if (path.empty() || path.front() != '/') {
        errno = EINVAL;
        return -1;
    }
    // The longest part that exists is resolved; the rest is kept as written.
    std::string existing = path;
    std::string rest;
    // For "/a/b/c" with just "/a" there, rest grows from "/c" to "/b/c" while existing shrinks to
    // "/a"; the answer is the resolved "/a" followed by "/b/c".
    for (;;) {
        std::string resolved;
        if (realPath(existing, &resolved) == 0) {
            // A prefix that resolves to the root would give "//new" when joined to "/new", so its
            // slash is dropped.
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

int access(const std::string& path, int mode) { return ::access(path.c_str(), mode); }

int readLink(const std::string& path, std::string* out) {
    std::vector<char> buffer(256);
    for (;;) {
        const ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
        if (n < 0) return -1;
        // readlink cuts silently and adds no NUL, so a full buffer proves nothing: 256 bytes read
        // into 256 lead to another try with 512, while 255 are accepted.
        if (static_cast<std::size_t>(n) < buffer.size()) {
            out->assign(buffer.data(), static_cast<std::size_t>(n));
            return 0;
        }
        buffer.resize(buffer.size() * 2);  // the text may have been cut off
    }
}

}  // namespace tarnwick::sys

namespace tarnwick::sys::testing {

std::uint64_t resolvedPaths() { return resolvedPathCalls.load(std::memory_order_relaxed); }

}  // namespace tarnwick::sys::testing
