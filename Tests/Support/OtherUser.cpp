/*
 * Runs a check without root's rights, in a forked child that drops them for good and answers
 * through its exit status. Because of the fork, what the check changes in memory does not reach
 * the caller when the tests run as root.
 */
#include "Support/OtherUser.hpp"

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

namespace tarnwick::test {

namespace {

// In a child: prepare (as root), drop to otherUser, run check.
bool inChild(const std::function<bool()>& prepare, const std::function<bool()>& check) {
    const pid_t child = ::fork();
    if (child < 0) return false;
    if (child == 0) {
        if (!prepare()) ::_exit(3);
        // The groups go first, because a process that has given up the root user id may no longer
        // change them.
        if (::setgroups(0, nullptr) != 0 || ::setresgid(otherUser, otherUser, otherUser) != 0 ||
            ::setresuid(otherUser, otherUser, otherUser) != 0)
            ::_exit(4);
        ::_exit(check() ? 0 : 1);
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child) return false;
    // A failed prepare (3), a failed drop (4) and a death by signal all read as false, like a
    // check that answers false (1).
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

bool asOtherUser(const std::string& tree, const std::function<bool()>& check) {
    if (::geteuid() != 0) return check();
    return inChild(
        [&tree] {
            const std::string id = std::to_string(otherUser);
            const std::string chown = "chown -R " + id + ":" + id + " '" + tree + "'";
            return std::system(chown.c_str()) == 0;
        },
        check);
}

bool droppedToOtherUser(const std::function<bool()>& check) {
    if (::geteuid() != 0) return false;
    return inChild([] { return true; }, check);
}

}  // namespace tarnwick::test
