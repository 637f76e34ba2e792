/*
 * Checks that a file whose content lies compressed in its extended attributes reads as its plain
 * bytes through the sys calls. The tests share one course: makeFile writes plain bytes,
 * compressInPlace turns the file into its compressed form, and what lstat, pread or readThrough
 * then report is held against the bytes kept in memory. Two tests also open a descriptor first and
 * alter the attributes under it, so a read has to go by the file's present state. The last two
 * look at the status: when a file stops counting as compressed, and how many blocks it takes up.
 */
#include <gtest/gtest.h>

#include "Codec/Lzfse.hpp"
#include "Platform/Sys.hpp"
#include "PlatformSupport.hpp"
#include "Support/TestVolumes.hpp"

namespace tarnwick {
namespace {

// Goes with the attribute calls that change the header or the fork of a compressed file, since
// both attributes are hidden on such a file unless the option is given.
constexpr int showReadAttributes = sys::xattrShowCompression;

// A plain function of one parameter, so that it fits Form::encode just as test::storedStream does.
std::vector<std::uint8_t> realLzfse(std::span<const std::uint8_t> bytes) { return codec::Lzfse::encode(bytes); }

struct Form {
    const char* name;
    std::size_t size;
    bool inlineForm;
    test::Encoder encode;
};

// Inline and resource-fork forms, stored and real LZFSE blocks, sizes on and
// off the 64 KiB block edges.
const Form forms[] = {
    {"inline stored", 3000, true, test::storedStream},
    {"inline lzfse", 60000, true, realLzfse},
    {"resource stored, one block", 65536, false, test::storedStream},
    {"resource stored, 200000 bytes", 200000, false, test::storedStream},
    {"resource lzfse, 300001 bytes", 300001, false, realLzfse},
    {"resource, empty file", 0, false, test::storedStream},
};

// Keeps one 64-byte run of noise in three and overwrites the other two with repeating letters.
// Bytes 0 to 63 stay noise, 64 to 191 become letters from a to w, and 192 starts the next noise
// run. The result shrinks under a real encoder, yet still differs from block to block and from
// seed to seed.
std::vector<std::uint8_t> compressibleBytes(std::size_t size, std::uint64_t seed) {
    auto noise = test::seededBytes(size, seed);
    for (std::size_t i = 0; i < size; ++i) {
        if ((i / 64) % 3 != 0) noise[i] = static_cast<std::uint8_t>('a' + (i % 23));
    }
    return noise;
}

TEST(ReadThrough, CompressedFilesReadAsTheirPlainBytesInEveryForm) {
    test::ScopedEmulatedCompression emulated;  // macOS-only flags and set dates live in its record
    TARNWICK_REQUIRE_XFS(dir);
    for (const Form& form : forms) {
        SCOPED_TRACE(form.name);
        auto bytes = compressibleBytes(form.size, form.size + 1);
        // Every round reuses the name f, so a form is laid over the file that held the one before
        // it.
        auto path = test::makeFile(dir.path(), "f", bytes);
        test::compressInPlace(path, bytes, form.inlineForm, form.encode);

        sys::FileStatus st;
        ASSERT_EQ(sys::lstat(path, &st), 0);
        EXPECT_EQ(st.size, static_cast<std::int64_t>(form.size));
        EXPECT_EQ(st.dataForkSize, 0);
        EXPECT_TRUE(st.flags & sys::UF_COMPRESSED);
        EXPECT_TRUE(test::readRaw(path).empty()) << "other programs see an empty file";

        EXPECT_EQ(test::readThrough(path), bytes);
        // Chunks that straddle block edges decode the same.
        EXPECT_EQ(test::readThrough(path, 40000), bytes);
    }
}

TEST(ReadThrough, ReadsAtAnyOffsetStopAtTheUncompressedEnd) {
    test::ScopedEmulatedCompression emulated;  // macOS-only flags and set dates live in its record
    TARNWICK_REQUIRE_XFS(dir);
    auto bytes = compressibleBytes(200000, 7);
    auto path = test::makeFile(dir.path(), "f", bytes);
    test::compressInPlace(path, bytes, false);
    sys::UniqueFd fd(sys::open(path, O_RDONLY));
    struct Case {
        std::int64_t offset;
        std::size_t count;
        // The smaller of count and the bytes left before 200000, or 0 from the end onwards;
        // reading past the end is no error.
        std::size_t expected;
    };
    // With 64 KiB blocks, offset 65530 takes 6 bytes from block 0 and 6 from block 1. Offset
    // 131071 takes the last byte of block 1, all 65536 of block 2 and the first of block 3. Offset
    // 199990 has only 10 bytes left of the 100 asked for.
    for (Case c : {Case{0, 10, 10}, Case{65530, 12, 12}, Case{131071, 65538, 65538}, Case{199990, 100, 10},
                   Case{200000, 5, 0}, Case{500000, 5, 0}}) {
        SCOPED_TRACE(c.offset);
        std::vector<std::uint8_t> buf(c.count);
        ssize_t n = sys::pread(fd.get(), buf.data(), buf.size(), c.offset);
        // Has to be an ASSERT: a failed read gives -1, which must not reach the iterator sums
        // below.
        ASSERT_EQ(n, static_cast<ssize_t>(c.expected));
        EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + n, bytes.begin() + c.offset));
    }
}

