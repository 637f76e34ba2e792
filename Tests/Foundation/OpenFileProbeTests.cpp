#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "Foundation/LibprocOpenFileProbe.hpp"
#include "Foundation/NoOpenFileProbe.hpp"
#include "Support/OtherUser.hpp"
#include "Support/TestVolumes.hpp"

namespace tarnwick {
namespace {

std::string realPath(const std::string& path) {
    char buffer[PATH_MAX];
    return ::realpath(path.c_str(), buffer) ? std::string(buffer) : path;
}

// Drops the calling (forked) process to nobody for good. The process stays
// readable for its own user afterwards: a credential change would otherwise
// hand its /proc entries to root.
bool dropToNobody() {
    const passwd* nobody = ::getpwnam("nobody");
    if (!nobody) return false;
    if (::setgroups(0, nullptr) != 0) return false;
    if (::setresgid(nobody->pw_gid, nobody->pw_gid, nobody->pw_gid) != 0) return false;
    if (::setresuid(nobody->pw_uid, nobody->pw_uid, nobody->pw_uid) != 0) return false;
    return ::prctl(PR_SET_DUMPABLE, 1) == 0;
}

// A child process that holds the given files open until it is released.
class Holder {
public:
    Holder(const std::vector<std::string>& paths, bool asNobody) {
        int ready[2], release[2];
        if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(release, O_CLOEXEC) != 0) std::abort();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(release[1]);
            for (const auto& path : paths) {
                if (::open(path.c_str(), O_RDONLY | O_CLOEXEC) < 0) ::_exit(2);
            }
            if (asNobody && !dropToNobody()) ::_exit(3);
            char c = 1;
            if (::write(ready[1], &c, 1) != 1) ::_exit(4);
            ::read(release[0], &c, 1);  // returns when the parent closes its end
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(release[0]);
        release_ = release[1];
        char c = 0;
        started_ = ::read(ready[0], &c, 1) == 1;
        ::close(ready[0]);
    }
    ~Holder() { stop(); }

    bool started() const { return started_; }
    void stop() {
        if (pid_ <= 0) return;
        ::close(release_);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int release_ = -1;
    bool started_ = false;
};

TEST(OpenFileProbe, AChildHoldingAFileOpenPutsItInTheSnapshot) {
    test::TempDir dir;
    const auto held = realPath(test::makeFile(dir.path(), "held file.txt", "x"));
    const auto other = realPath(test::makeFile(dir.path(), "not held", "x"));
    LibprocOpenFileProbe probe;
    {
        Holder holder({held}, false);
        ASSERT_TRUE(holder.started());
        const auto open = probe.snapshot();
        EXPECT_TRUE(open.contains(held));
        EXPECT_FALSE(open.contains(other));
        for (const auto& path : open) EXPECT_EQ(path.front(), '/') << path;
    }
    EXPECT_FALSE(probe.snapshot().contains(held));
}

// This process's own descriptors are in the snapshot, and left out of the
// snapshot of other processes, where a child's still counts.
TEST(OpenFileProbe, ThisProcessIsLeftOutOnlyOfTheSnapshotOfOtherProcesses) {
    test::TempDir dir;
    const auto ours = realPath(test::makeFile(dir.path(), "ours", "x"));
    const auto theirs = realPath(test::makeFile(dir.path(), "theirs", "x"));
    // The child first: a fork takes the parent's descriptors with it.
    Holder holder({theirs}, false);
    ASSERT_TRUE(holder.started());
    const int fd = ::open(ours.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    LibprocOpenFileProbe probe;
    const auto all = probe.snapshot();
    EXPECT_TRUE(all.contains(ours));
    EXPECT_TRUE(all.contains(theirs));
    const auto others = probe.snapshotOfOtherProcesses();
    EXPECT_FALSE(others.contains(ours));
    EXPECT_TRUE(others.contains(theirs));
    ::close(fd);
}

TEST(OpenFileProbe, DeletedAndOnlyMappedFilesAreLeftOutButANameEndingInDeletedIsNot) {
    test::TempDir dir;
    const auto deleted = realPath(test::makeFile(dir.path(), "deleted", "x"));
    const auto mapped = realPath(test::makeFile(dir.path(), "mapped", "xxxx"));
    const auto namedDeleted = realPath(test::makeFile(dir.path(), "named (deleted)", "x"));
    Holder holder({deleted, namedDeleted}, false);
    ASSERT_TRUE(holder.started());
    ASSERT_EQ(::unlink(deleted.c_str()), 0);

    const int fd = ::open(mapped.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    void* map = ::mmap(nullptr, 4, PROT_READ, MAP_PRIVATE, fd, 0);
    ASSERT_NE(map, MAP_FAILED);
    ::close(fd);

    const auto open = LibprocOpenFileProbe().snapshot();
    EXPECT_FALSE(open.contains(deleted));
    EXPECT_FALSE(open.contains(deleted + " (deleted)"));
    EXPECT_FALSE(open.contains(mapped));
    EXPECT_TRUE(open.contains(namedDeleted));  // only its name says so
    ::munmap(map, 4);
}

// Running processes as two different users needs root.
TEST(OpenFileProbeAsRoot, ProcessesOfOtherUsersAreSkipped) {
    TARNWICK_REQUIRE_ROOT("running processes as two different users");
    test::TempDir dir;
    const auto rootsFile = realPath(test::makeFile(dir.path(), "root's", "x"));
    const auto nobodysFile = realPath(test::makeFile(dir.path(), "nobody's", "x"));
    Holder rootHolder({rootsFile}, false);
    Holder nobodyHolder({nobodysFile}, true);
    ASSERT_TRUE(rootHolder.started());
    ASSERT_TRUE(nobodyHolder.started());

    // The probe runs as nobody in a child and reports what it saw.
    int result[2];
    ASSERT_EQ(::pipe2(result, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(result[0]);
        if (!dropToNobody()) ::_exit(3);
        const auto open = LibprocOpenFileProbe().snapshot();
        const char answer[2] = {open.contains(rootsFile) ? 'Y' : 'n', open.contains(nobodysFile) ? 'Y' : 'n'};
        ::_exit(::write(result[1], answer, 2) == 2 ? 0 : 4);
    }
    ::close(result[1]);
    char answer[2] = {0, 0};
    const auto n = ::read(result[0], answer, 2);
    ::close(result[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    ASSERT_EQ(n, 2);
    EXPECT_EQ(answer[0], 'n') << "a root process's file was seen by nobody";
    EXPECT_EQ(answer[1], 'Y') << "nobody's own process was not seen";
}

TEST(OpenFileProbe, NoOpenFileProbeSeesNothing) {
    test::TempDir dir;
    const auto held = realPath(test::makeFile(dir.path(), "held", "x"));
    Holder holder({held}, false);
    ASSERT_TRUE(holder.started());
    EXPECT_TRUE(NoOpenFileProbe().snapshot().empty());
}

}  // namespace
}  // namespace tarnwick
