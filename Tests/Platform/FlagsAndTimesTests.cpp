#include <gtest/gtest.h>

#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <functional>
#include <unistd.h>

#include "Platform/Sys.hpp"
#include "PlatformSupport.hpp"
#include "Support/OtherUser.hpp"
#include "Support/TestVolumes.hpp"

namespace tarnwick {
namespace {

int rawLinuxFlags(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    int attrs = -1;
    if (fd >= 0) {
        if (::ioctl(fd, FS_IOC_GETFLAGS, &attrs) != 0) attrs = -1;
        ::close(fd);
    }
    return attrs;
}

sys::Timespec statxBirth(const std::string& path) {
    struct statx sx {};
    EXPECT_EQ(::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &sx), 0);
    return sys::Timespec{sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec};
}

// Whether the file carries any attribute of the layer's own.
bool carriesOwnAttribute(const std::string& path) {
    for (const auto& name : test::rawAttributeNames(path)) {
        if (name.rfind("user.tarnwick.", 0) == 0) return true;
    }
    return false;
}

sys::Timespec changeTime(const std::string& path) {
    sys::FileStatus st;
    EXPECT_EQ(sys::lstat(path, &st), 0);
    return st.changed;
}

// Every volume the tests run on: the default temporary folder, and the XFS
// volume when there is one.
std::vector<std::string> volumes() {
    std::vector<std::string> out = {""};
    if (auto xfs = test::xfsVolume()) out.push_back(*xfs);
    return out;
}

// Outside the emulated form the layer writes nothing of its own on a file:
// Linux has no place for the macOS-only flags nor a way to set a birth time.
TEST(FileRecord, ProductionWritesNoAttributeAndMovesNoChangeTime) {
    for (const auto& volume : volumes()) {
        SCOPED_TRACE(volume);
        test::TempDir dir(volume);
        auto path = test::makeFile(dir.path(), "f", "x");
        sys::UniqueFd fd(sys::open(path, O_RDWR));
        const sys::Timespec birth = statxBirth(path);
        const sys::Timespec other{1000000001, 5};
        struct Case {
            const char* name;
            std::function<int()> call;
            int error;  // 0: succeeds
        };
        const std::vector<Case> cases = {
            {"birth kept", [&] { return sys::setBirthTime(path, birth); }, 0},
            {"added kept", [&] { return sys::setAddedTime(fd.get(), birth); }, 0},
            {"birth moved", [&] { return sys::setBirthTime(fd.get(), other); }, EOPNOTSUPP},
            {"added moved", [&] { return sys::setAddedTime(path, other); }, EOPNOTSUPP},
            {"hidden", [&] { return sys::fchflags(fd.get(), sys::UF_HIDDEN); }, 0},
            {"compressed", [&] { return sys::lchflags(path, sys::UF_COMPRESSED | sys::SF_ARCHIVED); }, 0},
        };
        const sys::Timespec changed = changeTime(path);
        ::usleep(20000);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            errno = 0;
            EXPECT_EQ(c.call(), c.error == 0 ? 0 : -1);
            if (c.error != 0) {
                EXPECT_EQ(errno, c.error);
            }
            EXPECT_FALSE(carriesOwnAttribute(path));
            EXPECT_EQ(changeTime(path), changed);
            sys::FileTimes times;
            ASSERT_EQ(sys::getTimes(path, &times), 0);
            EXPECT_EQ(times.birth, birth);
            EXPECT_EQ(times.added, birth);
            sys::FileStatus st;
            ASSERT_EQ(sys::lstat(path, &st), 0);
            EXPECT_EQ(st.flags, 0u) << "no bit without a place on Linux is claimed";
        }
    }
}

// A record an earlier version left is read until the file's next change of
// flags, or its removal, drops it.
TEST(FileRecord, AnOldRecordIsReadUntilAFlagChangeOrItsRemovalDropsIt) {
    test::TempDir dir(test::xfsVolume().value_or(""));
    const sys::Timespec recorded{1000000001, 7};
    auto withOldRecord = [&](const std::string& name) {
        auto path = test::makeFile(dir.path(), name, "x");
        test::ScopedEmulatedCompression emulated;
        EXPECT_EQ(sys::lchflags(path, sys::UF_HIDDEN), 0);
        EXPECT_EQ(sys::setBirthTime(path, recorded), 0);
        EXPECT_TRUE(carriesOwnAttribute(path));
        return path;
    };
    for (const bool byRemoval : {true, false}) {
        SCOPED_TRACE(byRemoval ? "removed" : "flags changed");
        const std::string path = withOldRecord(byRemoval ? "removed" : "changed");
        sys::FileTimes times;
        ASSERT_EQ(sys::getTimes(path, &times), 0);
        EXPECT_EQ(times.birth, recorded);
        EXPECT_EQ(sys::setBirthTime(path, recorded), 0) << "the date it reads is the date it has";

        sys::UniqueFd fd(sys::open(path, O_RDWR));
        if (byRemoval) {
            ASSERT_EQ(sys::forgetRecord(fd.get()), 0);
            EXPECT_EQ(sys::forgetRecord(fd.get()), 0) << "nothing left to remove";
        } else {
            ASSERT_EQ(sys::fchflags(fd.get(), sys::UF_NODUMP), 0);
        }
        EXPECT_FALSE(carriesOwnAttribute(path));
        ASSERT_EQ(sys::getTimes(path, &times), 0);
        EXPECT_EQ(times.birth, statxBirth(path));
        sys::FileStatus st;
        ASSERT_EQ(sys::lstat(path, &st), 0);
        EXPECT_EQ(st.flags, byRemoval ? 0u : sys::UF_NODUMP);
    }
}

