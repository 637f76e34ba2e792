/*
 * Checks what the sys wrappers promise beyond the plain system calls: the flags on opened
 * descriptors, the swapping and exclusive renames, the flushes, and the injected failures. Most
 * tests call a wrapper on a file in a temporary folder and then look at the return value, errno or
 * the bytes left behind. An injected fault is armed by a scope object and takes effect inside the
 * wrappers, so it must be alive while the call under test runs.
 */
#include <gtest/gtest.h>

#include <functional>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Platform/FolderNames.hpp"
#include "Platform/Sys.hpp"
#include "PlatformSupport.hpp"
#include "Support/OtherUser.hpp"
#include "Support/TestVolumes.hpp"

namespace tarnwick {
namespace {

TEST(Descriptors, EveryDescriptorIsCloseOnExecAndSkipsAccessTimes) {
    test::TempDir dir;
    auto path = test::makeFile(dir.path(), "f", "x");
    sys::UniqueFd fd(sys::open(path, O_RDONLY));
    ASSERT_TRUE(fd);
    // Close-on-exec belongs to the descriptor (F_GETFD), the access time flag to the open file
    // (F_GETFL), hence two queries.
    EXPECT_TRUE(::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC);
    EXPECT_TRUE(::fcntl(fd.get(), F_GETFL) & O_NOATIME);
}

// O_NOATIME is the owner's: another user's file still opens, without it.
// Playing two users needs root.
TEST(DescriptorsAsRoot, AFileOfAnotherUserOpensWithoutTheNoAccessTimeFlag) {
    TARNWICK_REQUIRE_ROOT("playing two users");
    test::TempDir dir;
    auto path = test::makeFile(dir.path(), "f", "x");
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    // The other user needs search permission on the folder as well as read permission on the file,
    // or the open could fail for a reason this test is not about.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    // The ids are changed in a child, so the test process itself stays root for the tests that
    // follow.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group goes first, because a process that has given up root may no longer change it.
        // Each step has its own exit code from 10 to 13, so the parent's failure message tells
        // which one went wrong, and _exit skips the exit handlers inherited from the test program.
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(10);
        int fd = sys::open(path, O_RDONLY);
        if (fd < 0) ::_exit(11);
        if (::fcntl(fd, F_GETFL) & O_NOATIME) ::_exit(12);
        if (!(::fcntl(fd, F_GETFD) & FD_CLOEXEC)) ::_exit(13);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The exit code means something only if the child ended by itself and not by a signal.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Rename, SwapExchangesTwoNamesAndExclusiveRefusesToReplace) {
    test::TempDir dir;
    auto a = test::makeFile(dir.path(), "a", "A");
    auto b = test::makeFile(dir.path(), "b", "B");
    ASSERT_EQ(sys::renamex(a, b, sys::RENAME_SWAP), 0);
    EXPECT_EQ(test::readRaw(a), std::vector<std::uint8_t>{'B'});
    EXPECT_EQ(test::readRaw(b), std::vector<std::uint8_t>{'A'});

    // After the swap a holds "B" and b holds "A", and the refused rename must leave b that way.
    EXPECT_EQ(sys::renamex(a, b, sys::RENAME_EXCL), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(test::readRaw(b), std::vector<std::uint8_t>{'A'});
    // The exclusive rename goes through once the new name is free.
    ASSERT_EQ(sys::renamex(a, dir / "c", sys::RENAME_EXCL), 0);
    EXPECT_EQ(test::readRaw(dir / "c"), std::vector<std::uint8_t>{'B'});

    // A swap needs both names to exist, so it does not fall back to a plain rename.
    EXPECT_EQ(sys::renamex(b, dir / "missing", sys::RENAME_SWAP), -1);
    EXPECT_EQ(errno, ENOENT);
    // The name c exists, so the exclusive flag alone would give EEXIST. EINVAL shows that the pair
    // of flags is refused as such.
    EXPECT_EQ(sys::renamex(b, dir / "c", sys::RENAME_SWAP | sys::RENAME_EXCL), -1);
    EXPECT_EQ(errno, EINVAL);
}

TEST(Flush, FullBarrierAndFolderFlushesSucceedOnFilesAndFolders) {
    test::TempDir dir;
    auto path = test::makeFile(dir.path(), "f", "x");
    sys::UniqueFd fd(sys::open(path, O_RDWR));
    EXPECT_EQ(sys::fullFsync(fd.get()), 0);
    EXPECT_EQ(sys::barrierFsync(fd.get()), 0);
    EXPECT_EQ(sys::syncDirectory(dir.path()), 0);
    // A plain file is refused here, although the flushes above accept it through its descriptor.
    EXPECT_EQ(sys::syncDirectory(path), -1);
    EXPECT_EQ(errno, ENOTDIR);
}

TEST(FaultInjection, TheNthCallOfAKindFailsOnceWithTheGivenError) {
    test::TempDir dir;
    auto path = test::makeFile(dir.path(), "f", "abc");
    sys::UniqueFd fd(sys::open(path, O_RDWR));
    // Full and barrier flushes share one count: the first call passes, the second fails with EIO,
    // and the third passes because the fault is used up.
    sys::testing::ScopedFault fault(sys::FaultKind::flush, 2, EIO);
    EXPECT_EQ(sys::fullFsync(fd.get()), 0);
    EXPECT_EQ(sys::barrierFsync(fd.get()), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(sys::fullFsync(fd.get()), 0);
    // Other kinds are not affected.
    EXPECT_EQ(sys::ftruncate(fd.get(), 1), 0);
}

TEST(FaultInjection, EveryKindReachesItsCalls) {
    test::TempDir dir;
    auto path = test::makeFile(dir.path(), "f", "abc");
    sys::UniqueFd fd(sys::open(path, O_RDWR));
    char byte = 'x';
    // Pairs a kind with a call that should meet it, brought to 0 or -1 so that one loop can check
    // them all.
    struct Case {
        sys::FaultKind kind;
        std::function<int()> call;
    };
    // The calls need not be able to succeed: renaming the absent "none" would give ENOENT by
    // itself, so the ENOSPC expected below tells the injected failure from a real one. The open
    // case closes its descriptor if the call does succeed, so a missed fault leaks nothing.
    const Case cases[] = {
        {sys::FaultKind::open, [&] { int f = sys::open(path, O_RDONLY); if (f >= 0) sys::close(f); return f < 0 ? -1 : 0; }},
        {sys::FaultKind::read, [&] { return static_cast<int>(sys::pread(fd.get(), &byte, 1, 0)) < 0 ? -1 : 0; }},
        {sys::FaultKind::write, [&] { return static_cast<int>(sys::pwrite(fd.get(), &byte, 1, 0)) < 0 ? -1 : 0; }},
        {sys::FaultKind::truncate, [&] { return sys::ftruncate(fd.get(), 3); }},
        {sys::FaultKind::flush, [&] { return sys::syncDirectory(dir.path()); }},
        {sys::FaultKind::attributeWrite, [&] { return sys::fsetxattr(fd.get(), "com.example.a", &byte, 1, 0, 0); }},
        {sys::FaultKind::attributeRemove, [&] { return sys::fremovexattr(fd.get(), "com.example.a", 0); }},
        {sys::FaultKind::flagChange, [&] { return sys::fchflags(fd.get(), sys::UF_HIDDEN); }},
        {sys::FaultKind::dateWrite, [&] { return sys::setAddedTime(fd.get(), sys::Timespec{1, 2}); }},
        {sys::FaultKind::clone, [&] { return sys::clonefile(path, dir / "clone", 0); }},
        {sys::FaultKind::rename, [&] { return sys::rename(dir / "none", dir / "other"); }},
        {sys::FaultKind::rewrite, [&] { return sys::rewriteCompressed(fd.get(), 0, 1); }},
        {sys::FaultKind::writeBack, [&] { return sys::writeBack(fd.get()); }},
        {sys::FaultKind::folderRead, [&] { return sys::folderNames(dir.path()) ? 0 : -1; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(sys::toString(c.kind));
        EXPECT_EQ(sys::faultKindFromString(sys::toString(c.kind)), c.kind);
        // Armed for the first call and gone at the end of each round, so no fault carries over to
        // the next kind.
        sys::testing::ScopedFault fault(c.kind, 1, ENOSPC);
        EXPECT_EQ(c.call(), -1);
        EXPECT_EQ(errno, ENOSPC);
    }
    // An unknown name gives no kind instead of some default.
    EXPECT_EQ(sys::faultKindFromString("nothing"), std::nullopt);
}

}  // namespace
}  // namespace tarnwick
