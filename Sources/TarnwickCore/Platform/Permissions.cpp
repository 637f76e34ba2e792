#include "Platform/Permissions.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Platform/Emulation.hpp"

namespace tarnwick::sys {

namespace {

using detail::Target;

constexpr const char* accessListNames[] = {"system.posix_acl_access", "system.posix_acl_default"};

bool noAccessLists(int error) { return error == EOPNOTSUPP || error == ENOTSUP; }

// Absent, or a file system without such attributes.
bool noAttribute(int error) { return error == ENODATA || error == EOPNOTSUPP; }

}  // namespace

int lchown(const std::string& path, std::uint32_t uid, std::uint32_t gid) {
    return ::lchown(path.c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(gid));
}

int lchmod(const std::string& path, std::uint32_t mode) {
    int fd = detail::rawOpen(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0);
    if (fd < 0) return -1;
    int rc = ::fchmod(fd, static_cast<mode_t>(mode & 07777));
    int saved = errno;
    ::close(fd);
    errno = saved;
    return rc;
}

int fchmod(int fd, std::uint32_t mode) { return ::fchmod(fd, static_cast<mode_t>(mode & 07777)); }

int copyAccessLists(const std::string& from, const std::string& to) {
    const Target source = Target::at(from, false);
    const Target destination = Target::at(to, false);
    for (const char* name : accessListNames) {
        auto value = detail::rawGetAll(source, name);
        if (value) {
            if (detail::rawSet(destination, name, value->data(), value->size(), 0) != 0) return -1;
            continue;
        }
        if (errno != ENODATA && !noAccessLists(errno)) return -1;
        // The destination may have inherited a list from its folder's default.
        if (detail::rawRemove(destination, name) != 0 && errno != ENODATA && !noAccessLists(errno)) return -1;
    }
    return 0;
}

int copyCapabilities(const std::string& from, const std::string& to) {
    static constexpr const char* name = "security.capability";
    const Target source = Target::at(from, false);
    const Target destination = Target::at(to, false);
    if (auto value = detail::rawGetAll(source, name)) {
        return detail::rawSet(destination, name, value->data(), value->size(), 0);
    }
    if (!noAttribute(errno)) return -1;
    // Removing the attribute takes the privilege to set capabilities even
    // where there is none to remove: an ordinary user's clone, which never
    // has any, is left as it is.
    if (detail::rawGet(destination, name, nullptr, 0) < 0) return noAttribute(errno) ? 0 : -1;
    if (detail::rawRemove(destination, name) != 0 && !noAttribute(errno)) return -1;
    return 0;
}

}  // namespace tarnwick::sys