TEST(FileFlags, AFreshFileHasNoFlagsWhateverItsFileSystemKeeps) {
    // ext4 marks files with its extent flag, XFS with none: neither leaks.
    for (const auto& volume : volumes()) {
        test::TempDir dir(volume);
        auto path = test::makeFile(dir.path(), "f", "x");
        sys::FileStatus st;
        ASSERT_EQ(sys::lstat(path, &st), 0);
        EXPECT_EQ(st.flags, 0u) << volume;
    }
}

TEST(FileFlags, MacOnlyBitsRoundTripThroughTheLayersRecord) {
    test::ScopedEmulatedCompression emulated;  // macOS-only flags and set dates live in its record
    for (const auto& volume : volumes()) {
        SCOPED_TRACE(volume);
        test::TempDir dir(volume);
        auto path = test::makeFile(dir.path(), "f", "");
        sys::UniqueFd fd(sys::open(path, O_RDWR));
        for (std::uint32_t flags : {sys::UF_COMPRESSED, sys::UF_HIDDEN | sys::UF_TRACKED, sys::SF_ARCHIVED, 0u}) {
            ASSERT_EQ(sys::fchflags(fd.get(), flags), 0);
            sys::FileStatus st;
            ASSERT_EQ(sys::fstat(fd.get(), &st), 0);
            EXPECT_EQ(st.flags, flags);
        }
    }
}

// No-dump, and with `immutable` also the immutable attribute (which only
// root can set), are the file system's own flags.
void expectTheFileSystemsOwnFlags(bool immutable) {
    test::ScopedEmulatedCompression emulated;  // macOS-only flags and set dates live in its record
    test::TempDir dir;
    auto path = test::makeFile(dir.path(), "f", "x");
    sys::UniqueFd fd(sys::open(path, O_RDONLY));
    ASSERT_EQ(sys::fchflags(fd.get(), sys::UF_NODUMP | sys::UF_HIDDEN), 0);
    EXPECT_TRUE(rawLinuxFlags(path) & FS_NODUMP_FL);
    if (!immutable) return;

    ASSERT_EQ(sys::fchflags(fd.get(), sys::UF_IMMUTABLE | sys::UF_HIDDEN), 0);
    EXPECT_TRUE(rawLinuxFlags(path) & FS_IMMUTABLE_FL);
    EXPECT_FALSE(rawLinuxFlags(path) & FS_NODUMP_FL);
    sys::FileStatus st;
    ASSERT_EQ(sys::fstat(fd.get(), &st), 0);
    EXPECT_EQ(st.flags, sys::UF_IMMUTABLE | sys::UF_HIDDEN);
    // The file system enforces it.
    EXPECT_LT(::open(path.c_str(), O_WRONLY | O_CLOEXEC), 0);

    // The system variant reads back as asked; clearing works although the
    // record cannot be written while the file is immutable.
    ASSERT_EQ(sys::fchflags(fd.get(), sys::SF_IMMUTABLE), 0);
    ASSERT_EQ(sys::fstat(fd.get(), &st), 0);
    EXPECT_EQ(st.flags, sys::SF_IMMUTABLE);
    ASSERT_EQ(sys::fchflags(fd.get(), 0), 0);
    ASSERT_EQ(sys::fstat(fd.get(), &st), 0);
    EXPECT_EQ(st.flags, 0u);
    EXPECT_FALSE(rawLinuxFlags(path) & FS_IMMUTABLE_FL);
}

TEST(FileFlags, NoDumpIsTheFileSystemsOwn) { expectTheFileSystemsOwnFlags(false); }

// Setting the immutable attribute needs root.
TEST(FileFlagsAsRoot, NoDumpAndImmutableAreTheFileSystemsOwn) {
    TARNWICK_REQUIRE_ROOT("setting the immutable attribute");
    expectTheFileSystemsOwnFlags(true);
}

TEST(FileFlags, DatalessCanNeverBeSet) {
    test::ScopedEmulatedCompression emulated;  // macOS-only flags and set dates live in its record
    test::TempDir dir;
    auto path = test::makeFile(dir.path(), "f", "x");
    ASSERT_EQ(sys::lchflags(path, sys::SF_DATALESS | sys::UF_HIDDEN), 0);
    sys::FileStatus st;
    ASSERT_EQ(sys::lstat(path, &st), 0);
    EXPECT_EQ(st.flags, sys::UF_HIDDEN);
}

