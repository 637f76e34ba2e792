/*
 * Starts a program with the write end of a pipe as its descriptor 3 and blocks until a line has
 * come through. If the program cannot be run, the child exits, the pipe closes and firstLine()
 * stays empty.
 */
#include "Support/ServerProcess.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tarnwick::test {

ServerProcess::ServerProcess(const std::vector<std::string>& command) {
    std::vector<char*> argv;
    for (const auto& word : command) argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    int fds[2];
    // argv includes the closing null, so a size below 2 means an empty command.
    if (argv.size() < 2 || ::pipe2(fds, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(fds[1], 3);
        const int null = ::open("/dev/null", O_WRONLY);
        if (null >= 0) {
            ::dup2(null, 1);
            ::dup2(null, 2);
        }
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    if (pid_ < 0) {
        ::close(fds[0]);
        return;
    }
    std::string line;
    pollfd p{fds[0], POLLIN, 0};
    // The 30 s wait starts anew for each byte.
    while (::poll(&p, 1, 30'000) == 1) {
        char c;
        // End of file also ends the line, keeping what came before it.
        if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
        line += c;
    }
    ::close(fds[0]);
    firstLine_ = line;
}

ServerProcess::~ServerProcess() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
}

}  // namespace tarnwick::test
