/*
 * Compares FileFacts with what the system itself reports for files, links and directories, then
 * checks the answers computed from its fields. The first tests create real files in a temporary
 * folder and read them by path or by descriptor. The clone tests need an XFS or btrfs volume; on
 * btrfs an inotify counter is drained between reads, so that a count belongs to one step. The last
 * tests fill the fields by hand, with no file behind them, to pin down sharing, reclaimable bytes,
 * stamps and flags.
 */
#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "Foundation/FileFacts.hpp"
#include "Platform/PosixError.hpp"
#include "Platform/Sys.hpp"
#include "Support/TestVolumes.hpp"

namespace tarnwick {
namespace {

TEST(FileFacts, ARegularFileReadsByPathAndByDescriptorAlike) {
    test::ScopedEmulatedCompression emulated;  // macOS-only flags and set dates live in its record
    test::TempDir dir;
    auto path = test::makeFile(dir.path(), "f", test::seededBytes(10000, 1));
    // Small distinct values: 200 s and 2 ns must come back both in the mtime fields and in dates,
    // and 300 s in atimeSec.
    const FileDates dates{{100, 1}, {200, 2}, {300, 3}, {400, 4}};
    dates.apply(path);
    const FileFacts byPath = FileFacts::read(path);
    sys::UniqueFd fd(sys::open(path, O_RDONLY));
    const FileFacts byFd = FileFacts::read(fd.get());
    EXPECT_EQ(byPath, byFd);

    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(byPath.isRegular());
    EXPECT_EQ(byPath.dev, static_cast<std::uint64_t>(st.st_dev));
    EXPECT_EQ(byPath.ino, st.st_ino);
    EXPECT_EQ(byPath.size, 10000);
    EXPECT_EQ(byPath.mtimeSec, 200);
    EXPECT_EQ(byPath.mtimeNsec, 2);
    EXPECT_EQ(byPath.atimeSec, 300);
    EXPECT_EQ(byPath.nlink, 1);
    EXPECT_EQ(byPath.mode, static_cast<std::uint16_t>(st.st_mode));
    EXPECT_EQ(byPath.uid, st.st_uid);
    EXPECT_EQ(byPath.physicalBytes, st.st_blocks * 512);
    EXPECT_EQ(byPath.dates, dates);
}

TEST(FileFacts, ASymbolicLinkIsReadItselfWithItsStatusDates) {
    test::TempDir dir;
    test::makeFile(dir.path(), "target", "x");
    // The link's own inode is compared below, so a read that followed it to the regular file would
    // fail here.
    ASSERT_EQ(::symlink("target", (dir / "link").c_str()), 0);
    const FileFacts f = FileFacts::read(dir / "link");
    struct stat st {};
    ASSERT_EQ(::lstat((dir / "link").c_str(), &st), 0);
    EXPECT_FALSE(f.isRegular());
    EXPECT_EQ(f.ino, st.st_ino);
    EXPECT_EQ(f.flags, 0u);
    // For a link the added stamp is its status change time.
    EXPECT_EQ(f.dates.added, (TimeStamp{st.st_ctim.tv_sec, st.st_ctim.tv_nsec}));
    EXPECT_EQ(f.dates.modified, (TimeStamp{st.st_mtim.tv_sec, st.st_mtim.tv_nsec}));
    EXPECT_EQ(f.cloneID, 0u);
    EXPECT_EQ(f.extFlags, 0u);
    EXPECT_EQ(f.privateBytes, 0);
}

TEST(FileFacts, ADirectoryIsNotRegularAndHasNoCloneFacts) {
    test::TempDir dir;
    const FileFacts f = FileFacts::read(dir.path());
    EXPECT_FALSE(f.isRegular());
    EXPECT_EQ(f.cloneID, 0u);
    EXPECT_EQ(f.extFlags, 0u);
}

TEST(FileFacts, MissingFilesFailWithTheirStep) {
    test::TempDir dir;
    try {
        FileFacts::read(dir / "missing");
        FAIL() << "no error";
    } catch (const PosixError& e) {
        EXPECT_EQ(e.op(), "lstat " + (dir / "missing"));
        EXPECT_EQ(e.code(), ENOENT);
    }
    try {
        // No file is open under -1, so fstat fails with EBADF. This step has no path to name,
        // unlike the lstat one above.
        FileFacts::read(-1);
        FAIL() << "no error";
    } catch (const PosixError& e) {
        EXPECT_EQ(e.op(), "fstat");
        EXPECT_EQ(e.code(), EBADF);
    }
}

TEST(FileFacts, ACloneOnXfsSharesBlocksAndReclaimsNothing) {
    TARNWICK_REQUIRE_XFS(dir);
    auto source = test::makeFile(dir.path(), "source", test::seededBytes(1 << 20, 3));
    ASSERT_EQ(sys::clonefile(source, dir / "clone", 0), 0);
    const FileFacts s = FileFacts::read(source);
    const FileFacts c = FileFacts::read(dir / "clone");
    EXPECT_TRUE(s.sharesBlocks());
    EXPECT_TRUE(c.sharesBlocks());
    EXPECT_EQ(s.cloneID, c.cloneID);
    // Removing one of two files that share their blocks frees nothing, because the other still
    // holds them.
    EXPECT_EQ(c.reclaimableBytes(), 0);
    // The same bytes as the source, yet written separately: sharing comes from cloning, not from
    // equal content.
    const FileFacts plain = FileFacts::read(test::makeFile(dir.path(), "plain", test::seededBytes(1 << 20, 3)));
    EXPECT_FALSE(plain.sharesBlocks());
    EXPECT_EQ(plain.reclaimableBytes(), plain.physicalBytes);
}

// Opens of the files of a folder, as inotify reports them.
class FolderOpens {
public:
    // Non-blocking, so that taken() ends once the queue is empty instead of waiting for another
    // open.
    explicit FolderOpens(const std::string& folder) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        EXPECT_GE(fd_, 0);
        EXPECT_GE(::inotify_add_watch(fd_, folder.c_str(), IN_OPEN), 0);
    }
    ~FolderOpens() { ::close(fd_); }
    FolderOpens(const FolderOpens&) = delete;
    FolderOpens& operator=(const FolderOpens&) = delete;

