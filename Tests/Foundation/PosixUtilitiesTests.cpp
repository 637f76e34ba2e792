/*
 * Exercises the descriptor-based helpers for comparing, hashing and flushing files, removing
 * attributes and identifying volumes. Tests create small files in a temporary folder, open them
 * through the sys layer and hand the raw descriptors to the helper. Error paths are forced with
 * ScopedFault, which makes a chosen call of one kind fail, and the PosixError that comes out must
 * carry the step name and the error code. The volume test runs its second half only where an XFS
 * test volume exists.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <unistd.h>

#include "Foundation/PosixUtilities.hpp"
#include "Platform/Sys.hpp"
#include "Support/TestVolumes.hpp"

namespace tarnwick {
namespace {

constexpr std::size_t MiB = 1 << 20;

// The check is non-fatal because a fatal one cannot be used in a function that returns a value.
// After a failed open the caller gets an empty descriptor and the test goes on, already marked as
// failed.
sys::UniqueFd openFile(const std::string& path, int flags = O_RDONLY) {
    sys::UniqueFd fd(sys::open(path, flags));
    EXPECT_TRUE(fd) << path << ": " << std::strerror(errno);
    return fd;
}

// Works on its own copy, so the caller's bytes stay as they were. The vector must not be empty,
// since back() needs an element.
std::vector<std::uint8_t> withLastByteFlipped(std::vector<std::uint8_t> bytes) {
    bytes.back() ^= 1;
    return bytes;
}

TEST(ContentsEqual, DecidesByEveryByteAndTheLength) {
    test::TempDir dir;
    // With chunks of 1 MiB this gives two full chunks and a tail of 17 bytes. The flipped last
    // byte therefore lies in the short final chunk, which a comparison of full chunks alone would
    // miss.
    const auto big = test::seededBytes(2 * MiB + 17, 1);
    auto longer = big;
    // The first 2 MiB + 17 bytes still match, so only the length can reveal the difference.
    longer.push_back(0);
    struct Case {
        const char* name;
        std::vector<std::uint8_t> a;
        std::vector<std::uint8_t> b;
        bool equal;
    };
    const Case cases[] = {
        {"two empty files", {}, {}, true},
        {"empty and one byte", {}, {7}, false},
        {"one byte and empty", {7}, {}, false},
        {"same bytes over several chunks", big, big, true},
        {"one byte appended", big, longer, false},
        {"differ only in the last byte", big, withLastByteFlipped(big), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both names are reused for every case, so makeFile has to replace the previous contents.
        sys::UniqueFd a = openFile(test::makeFile(dir.path(), "a", c.a));
        sys::UniqueFd b = openFile(test::makeFile(dir.path(), "b", c.b));
        EXPECT_EQ(contentsEqual(a.get(), b.get(), MiB), c.equal);
    }
}

TEST(ContentsEqual, TheCallbackSeesEachChunkOfAUntilTheEnd) {
    test::TempDir dir;
    const auto bytes = test::seededBytes(3 * MiB, 2);
    sys::UniqueFd a = openFile(test::makeFile(dir.path(), "a", bytes));
    sys::UniqueFd b = openFile(test::makeFile(dir.path(), "b", bytes));
    std::vector<std::size_t> sizes;
    std::vector<std::uint8_t> seen;
    // The sizes show how the file was cut up, and the joined bytes show that no chunk was skipped,
    // repeated or passed out of order.
    ASSERT_TRUE(contentsEqual(a.get(), b.get(), MiB, [&](std::span<const std::uint8_t> chunk) {
        sizes.push_back(chunk.size());
        seen.insert(seen.end(), chunk.begin(), chunk.end());
    }));
    // The file is an exact multiple of the chunk size, so this also rules out a fourth, empty
    // chunk at the end.
    EXPECT_EQ(sizes, (std::vector<std::size_t>{MiB, MiB, MiB}));
    EXPECT_EQ(seen, bytes);
    // Positional reads leave the file offsets alone.
    EXPECT_EQ(::lseek(a.get(), 0, SEEK_CUR), 0);
}

TEST(ContentsEqual, AFailingReadIsAPosixErrorWithTheStepPread) {
    test::TempDir dir;
    sys::UniqueFd a = openFile(test::makeFile(dir.path(), "a", "abc"));
    sys::UniqueFd b = openFile(test::makeFile(dir.path(), "b", "abc"));
    // The first read succeeds and the second fails, so the error arises when the comparison is
    // already under way.
    sys::testing::ScopedFault fault(sys::FaultKind::read, 2, EIO);
    try {
        contentsEqual(a.get(), b.get(), MiB);
        FAIL() << "no error";
    } catch (const PosixError& e) {
        EXPECT_EQ(e.op(), "pread");
        EXPECT_EQ(e.code(), EIO);
    }
}

// A file shorter than the chunk ends within its first read: neither the
// comparison nor the digest reads again to find its end. (A third read of
// the layer, or a second of the digest, would fail.)
TEST(ContentsEqual, AFileShorterThanTheChunkIsReadOnce) {
    test::TempDir dir;
    sys::UniqueFd a = openFile(test::makeFile(dir.path(), "a", "abc"));
    sys::UniqueFd b = openFile(test::makeFile(dir.path(), "b", "abc"));
    {
        // Two files need one read each, which leaves the third read as the one that must not
        // happen.
        sys::testing::ScopedFault fault(sys::FaultKind::read, 3, EIO);
        EXPECT_TRUE(contentsEqual(a.get(), b.get(), MiB));
    }
    {
        // The prefix check has to keep to the same two reads. Its fault is a new one, so the count
        // starts again.
        sys::testing::ScopedFault fault(sys::FaultKind::read, 3, EIO);
        EXPECT_TRUE(startsWithContents(a.get(), b.get(), MiB));
    }
    // The digest reads a single file, so here already the second read is one too many.
    sys::testing::ScopedFault fault(sys::FaultKind::read, 2, EIO);
    EXPECT_EQ(contentsDigest(a.get(), MiB).size, 3);
}

TEST(ContentsDigest, IsTheSha256OfTheWholeFileAndItsSize) {
    test::TempDir dir;
    sys::UniqueFd empty = openFile(test::makeFile(dir.path(), "e", ""));
    // An empty file is valid input: it gives size 0 and the well-known SHA-256 of no bytes, not an
    // error.
    auto d = contentsDigest(empty.get(), MiB);
    EXPECT_EQ(d.size, 0);
    const std::array<std::uint8_t, 32> emptySha = {0xe3, 0xb0, 0xc4, 0x42, 0x98, 0xfc, 0x1c, 0x14, 0x9a, 0xfb, 0xf4,
                                                   0xc8, 0x99, 0x6f, 0xb9, 0x24, 0x27, 0xae, 0x41, 0xe4, 0x64, 0x9b,
                                                   0x93, 0x4c, 0xa4, 0x95, 0x99, 0x1b, 0x78, 0x52, 0xb8, 0x55};
    EXPECT_EQ(d.digest, emptySha);

    sys::UniqueFd abc = openFile(test::makeFile(dir.path(), "abc", "abc"));
    const std::array<std::uint8_t, 32> abcSha = {0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea, 0x41, 0x41, 0x40,
                                                 0xde, 0x5d, 0xae, 0x22, 0x23, 0xb0, 0x03, 0x61, 0xa3, 0x96, 0x17,
                                                 0x7a, 0x9c, 0xb4, 0x10, 0xff, 0x61, 0xf2, 0x00, 0x15, 0xad};
    // A chunk smaller than the file digests the same bytes.
    for (std::size_t chunk : {MiB, std::size_t{2}}) {
        // With a chunk of 2 the three bytes arrive as "ab" and "c", so the hash state and the size
        // have to carry over from one read to the next.
        auto digest = contentsDigest(abc.get(), chunk);
        EXPECT_EQ(digest.digest, abcSha);
        EXPECT_EQ(digest.size, 3);
    }
}

TEST(SyncFile, FailsWithTheCallersStep) {
    test::TempDir dir;
    sys::UniqueFd fd = openFile(test::makeFile(dir.path(), "f", "x"), O_RDWR);
    // On a regular file both modes have to return without throwing; the text matters only when a
    // flush fails.
    syncFile(fd.get(), SyncMode::full, "fsync before truncate");
    syncFile(fd.get(), SyncMode::barrier, "fsync journal entry");

    // Flushing a pipe fails with EINVAL, which gives a real error from the system without an
    // injected fault.
    int pipeFds[2];
    ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
    try {
        syncFile(pipeFds[0], SyncMode::full, "fsync before truncate");
        FAIL() << "a pipe cannot be flushed";
    } catch (const PosixError& e) {
        EXPECT_EQ(e.op(), "fsync before truncate");
        EXPECT_EQ(e.code(), EINVAL);
    }
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);

    // The same descriptor was flushed without trouble above, so this failure comes from the fault
    // and shows that barrier mode reports errors too.
    sys::testing::ScopedFault fault(sys::FaultKind::flush, 1, EIO);
    EXPECT_THROW(syncFile(fd.get(), SyncMode::barrier, "fsync journal entry"), PosixError);
}

TEST(RemoveXattr, AnAbsentAttributeIsNoFailure) {
    test::TempDir dir;
    auto path = test::makeFile(dir.path(), "f", "x");
    sys::UniqueFd fd = openFile(path, O_RDWR);
    const std::string v = "v";
    // This attribute is a control: removing absent names must leave it in place.
    ASSERT_EQ(sys::fsetxattr(fd.get(), "com.example.keep", v.data(), 1, 0, 0), 0);
    EXPECT_NO_THROW(removeXattr(fd.get(), "com.apple.decmpfs"));
    EXPECT_NO_THROW(removeXattr(fd.get(), "com.example.absent"));
    // With a null buffer and size 0 the call returns only the length of the value, here 1 for "v".
    EXPECT_EQ(sys::fgetxattr(fd.get(), "com.example.keep", nullptr, 0, 0, 0), 1);
    removeXattr(fd.get(), "com.example.keep");
    EXPECT_EQ(sys::fgetxattr(fd.get(), "com.example.keep", nullptr, 0, 0, 0), -1);
}

TEST(RemoveXattr, ReachesTheHiddenAttributesOfACompressedFile) {
    test::ScopedEmulatedCompression emulated;  // macOS-only flags and set dates live in its record
    test::TempDir dir;
    auto path = test::makeFile(dir.path(), "f", "");
    sys::UniqueFd fd = openFile(path, O_RDWR);
    const std::string header(16, 'h');
    ASSERT_EQ(sys::fsetxattr(fd.get(), "com.apple.decmpfs", header.data(), header.size(), 0, sys::xattrShowCompression),
              0);
    // The flag goes on after the attribute is written, because it is what hides the attribute from
    // a plain lookup. The next check confirms that it is hidden, otherwise the removal would prove
    // nothing.
    ASSERT_EQ(sys::fchflags(fd.get(), sys::UF_COMPRESSED), 0);
    ASSERT_EQ(sys::fgetxattr(fd.get(), "com.apple.decmpfs", nullptr, 0, 0, 0), -1);  // hidden
    removeXattr(fd.get(), "com.apple.decmpfs");
    // Asks with the option that shows hidden attributes; without it, one that was still there
    // would look absent as well.
    EXPECT_EQ(sys::fgetxattr(fd.get(), "com.apple.decmpfs", nullptr, 0, 0, sys::xattrShowCompression), -1);
    // Tells a missing attribute from a lookup that failed for another reason. Any call in between
    // could overwrite errno.
    EXPECT_EQ(errno, ENODATA);
}

TEST(RemoveXattr, AnyOtherFailureNamesTheAttribute) {
    test::TempDir dir;
    sys::UniqueFd fd = openFile(test::makeFile(dir.path(), "f", "x"), O_RDWR);
    // EACCES is not the code of an absent attribute, so removeXattr must not swallow it.
    sys::testing::ScopedFault fault(sys::FaultKind::attributeRemove, 1, EACCES);
    try {
        removeXattr(fd.get(), "com.apple.ResourceFork");
        FAIL() << "no error";
    } catch (const PosixError& e) {
        EXPECT_EQ(e.op(), "fremovexattr com.apple.ResourceFork");
        EXPECT_EQ(e.code(), EACCES);
    }
}

TEST(Volumes, FilesOfOneVolumeAreOnTheSameVolume) {
    test::TempDir dir;
    sys::UniqueFd a = openFile(test::makeFile(dir.path(), "a", "x"));
    // A second descriptor for the same file, so the comparison cannot rest on the descriptor
    // numbers being equal.
    sys::UniqueFd again = openFile(dir / "a");
    EXPECT_TRUE(sameVolume(a.get(), again.get()));
    EXPECT_TRUE(sameVolume(a.get(), a.get()));

    auto xfs = test::xfsVolume();
    // The checks above have already run by now, so a machine without the volume still covers them.
    if (!xfs) GTEST_SKIP() << "the rest needs the XFS test volume";
    test::TempDir onXfs(*xfs);
    sys::UniqueFd b = openFile(test::makeFile(onXfs.path(), "b", "x"));
    sys::UniqueFd c = openFile(test::makeFile(onXfs.path(), "c", "y"));
    auto uuidB = volumeUUID(b.get());
    ASSERT_TRUE(uuidB.has_value());
    // The identifier is 128 bits as 32 lower-case hex digits without dashes, the same for every
    // file on the volume.
    EXPECT_EQ(uuidB->size(), 32u);
    EXPECT_EQ(uuidB->find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(volumeUUID(c.get()), uuidB);
    EXPECT_TRUE(sameVolume(b.get(), c.get()));
    EXPECT_FALSE(sameVolume(a.get(), b.get()));
}

}  // namespace
}  // namespace tarnwick
