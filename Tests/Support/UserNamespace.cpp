/*
 * Forks a child that enters a new user namespace, maps its ids, runs the body and sends the
 * resulting text back through a pipe. The parent reads to the end of the pipe before it waits, so
 * a long text cannot leave the child stuck on a full pipe. One reserved byte tells a refused
 * namespace from a failed body.
 */
#include "Support/UserNamespace.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace tarnwick::test {

namespace {

constexpr char noNamespace = '\x01';

void writeAll(int fd, const std::string& text) {
    for (std::size_t done = 0; done < text.size();) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace

// Uses a single write, because the kernel takes an id map in one piece; a short write counts as
// failure.
bool writeSetting(const std::string& path, const std::string& text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    return ::close(fd) == 0 && written;
}

std::optional<std::string> inUserNamespace(const std::function<std::string()>& body) {
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0) return "pipe failed";
    // Read before the fork, since an unmapped id in the new namespace no longer shows its real
    // number. With uid 1000 the map is "0 1000 1": one id, root inside and 1000 outside.
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    const pid_t child = ::fork();
    if (child < 0) return "fork failed";
    if (child == 0) {
        ::close(pipe[0]);
        // The child has one thread, as a new user namespace requires.
        if (::unshare(CLONE_NEWUSER) != 0 || !writeSetting("/proc/self/setgroups", "deny") ||
            !writeSetting("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
            !writeSetting("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
            writeAll(pipe[1], std::string(1, noNamespace));
            ::_exit(0);
        }
        writeAll(pipe[1], body());
        ::_exit(0);
    }
    ::close(pipe[1]);
    std::string said;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(pipe[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        said.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipe[0]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (said == std::string(1, noNamespace)) return std::nullopt;
    // A crash in the body could otherwise pass for success, as it leaves the text empty.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return said + " (the child ended abnormally)";
    return said;
}

}  // namespace tarnwick::test