    // The opens since the last call.
    int taken() {
        int count = 0;
        std::vector<char> buffer(4096);
        for (ssize_t n; (n = ::read(fd_, buffer.data(), buffer.size())) > 0;) {
            // One read can return several events of varying length: a fixed header plus len bytes
            // of name, padding included. Stepping by the header size alone would land inside a
            // name.
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const struct inotify_event*>(buffer.data() + at);
                if (event->mask & IN_OPEN) ++count;
                at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
            }
        }
        return count;
    }

private:
    int fd_;
};

// The status of a btrfs file reads its extent map for the compressed flag:
// the clone facts come from the same look, with the file opened once.
TEST(FileFacts, AFileOnBtrfsIsOpenedOnceForItsStatusAndCloneFacts) {
    TARNWICK_REQUIRE_BTRFS(dir);
    const std::string source = test::makeFile(dir.path(), "source", test::seededBytes(1 << 20, 5));
    ASSERT_EQ(sys::clonefile(source, dir / "clone", 0), 0);
    // Watching starts after both files are made, so the opens that made them are not counted.
    FolderOpens opens(dir.path());
    const FileFacts byPath = FileFacts::read(source);
    EXPECT_EQ(opens.taken(), 1);
    sys::UniqueFd fd(sys::open(source, O_RDONLY));
    ASSERT_TRUE(fd);
    // This open is the test's own. Taking it here leaves zero as the expected count for the read
    // by descriptor.
    EXPECT_EQ(opens.taken(), 1);
    const FileFacts byFd = FileFacts::read(fd.get());
    EXPECT_EQ(opens.taken(), 0);
    EXPECT_EQ(byPath, byFd);
    EXPECT_TRUE(byPath.sharesBlocks());
    EXPECT_NE(byPath.cloneID, 0u);
    EXPECT_EQ(byPath.cloneID, FileFacts::read(dir / "clone").cloneID);
    EXPECT_EQ(byPath.reclaimableBytes(), 0);
    EXPECT_FALSE(byPath.isCompressed());
}

