/*
 * Runs bindfs as a child process that mirrors one folder at another and takes the mount down
 * again. The constructor returns right after the fork, so mounted() can still be false for a
 * while.
 */
#include "Support/FuseFolder.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>

namespace tarnwick::test {

FuseFolder::FuseFolder(const std::string& source, std::string mountPoint) : point_(std::move(mountPoint)) {
    pid_ = ::fork();
    if (pid_ == 0) {
        ::execlp("bindfs", "bindfs", "-f", "--no-allow-other", source.c_str(), point_.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
}

FuseFolder::~FuseFolder() {
    // After a failed fork pid_ is -1, and kill(-1) would signal every process the user may signal.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGCONT);
    const std::string command = "fusermount -u -z '" + point_ + "' >/dev/null 2>&1";
    (void)std::system(command.c_str());
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
}

bool FuseFolder::mounted() const {
    std::ifstream table("/proc/self/mountinfo");
    std::string line;
    while (std::getline(table, line)) {
        // The spaces make point_ match a whole field: /tmp/m does not match /tmp/m2.
        if (line.find(" " + point_ + " ") != std::string::npos && line.find(" - fuse") != std::string::npos) return true;
    }
    return false;
}

bool FuseFolder::stop() const { return pid_ > 0 && ::kill(pid_, SIGSTOP) == 0; }

}  // namespace tarnwick::test
