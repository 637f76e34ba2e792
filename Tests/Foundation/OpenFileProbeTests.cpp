#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "Foundation/LibprocOpenFileProbe.hpp"
#include "Foundation/NoOpenFileProbe.hpp"
#include "Foundation/OpenFilesUnknown.hpp"
#include "Platform/FaultInjection.hpp"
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

// A listing of the processes, or of a process's descriptors, that fails for
// another reason than the process being another user's or gone is no
// answer: both snapshots throw, never a set that would let a file pass as
// unused.
TEST(OpenFileProbe, AFailedListingOfTheProcessesThrows) {
    test::TempDir dir;
    // A process whose descriptor table is no folder: its listing fails with
    // ENOTDIR. Beside it one that ended (no fd folder), which is passed by.
    const std::string processes = dir.path() + "/processes";
    for (const char* folder : {"", "/4194399", "/77"}) {
        ASSERT_EQ(::mkdir((processes + folder).c_str(), 0700), 0) << folder;
    }
    test::makeFile(processes + "/4194399", "fd", "");
    // And one whose descriptor is no link: reading it fails with EINVAL.
    const std::string unread = dir.path() + "/unread";
    for (const char* folder : {"", "/4194398", "/4194398/fd"}) {
        ASSERT_EQ(::mkdir((unread + folder).c_str(), 0700), 0) << folder;
    }
    test::makeFile(unread + "/4194398/fd", "5", "");
    struct Case {
        const char* name;
        std::string processes;
        std::optional<int> cutShortWith;  // the listing's first entry fails with it
        std::string failing;              // the folder the error names
        int code;
    };
    const std::vector<Case> cases = {
        {"missing folder", dir.path() + "/no such folder", std::nullopt, dir.path() + "/no such folder", ENOENT},
        {"/proc cut short", "/proc", EMFILE, "/proc", EMFILE},
        {"a process's descriptors", processes, std::nullopt, processes + "/4194399/fd", ENOTDIR},
        {"a descriptor", unread, std::nullopt, unread + "/4194398/fd/5", EINVAL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const LibprocOpenFileProbe probe(c.processes);
        for (const bool others : {false, true}) {
            std::optional<sys::testing::ScopedFault> fault;
            if (c.cutShortWith) fault.emplace(sys::FaultKind::folderRead, 1, *c.cutShortWith);
            try {
                const auto open = others ? probe.snapshotOfOtherProcesses() : probe.snapshot();
                ADD_FAILURE() << "no error but " << open.size() << " paths, others " << others;
            } catch (const OpenFilesUnknown& error) {
                EXPECT_EQ(error.code(), c.code);
                EXPECT_EQ(std::string(error.what()), "the open files could not be listed: " + c.failing + ": " +
                                                         ::strerrordesc_np(c.code) + " (errno " +
                                                         std::to_string(c.code) + ")");
            }
        }
    }
}

// The folder of processes is the probe's own: one laid out as /proc is read
// as /proc, names that are no process and processes without a readable
// descriptor table passed by. The process number lies above any pid_max,
// so it is never this process's own.
TEST(OpenFileProbe, AFolderLaidOutAsProcIsListed) {
    test::TempDir dir;
    const auto held = realPath(test::makeFile(dir.path(), "held", "x"));
    const std::string processes = dir.path() + "/processes";
    for (const char* folder : {"", "/4194399", "/4194399/fd", "/77", "/self", "/self/fd"}) {
        ASSERT_EQ(::mkdir((processes + folder).c_str(), 0700), 0) << folder;
    }
    ASSERT_EQ(::symlink(held.c_str(), (processes + "/4194399/fd/3").c_str()), 0);
    ASSERT_EQ(::symlink("pipe:[12]", (processes + "/4194399/fd/4").c_str()), 0);
    const auto notAProcess = realPath(test::makeFile(dir.path(), "not a process", "x"));
    ASSERT_EQ(::symlink(notAProcess.c_str(), (processes + "/self/fd/3").c_str()), 0);

    const LibprocOpenFileProbe probe(processes);
    EXPECT_EQ(probe.snapshot(), (std::unordered_set<std::string>{held}));
    EXPECT_EQ(probe.snapshotOfOtherProcesses(), (std::unordered_set<std::string>{held}));
}

// A folder held open this deep has a path the kernel cannot give whole
// (ENAMETOOLONG from its descriptor's link): it is no file Tarnwick handles,
// and it must not make the whole listing fail.
TEST(OpenFileProbe, AFileOpenAtAPathLongerThanTheKernelGivesIsPassedBy) {
    test::TempDir dir;
    const auto held = realPath(test::makeFile(dir.path(), "held", "x"));
    const int kept = ::open(held.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(kept, 0);
    const std::string name(200, 'd');
    std::vector<int> chain{::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    ASSERT_GE(chain.back(), 0);
    // 25 levels of 201 bytes: past the 4096 bytes of a path.
    for (int level = 0; level < 25; ++level) {
        ASSERT_EQ(::mkdirat(chain.back(), name.c_str(), 0700), 0) << level;
        chain.push_back(::openat(chain.back(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_GE(chain.back(), 0) << level;
    }
    char link[8192];
    EXPECT_EQ(::readlink(("/proc/self/fd/" + std::to_string(chain.back())).c_str(), link, sizeof link), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);

    std::unordered_set<std::string> open;
    EXPECT_NO_THROW(open = LibprocOpenFileProbe().snapshot());
    EXPECT_TRUE(open.contains(held));
    // The shallower folders of the chain still have their paths.
    EXPECT_TRUE(open.contains(realPath(dir.path()) + "/" + name));
    // Taken down by descriptor: no path names the deepest folders.
    for (std::size_t level = chain.size() - 1; level > 0; --level) {
        ::close(chain[level]);
        EXPECT_EQ(::unlinkat(chain[level - 1], name.c_str(), AT_REMOVEDIR), 0) << level;
    }
    ::close(chain.front());
    ::close(kept);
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
