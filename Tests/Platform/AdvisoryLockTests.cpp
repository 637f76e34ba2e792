#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "Platform/AdvisoryLock.hpp"
#include "Platform/FileIO.hpp"
#include "Support/TestVolumes.hpp"

namespace tarnwick {
namespace {

// An own file is made private and is not handed to a program started later.
TEST(AdvisoryLock, AnOwnFileIsMadePrivateAndClosedOnExec) {
    test::TempDir dir;
    const std::string path = dir / "own.lock";
    const sys::UniqueFd fd(sys::openOwnFile(path, O_RDWR | O_CREAT));
    ASSERT_TRUE(fd);
    struct stat status {};
    ASSERT_EQ(::fstat(fd.get(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    EXPECT_NE(::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, 0);
}

// The lock is the open file's: a second opening is refused with EWOULDBLOCK
// while the first holds it, and takes it once it is given back.
TEST(AdvisoryLock, ASecondHolderIsRefusedWithEWOULDBLOCKUntilTheFirstGivesItBack) {
    test::TempDir dir;
    const std::string path = dir / "own.lock";
    const sys::UniqueFd first(sys::openOwnFile(path, O_RDWR | O_CREAT));
    const sys::UniqueFd second(sys::openOwnFile(path, O_RDWR | O_CREAT));
    ASSERT_TRUE(first);
    ASSERT_TRUE(second);

    ASSERT_EQ(sys::lockExclusive(first.get(), true), 0);
    errno = 0;
    EXPECT_EQ(sys::lockExclusive(second.get(), false), -1);
    EXPECT_EQ(errno, EWOULDBLOCK);

    ASSERT_EQ(sys::unlockFile(first.get()), 0);
    EXPECT_EQ(sys::lockExclusive(second.get(), false), 0);
    errno = 0;
    EXPECT_EQ(sys::lockExclusive(first.get(), false), -1);
    EXPECT_EQ(errno, EWOULDBLOCK);
}

}  // namespace
}  // namespace tarnwick
