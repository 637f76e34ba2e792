/*
 * Finds which inotify limit binds this process by reading the system-wide and the per-namespace
 * number from /proc and choosing the smaller. A number that cannot be read counts as absent in the
 * choice.
 */
#include "Platform/InotifyLimit.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>

namespace tarnwick::sys {

namespace {

std::optional<std::size_t> readNumber(const char* path) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    // The last byte is kept out of the read, so the text ends in NUL for strtoull.
    char text[32] = {};
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0) return std::nullopt;
    return static_cast<std::size_t>(std::strtoull(text, nullptr, 10));
}

}  // namespace

InotifyLimit InotifyLimit::inForce(Kind kind) {
    const bool watches = kind == Kind::watches;
    // The system's setting; in the first user namespace the namespace's one is the same number.
    InotifyLimit system{kind, watches ? "fs.inotify.max_user_watches" : "fs.inotify.max_user_instances", 0};
    InotifyLimit own{kind, watches ? "user.max_inotify_watches" : "user.max_inotify_instances", 0};
    const auto systemValue =
        readNumber(watches ? "/proc/sys/fs/inotify/max_user_watches" : "/proc/sys/fs/inotify/max_user_instances");
    const auto ownValue =
        readNumber(watches ? "/proc/sys/user/max_inotify_watches" : "/proc/sys/user/max_inotify_instances");
    system.value = systemValue.value_or(0);
    own.value = ownValue.value_or(0);
    // With 65536 for the system and 8192 for the namespace, the namespace's limit is returned;
    // equal numbers name the system's, as does a failure to read both, then with value 0.
    if (ownValue && (!systemValue || *ownValue < *systemValue)) return own;
    return system;
}

}  // namespace tarnwick::sys