TEST(FileFacts, SharesBlocksAndReclaimableBytesFollowTheDecisionTable) {
    struct Case {
        std::uint64_t extFlags;
        std::uint32_t refCount;
        bool shares;
        std::int64_t reclaimable;
    };
    // physicalBytes 8192, privateBytes 4096.
    const Case cases[] = {
        {0x0, 0, false, 8192},  {0x1, 0, true, 4096},  {0x1, 1, false, 4096}, {0x1, 2, true, 4096},
        {0x40, 1, true, 4096},  {0x41, 0, true, 4096}, {0x0, 3, true, 8192},  {0x40, 0, true, 4096},
    };
    // extFlags 0x1 with a count of 1 is not shared yet gives back just the private 4096, while 0x0
    // with a count of 3 is shared yet gives 8192. In this table the amount follows extFlags alone:
    // zero gives physicalBytes, the other values privateBytes.
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "extFlags " << c.extFlags << " refCount " << c.refCount);
        FileFacts f;
        f.physicalBytes = 8192;
        f.privateBytes = 4096;
        f.extFlags = c.extFlags;
        f.cloneRefCount = c.refCount;
        EXPECT_EQ(f.sharesBlocks(), c.shares);
        EXPECT_EQ(f.reclaimableBytes(), c.reclaimable);
    }
    // privateBytes keeps its default, so nothing comes back although 8192 bytes are on disk.
    FileFacts fullyShared;
    fullyShared.physicalBytes = 8192;
    fullyShared.extFlags = 0x40;
    EXPECT_EQ(fullyShared.reclaimableBytes(), 0);
}

TEST(FileFacts, SameStampLooksAtIdentitySizeAndModificationTimeOnly) {
    FileFacts a;
    a.dev = 1;
    a.ino = 2;
    a.size = 3;
    a.mtimeSec = 4;
    a.mtimeNsec = 5;
    struct Case {
        const char* name;
        void (*change)(FileFacts&);
        bool sameStamp;
    };
    const Case cases[] = {
        {"access time", [](FileFacts& f) { f.atimeNsec = 9; }, true},
        {"flags", [](FileFacts& f) { f.flags = 0x20; }, true},
        {"dates", [](FileFacts& f) { f.dates.birth.sec = 9; }, true},
        {"device", [](FileFacts& f) { f.dev = 9; }, false},
        {"inode", [](FileFacts& f) { f.ino = 9; }, false},
        {"size", [](FileFacts& f) { f.size = 9; }, false},
        {"modification seconds", [](FileFacts& f) { f.mtimeSec = 9; }, false},
        {"modification nanoseconds", [](FileFacts& f) { f.mtimeNsec = 9; }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FileFacts b = a;
        c.change(b);
        EXPECT_EQ(a.sameStamp(b), c.sameStamp);
        // The access time, flags and dates cases keep the stamp but still make the facts unequal:
        // sameStamp is weaker than equality.
        EXPECT_NE(a, b);
    }
}

TEST(FileFacts, FlagBitsReadAsCompressedAndDataless) {
    FileFacts f;
    f.flags = sys::UF_COMPRESSED;
    EXPECT_TRUE(f.isCompressed());
    EXPECT_FALSE(f.isDataless());
    f.flags = sys::SF_DATALESS;
    EXPECT_FALSE(f.isCompressed());
    EXPECT_TRUE(f.isDataless());
}

}  // namespace
}  // namespace tarnwick
