/*
 * Looks up the user's home in the password database and covers it, for the calling process alone,
 * with a folder from a test's tree. enter() creates the namespaces, maps the user's ids, cuts the
 * mounts off from the outside and then binds, in that order, as each step relies on the one
 * before.
 */
#include "Support/PasswordHome.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace tarnwick::test {

namespace {

bool writeWhole(const char* file, const std::string& text) {
    const int fd = ::open(file, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // close may overwrite errno, and callers of enter() are to see the error of the write.
    const int error = errno;
    ::close(fd);
    errno = error;
    return written;
}

std::string lastPart(const std::string& path) { return path.substr(path.rfind('/') + 1); }

std::string parentOf(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

}  // namespace

std::string PasswordHome::path() {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
        found->pw_dir == nullptr)
        return {};
    return found->pw_dir;
}

std::string PasswordHome::folderIn(const std::string& tree) { return tree + "/" + lastPart(path()); }

bool PasswordHome::enter(const std::string& tree) {
    const std::string home = path();
    if (home.empty() || home == "/") {
        errno = ENOENT;
        return false;
    }
    // Read before unshare: in a new user namespace the ids show as the overflow id until they are
    // mapped.
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    // Afterwards setgroups must be denied before gid_map is written, or the kernel refuses the
    // group map of an unprivileged process.
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
    // The same ids inside as outside: the program sees its own user.
    if (!writeWhole("/proc/self/setgroups", "deny") ||
        !writeWhole("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
        !writeWhole("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1"))
        return false;
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    struct stat st {};
    // An existing /home/u is covered by tree/u itself. If it is missing, the whole tree is bound
    // over /home instead, so that tree/u appears as /home/u.
    if (::stat(home.c_str(), &st) == 0) return ::mount(folderIn(tree).c_str(), home.c_str(), nullptr, MS_BIND, nullptr) == 0;
    return ::mount(tree.c_str(), parentOf(home).c_str(), nullptr, MS_BIND, nullptr) == 0;
}

}  // namespace tarnwick::test
