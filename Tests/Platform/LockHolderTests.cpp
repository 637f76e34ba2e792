/*
 * Checks that a lock's holder is reported by process id and command line, using a forked child
 * that takes the lock while the parent asks. For each volume at hand the parent asks before the
 * lock is taken, while it is held and after the child is dead. A pipe orders the two processes:
 * the child's byte says that the lock is in place.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "Platform/LockHolder.hpp"
#include "Support/TestVolumes.hpp"

namespace tarnwick {
namespace {

// The kernel ends each argument with a NUL, so splitting at NUL keeps empty arguments and adds no
// extra word at the end.
std::vector<std::string> ownCommandLine() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::vector<std::string> words;
    std::string word;
    while (std::getline(in, word, '\0')) words.push_back(word);
    return words;
}

// The process holding a file's lock is found with its command line, on each
// kind of volume (btrfs lists locks under the file system's device, not the
// subvolume's); nobody is named while no one holds it.
TEST(LockHolder, NamesTheProcessThatHoldsTheLockOfAFile) {
    struct Case {
        const char* name;
        std::optional<std::string> volume;
    };
    for (const Case& c : {Case{"temporary folder", std::string()}, Case{"btrfs", test::btrfsVolume()},
                          Case{"XFS", test::xfsVolume()}}) {
        if (!c.volume) {
            if (test::runningInCI()) ADD_FAILURE() << "the " << c.name << " test volume is missing";
            continue;
        }
        test::TempDir dir(*c.volume);
        const std::string path = test::makeFile(dir.path(), ".lock", "");
        const std::string other = test::makeFile(dir.path(), "other", "");
        EXPECT_EQ(sys::LockHolder::of(path), std::nullopt) << c.name;

        int ready[2];
        ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The child opens the file itself after the fork, so the lock belongs to an open file
            // that the parent does not share.
            const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
            if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) ::_exit(1);
            (void)!::write(ready[1], "x", 1);
            ::pause();
            ::_exit(0);
        }
        ::close(ready[1]);
        char byte = 0;
        // With the parent's write end closed, a child that exits early gives end of file, so read
        // returns 0 and the test fails instead of blocking.
        ASSERT_EQ(::read(ready[0], &byte, 1), 1) << c.name;
        ::close(ready[0]);
        const auto holder = sys::LockHolder::of(path);
        // The child was forked without an exec, so its command line equals the parent's.
        EXPECT_EQ(holder, (sys::LockHolder{child, ownCommandLine()})) << c.name;
        EXPECT_EQ(sys::LockHolder::of(other), std::nullopt) << c.name;
        ::kill(child, SIGKILL);
        int status = 0;
        // Waiting makes sure the child is gone and its lock released before the last question.
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_EQ(sys::LockHolder::of(path), std::nullopt) << c.name;
    }
    EXPECT_EQ(sys::LockHolder::of("/no/such/file"), std::nullopt);
}

}  // namespace
}  // namespace tarnwick