// The decoded-block cache must follow the file: a rewritten fork reads new
// bytes on a descriptor that read the old ones, cached or not.
TEST(ReadThrough, ACachedBlockNeverOutlivesARewriteOfTheFork) {
    test::ScopedEmulatedCompression emulated;  // macOS-only flags and set dates live in its record
    TARNWICK_REQUIRE_XFS(dir);
    for (bool uncached : {false, true}) {
        SCOPED_TRACE(uncached);
        auto first = compressibleBytes(70000, 1);
        auto path = test::makeFile(dir.path(), "f", first);
        test::compressInPlace(path, first, false);
        sys::UniqueFd fd(sys::open(path, O_RDONLY));
        if (uncached) {
            ASSERT_EQ(sys::noCache(fd.get()), 0);
        }
        std::vector<std::uint8_t> buf(100);
        // Gives the cache its chance to keep block 0 before the fork changes.
        ASSERT_EQ(sys::pread(fd.get(), buf.data(), buf.size(), 0), 100);
        EXPECT_TRUE(std::equal(buf.begin(), buf.end(), first.begin()));

        // Same layout, other bytes in block 0.
        auto second = first;
        // Inverting changes every byte of block 0, so a stale block cannot pass for the new one at
        // any position.
        for (std::size_t i = 0; i < 65536; ++i) second[i] = static_cast<std::uint8_t>(~second[i]);
        auto block = test::storedStream(std::span<const std::uint8_t>(second).first(65536));
        // 70000 bytes make two blocks, whose table holds three 4-byte offsets, so block 0 starts
        // at byte 12. The write leaves the table and block 1 alone. The read-only descriptor is
        // enough, as setting an attribute does not need one opened for writing.
        ASSERT_EQ(sys::fsetxattr(fd.get(), sys::resourceForkXattrName, block.data(), block.size(), 12, showReadAttributes), 0);
        ASSERT_EQ(sys::pread(fd.get(), buf.data(), buf.size(), 0), 100);
        EXPECT_TRUE(std::equal(buf.begin(), buf.end(), second.begin()));
    }
}

