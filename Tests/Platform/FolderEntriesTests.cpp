#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "Platform/FolderEntries.hpp"
#include "Support/TestVolumes.hpp"

namespace tarnwick {
namespace {

bool isFolder(const std::string& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// Every missing folder of the way is made; one that is there is kept, and a
// file in the way fails with ENOTDIR, wherever it stands.
TEST(FolderEntries, MakeFoldersMakesTheWholeWayAndFailsWithENOTDIROnAFileInIt) {
    test::TempDir dir;
    const std::string file = test::makeFile(dir.path(), "file", "x");
    struct Case {
        std::string path;
        int result;
        int error;
    };
    const std::vector<Case> cases = {
        {dir / "a/b/c", 0, 0},
        {dir / "a/b/c", 0, 0},
        {dir / "d/e/", 0, 0},
        {file, -1, ENOTDIR},
        {file + "/below", -1, ENOTDIR},
        {file + "/below/deeper", -1, ENOTDIR},
    };
    for (const auto& c : cases) {
        errno = 0;
        EXPECT_EQ(sys::makeFolders(c.path, 0700), c.result) << c.path;
        if (c.result != 0) {
            EXPECT_EQ(errno, c.error) << c.path;
        } else {
            EXPECT_TRUE(isFolder(c.path)) << c.path;
        }
    }
    struct stat status {};
    ASSERT_EQ(::stat((dir / "a/b").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0077, 0u);
    EXPECT_FALSE(isFolder(file + "/below"));
}

// A tree goes with all it holds; a link in it goes without what it names.
TEST(FolderEntries, RemoveTreeRemovesAFolderWithItsContentsAndNeverFollowsALink) {
    test::TempDir dir;
    const std::string kept = test::makeFile(dir.path(), "kept", "data");
    ASSERT_EQ(sys::makeFolders(dir / "tree/sub", 0700), 0);
    test::makeFile(dir / "tree/sub", "file", "x");
    ASSERT_EQ(::symlink(kept.c_str(), (dir / "tree/link").c_str()), 0);
    ASSERT_EQ(::symlink(dir.path().c_str(), (dir / "tree/sub/up").c_str()), 0);

    EXPECT_EQ(sys::removeTree(dir / "tree"), 0);
    EXPECT_FALSE(test::entryExists(dir / "tree"));
    EXPECT_TRUE(test::exists(kept));
    EXPECT_EQ(sys::removeTree(dir / "tree"), 0);
}

// A temporary folder is made private under the name written back; a pattern
// in a missing folder fails and keeps the pattern.
TEST(FolderEntries, MkdtempMakesAPrivateFolderAndWritesItsNameBack) {
    test::TempDir dir;
    std::string name = dir / "work-XXXXXX";
    ASSERT_EQ(sys::mkdtemp(&name), 0);
    EXPECT_NE(name, dir / "work-XXXXXX");
    EXPECT_EQ(name.rfind(dir / "work-", 0), 0u);
    struct stat status {};
    ASSERT_EQ(::stat(name.c_str(), &status), 0);
    EXPECT_TRUE(S_ISDIR(status.st_mode));
    EXPECT_EQ(status.st_mode & 07777, 0700u);

    std::string missing = dir / "none/work-XXXXXX";
    errno = 0;
    EXPECT_EQ(sys::mkdtemp(&missing), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(missing, dir / "none/work-XXXXXX");
}

}  // namespace
}  // namespace tarnwick
