/*
 * Takes each stamp with one statx call, so that two looks can be compared for equality; a failed
 * look becomes a stamp that holds errno, its other fields left zero.
 */
#include "Platform/PathStamp.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

namespace tarnwick::sys {

namespace {

PathStamp stampAt(const std::string& path, int flags) {
    PathStamp stamp;
    struct statx status {};
    // An automount on the way is not set off by a look that only compares.
    if (::statx(AT_FDCWD, path.c_str(), flags | AT_NO_AUTOMOUNT, STATX_TYPE | STATX_MODE | STATX_INO | STATX_MNT_ID,
                &status) != 0) {
        stamp.error = errno;
        return stamp;
    }
    stamp.mode = status.stx_mode;
    stamp.ino = status.stx_ino;
    stamp.mountID = (status.stx_mask & STATX_MNT_ID) != 0 ? status.stx_mnt_id : 0;
    return stamp;
}

}  // namespace

PathStamp PathStamp::of(const std::string& path) { return stampAt(path, AT_SYMLINK_NOFOLLOW); }

PathStamp PathStamp::followed(const std::string& path) { return stampAt(path, 0); }

std::vector<PathStamp> PathStamp::way(const std::string& path, std::size_t from) {
    std::vector<PathStamp> stamps;
    // The search starts past the slash that follows the mount point: "/mnt/a/b" with `from` 4
    // stamps "/mnt/a", then "/mnt/a/b", where `end` is npos and substr takes the whole path.
    for (std::size_t end = path.find('/', from + 1);; end = path.find('/', end + 1)) {
        stamps.push_back(of(path.substr(0, end)));
        if (stamps.back().error != 0 || end == std::string::npos) return stamps;
    }
}

}  // namespace tarnwick::sys
