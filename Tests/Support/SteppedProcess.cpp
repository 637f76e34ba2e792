/*
 * Forks a child that runs the step in a loop, joined to the parent by one pipe in each direction.
 * run() writes one byte and blocks until one byte comes back, so requests and answers stay paired.
 */
#include "Support/SteppedProcess.hpp"

#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tarnwick::test {

SteppedProcess::SteppedProcess(Step step, std::optional<uid_t> user) {
    int toChild[2], fromChild[2];
    if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
        ::close(toChild[1]);
        ::close(fromChild[0]);
        // Groups go first and the user last: giving up root also gives up the right to change
        // groups.
        if (user && (::setgroups(0, nullptr) != 0 || ::setresgid(*user, *user, *user) != 0 ||
                     ::setresuid(*user, *user, *user) != 0)) {
            ::_exit(4);
        }
        for (char n = 0; ::read(toChild[0], &n, 1) == 1;) {
            const char answer = static_cast<char>(step(n));
            if (::write(fromChild[1], &answer, 1) != 1) break;
        }
        ::_exit(0);
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);
    to_ = toChild[1];
    from_ = fromChild[0];
}

SteppedProcess::~SteppedProcess() {
    // Closed before the wait, since end of file is what makes the child leave its loop.
    if (to_ >= 0) ::close(to_);
    if (from_ >= 0) ::close(from_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
}

int SteppedProcess::run(int step) {
    const char n = static_cast<char>(step);
    char answer = 0;
    if (::write(to_, &n, 1) != 1 || ::read(from_, &answer, 1) != 1) return -1;
    return answer;
}

}  // namespace tarnwick::test