TEST(FileTimes, AnUntouchedFileReadsItsBirthTimeForBirthAndAddedNeverTheChangeTime) {
    for (const auto& volume : volumes()) {
        SCOPED_TRACE(volume);
        test::TempDir dir(volume);
        auto path = test::makeFile(dir.path(), "f", "x");
        const sys::Timespec birth = statxBirth(path);
        // Move the change time well past the birth time.
        ::usleep(20000);
        const std::string v = "v";
        ASSERT_EQ(sys::setxattr(path, "com.example.a", v.data(), v.size(), 0, sys::xattrNoFollow), 0);

        sys::FileTimes times;
        ASSERT_EQ(sys::getTimes(path, &times), 0);
        EXPECT_EQ(times.birth, birth);
        EXPECT_EQ(times.added, birth);
        sys::FileStatus st;
        ASSERT_EQ(sys::lstat(path, &st), 0);
        EXPECT_NE(st.changed, birth);
        EXPECT_EQ(st.birth, birth);
    }
}

// The compression steps rewrite attributes and empty the data fork; the
// dates written afterwards must read back exactly, and birth and added must
// not move in between.
TEST(FileTimes, SetDatesReadBackToTheNanosecondAfterAttributeRewritesAndATruncate) {
    test::ScopedEmulatedCompression emulated;  // macOS-only flags and set dates live in its record
    for (const auto& volume : volumes()) {
        SCOPED_TRACE(volume);
        test::TempDir dir(volume);
        auto path = test::makeFile(dir.path(), "f", std::string(5000, 'a'));
        sys::UniqueFd fd(sys::open(path, O_RDWR));
        const sys::FileTimes dates{{1000000001, 123456789}, {1600000000, 1}, {1700000000, 999999999},
                                   {1200000000, 500}};
        ASSERT_EQ(sys::setBirthTime(fd.get(), dates.birth), 0);
        ASSERT_EQ(sys::setAddedTime(fd.get(), dates.added), 0);
        ASSERT_EQ(sys::setModifiedAndAccessed(fd.get(), dates.modified, dates.accessed), 0);

        const std::string v(100, 'z');
        ASSERT_EQ(sys::fsetxattr(fd.get(), "com.example.a", v.data(), v.size(), 0, 0), 0);
        const std::vector<std::uint8_t> plain(2000, 'a');  // small enough for ext4's one attribute block
        auto value = test::decmpfsHeader(11, plain.size());
        auto stream = test::storedStream(plain);
        value.insert(value.end(), stream.begin(), stream.end());
        ASSERT_EQ(sys::fsetxattr(fd.get(), sys::decmpfsXattrName, value.data(), value.size(), 0,
                                 sys::xattrShowCompression),
                  0);
        ASSERT_EQ(sys::ftruncate(fd.get(), 0), 0);
        ASSERT_EQ(sys::fchflags(fd.get(), sys::UF_COMPRESSED), 0);

        sys::FileTimes after;
        ASSERT_EQ(sys::getTimes(fd.get(), &after), 0);
        EXPECT_EQ(after.birth, dates.birth);
        EXPECT_EQ(after.added, dates.added);

        ASSERT_EQ(sys::setBirthTime(path, dates.birth), 0);
        ASSERT_EQ(sys::setAddedTime(path, dates.added), 0);
        ASSERT_EQ(sys::setModifiedAndAccessed(path, dates.modified, dates.accessed), 0);
        ASSERT_EQ(sys::getTimes(path, &after), 0);
        EXPECT_EQ(after, dates);
        // Reading through a fresh descriptor does not move the access time.
        EXPECT_EQ(test::readThrough(path), plain);
        ASSERT_EQ(sys::getTimes(fd.get(), &after), 0);
        EXPECT_EQ(after, dates);
        // The flag survived the date writes.
        sys::FileStatus st;
        ASSERT_EQ(sys::fstat(fd.get(), &st), 0);
        EXPECT_EQ(st.flags, sys::UF_COMPRESSED);
    }
}

TEST(FileTimes, ASymbolicLinkCannotKeepABirthTime) {
    test::TempDir dir;
    ASSERT_EQ(::symlink("nowhere", (dir / "link").c_str()), 0);
    sys::FileTimes times;
    ASSERT_EQ(sys::getTimes(dir / "link", &times), 0);
    EXPECT_EQ(sys::setBirthTime(dir / "link", sys::Timespec{1, 0}), -1);
    EXPECT_EQ(sys::setModifiedAndAccessed(dir / "link", sys::Timespec{5, 0}, sys::Timespec{6, 0}), 0);
    ASSERT_EQ(sys::getTimes(dir / "link", &times), 0);
    EXPECT_EQ(times.modified, (sys::Timespec{5, 0}));
}

}  // namespace
}  // namespace tarnwick