TEST(ReadThrough, ADamagedCompressedFileReadsWithIOError) {
    test::ScopedEmulatedCompression emulated;  // macOS-only flags and set dates live in its record
    TARNWICK_REQUIRE_XFS(dir);
    struct Damage {
        const char* name;
        // The changes ignore what their calls return; one that did not take hold shows up as a
        // read that succeeds.
        void (*apply)(int fd);
    };
    const Damage damages[] = {
        {"wrong magic",
         [](int fd) {
             auto h = test::decmpfsHeader(12, 200000);
             h[0] = 'x';
             sys::fsetxattr(fd, sys::decmpfsXattrName, h.data(), h.size(), 0, showReadAttributes);
         }},
        {"unknown type",
         [](int fd) {
             // The size stays true, so only the type can make the read fail.
             auto h = test::decmpfsHeader(8, 200000);
             sys::fsetxattr(fd, sys::decmpfsXattrName, h.data(), h.size(), 0, showReadAttributes);
         }},
        {"no header", [](int fd) { sys::fremovexattr(fd, sys::decmpfsXattrName, showReadAttributes); }},
        {"table does not start behind itself",
         [](int fd) {
             // Read as a little-endian number this puts the first block at 8, but four blocks need
             // five offsets, so the table itself ends at 20.
             std::vector<std::uint8_t> bad = {8, 0, 0, 0};
             sys::fsetxattr(fd, sys::resourceForkXattrName, bad.data(), bad.size(), 0, showReadAttributes);
         }},
        {"garbage block",
         [](int fd) {
             // Written at 20, right behind the table, so the offsets stay valid and only the
             // content of block 0 is bad.
             std::vector<std::uint8_t> bad(64, 0x41);
             sys::fsetxattr(fd, sys::resourceForkXattrName, bad.data(), bad.size(), 20, showReadAttributes);
         }},
        {"header larger than the fork holds",
         [](int fd) {
             // 900000 bytes would take 14 blocks where the fork has 4. Even a read at offset 0,
             // well inside the real data, has to fail.
             auto h = test::decmpfsHeader(12, 900000);
             sys::fsetxattr(fd, sys::decmpfsXattrName, h.data(), h.size(), 0, showReadAttributes);
         }},
        {"no fork", [](int fd) { sys::fremovexattr(fd, sys::resourceForkXattrName, showReadAttributes); }},
    };
    for (const Damage& damage : damages) {
        SCOPED_TRACE(damage.name);
        auto bytes = compressibleBytes(200000, 3);
        // Builds the file anew in each round, so that one damage does not carry over into the
        // next.
        auto path = test::makeFile(dir.path(), "f", bytes);
        test::compressInPlace(path, bytes, false);
        // Opened while the file is still whole, so the error has to come from the read and not
        // from the open.
        sys::UniqueFd fd(sys::open(path, O_RDWR));
        damage.apply(fd.get());
        std::vector<std::uint8_t> buf(10);
        EXPECT_EQ(sys::pread(fd.get(), buf.data(), buf.size(), 0), -1);
        EXPECT_EQ(errno, EIO);
        sys::FileStatus st;
        ASSERT_EQ(sys::fstat(fd.get(), &st), 0);
        // The flag must outlast the damage: without it the file would pass for an ordinary one
        // with an empty data fork, and the loss would look like a valid empty file.
        EXPECT_TRUE(st.flags & sys::UF_COMPRESSED);
    }
}

// Another program wrote into the data fork: the file lost its compression.
TEST(ReadThrough, AFlaggedFileWithDataInItsDataForkIsNotCompressed) {
    TARNWICK_REQUIRE_XFS(dir);
    auto bytes = compressibleBytes(100000, 4);
    auto path = test::makeFile(dir.path(), "f", bytes);
    test::compressInPlace(path, bytes, false);
    test::makeFile(dir.path(), "f", "new text");  // O_TRUNC and write, as an editor would

    sys::FileStatus st;
    ASSERT_EQ(sys::lstat(path, &st), 0);
    // The status goes by the data fork: once that holds bytes, the flag is no longer reported and
    // the size is that of the new text.
    EXPECT_FALSE(st.flags & sys::UF_COMPRESSED);
    EXPECT_EQ(st.size, 8);
    auto text = test::readThrough(path);
    EXPECT_EQ(std::string(text.begin(), text.end()), "new text");
    // Its leftover attributes are visible again without the option.
    EXPECT_GT(sys::getxattr(path, sys::decmpfsXattrName, nullptr, 0, 0, sys::xattrNoFollow), 0);
}

TEST(ReadThrough, StatusCountsTheBlocksTheCompressedFileOccupies) {
    TARNWICK_REQUIRE_XFS(dir);
    auto bytes = test::seededBytes(300000, 8);  // incompressible: stored blocks
    auto path = test::makeFile(dir.path(), "f", bytes);
    test::compressInPlace(path, bytes, false);
    // Blocks count 512 bytes each, so 300000 stored bytes need at least 586 of them.
    sys::FileStatus st;
    ASSERT_EQ(sys::lstat(path, &st), 0);
    // The fork's attribute blocks, not the (empty) data fork.
    EXPECT_GE(st.blocks * 512, 300000);
}

}  // namespace
}  // namespace tarnwick
