/*
 * Checks the short file stamp against the full file status, by path and by descriptor, and then
 * checks which changes to a file move it. stampFrom derives the expected stamp from a full status,
 * so the first test compares two separate reads of an unchanged object. The second keeps one
 * descriptor open through a series of changes and compares the stamps before and after each. The
 * last covers the error results.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

#include "Platform/Sys.hpp"
#include "PlatformSupport.hpp"
#include "Support/TestVolumes.hpp"

namespace tarnwick {
namespace {

// The values are matched by position, so their order must follow the declaration of FileStamp. The
// access time is not among them, which is why a mere read leaves the stamp equal.
sys::FileStamp stampFrom(const sys::FileStatus& st) {
    return {st.dev, st.ino, st.mode, st.nlink, st.size, st.dataForkSize, st.modified, st.changed};
}

// The stamp is what the full status says of the same object, by path and by
// descriptor: a plain file, an empty one, a compressed one of the emulated
// form (whose length is not its data fork's), a folder and a symbolic link.
TEST(FileStamp, ReadsWhatTheFullStatusSaysOfEveryKindOfObject) {
    // Must be in force before compressInPlace and stay so while the stamps are read.
    test::ScopedEmulatedCompression emulated;
    TARNWICK_REQUIRE_XFS(dir);
    const auto bytes = test::seededBytes(70000, 3);
    const std::string plain = test::makeFile(dir.path(), "plain", bytes);
    const std::string empty = test::makeFile(dir.path(), "empty", "");
    const std::string compressed = test::makeFile(dir.path(), "compressed", bytes);
    test::compressInPlace(compressed, bytes, false);
    const std::string folder = dir / "folder";
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    const std::string link = dir / "link";
    ASSERT_EQ(::symlink("plain", link.c_str()), 0);

    struct Case {
        const char* name;
        std::string path;
        // -1 leaves both sizes unchecked: a folder's size depends on the file system. The link's 5
        // is the length of its target text, "plain".
        std::int64_t size;
        std::int64_t dataForkSize;
        // False for the link, since O_NOFOLLOW makes opening it fail; its stamp is checked by path
        // alone.
        bool opens;
    };
    const Case cases[] = {
        {"plain", plain, 70000, 70000, true},
        {"empty", empty, 0, 0, true},
        {"compressed", compressed, 70000, 0, true},
        {"folder", folder, -1, -1, true},
        {"link", link, 5, 5, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sys::FileStatus status;
        ASSERT_EQ(sys::lstat(c.path, &status), 0);
        sys::FileStamp byPath;
        ASSERT_EQ(sys::lstamp(c.path, &byPath), 0);
        EXPECT_EQ(byPath, stampFrom(status));
        if (c.size >= 0) {
            EXPECT_EQ(byPath.size, c.size);
            EXPECT_EQ(byPath.dataForkSize, c.dataForkSize);
        }
        if (!c.opens) {
            EXPECT_TRUE(S_ISLNK(byPath.mode)) << "the link itself, not what it names";
            continue;
        }
        sys::UniqueFd fd(sys::open(c.path, O_RDONLY | O_NOFOLLOW));
        ASSERT_TRUE(fd);
        sys::FileStatus opened;
        ASSERT_EQ(sys::fstat(fd.get(), &opened), 0);
        sys::FileStamp byFd;
        ASSERT_EQ(sys::fstamp(fd.get(), &byFd), 0);
        EXPECT_EQ(byFd, stampFrom(opened));
        // Both ways must give one and the same stamp, or a stamp taken by path could not be
        // compared with a later one taken by descriptor.
        EXPECT_EQ(byFd, byPath);
    }
}

// Each change another program can make moves the part of the stamp the
// guarded steps look at; reading the file moves none.
TEST(FileStamp, MovesWithWritesModeChangesAndDeletionsOnly) {
    test::TempDir dir;
    const std::string path = test::makeFile(dir.path(), "f", "some bytes");
    // Stays open through all cases, so the stamp can still be read after the unlink, when the link
    // count has dropped from 1 to 0.
    sys::UniqueFd fd(sys::open(path, O_RDWR));
    ASSERT_TRUE(fd);
    struct Case {
        const char* name;
        std::function<void()> change;
        std::function<bool(const sys::FileStamp&, const sys::FileStamp&)> moved;
    };
    // Builds a check for a single field from a pointer to that member, so each case names the part
    // that has to move.
    const auto differ = [](auto field) {
        return [field](const sys::FileStamp& a, const sys::FileStamp& b) { return a.*field != b.*field; };
    };
    // The cases share one file and build on each other: "some bytes" is 10 bytes long, so the
    // write at offset 10 extends it to 11, and the deletion comes last because it removes the
    // path.
    const Case cases[] = {
        {"read", [&] { char c; ASSERT_EQ(sys::pread(fd.get(), &c, 1, 0), 1); },
         [](const sys::FileStamp& a, const sys::FileStamp& b) { return !(a == b); }},
        {"write, same length", [&] { ASSERT_EQ(sys::pwrite(fd.get(), "S", 1, 0), 1); }, differ(&sys::FileStamp::modified)},
        {"append", [&] { ASSERT_EQ(sys::pwrite(fd.get(), "!", 1, 10), 1); }, differ(&sys::FileStamp::size)},
        {"mode", [&] { ASSERT_EQ(::fchmod(fd.get(), 0600), 0); }, differ(&sys::FileStamp::changed)},
        {"deleted", [&] { ASSERT_EQ(::unlink(path.c_str()), 0); }, differ(&sys::FileStamp::nlink)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sys::FileStamp before;
        ASSERT_EQ(sys::fstamp(fd.get(), &before), 0);
        ::usleep(20000);  // a later time stamp than the one before
        c.change();
        sys::FileStamp after;
        ASSERT_EQ(sys::fstamp(fd.get(), &after), 0);
        // For "read" the check asks whether anything in the stamp changed and must say no; for the
        // others the named field must differ.
        EXPECT_EQ(c.moved(before, after), std::string(c.name) != "read");
    }
}

TEST(FileStamp, FailsWithTheSystemsError) {
    test::TempDir dir;
    sys::FileStamp stamp;
    // errno is checked straight after each failed call, before another call can overwrite it.
    EXPECT_EQ(sys::lstamp(dir / "missing", &stamp), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(sys::fstamp(-1, &stamp), -1);
    EXPECT_EQ(errno, EBADF);
}

}  // namespace
}  // namespace tarnwick
