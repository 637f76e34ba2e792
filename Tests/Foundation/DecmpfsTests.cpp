/*
 * Checks the layout of decmpfs metadata, the LZFSE block codec and the writer that stores a file's
 * compressed form in extended attributes. The format and codec tests work on memory alone. The
 * writer tests create a file, let DecmpfsWriter encode it through an open descriptor, then read
 * the attributes back through that descriptor and decode them here, so the writer is not judged by
 * its own result. Failing calls are reduced to a step name and an error code. The last test also
 * empties the data fork and sets the compressed flag, so its bytes must come back from the
 * attributes.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <openssl/evp.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Foundation/BlockCodec.hpp"
#include "Foundation/DecmpfsFormat.hpp"
#include "Foundation/DecmpfsWriter.hpp"
#include "Platform/FaultInjection.hpp"
#include "Platform/FileFlags.hpp"
#include "Platform/FileIO.hpp"
#include "Codec/Lzfse.hpp"
#include "Platform/PosixError.hpp"
#include "Platform/SysConstants.hpp"
#include "Platform/Xattr.hpp"
#include "Support/TestVolumes.hpp"

using namespace tarnwick;
using namespace tarnwick::test;
using Type = DecmpfsFormat::CompressionType;
using Storage = DecmpfsPayload::Storage;

namespace {

// Computed straight from OpenSSL, as an independent value to hold against the digest the writer
// reports.
std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> bytes) {
    std::array<std::uint8_t, 32> digest{};
    unsigned length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
    return digest;
}

// Text that compresses well yet is not one short repeating pattern: seeded noise picks each word.
// The last word may run past the requested size, so the result is cut back to exactly that many
// bytes.
std::vector<std::uint8_t> textBytes(std::size_t size) {
    static const std::string words[] = {"tarnwick ", "keeps ", "cold ", "files ", "small ", "and ",
                                        "whole; ",   "each ",  "block ", "is ",    "read\n"};
    const auto noise = seededBytes(size + 1, 77);
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; out.size() < size; ++i) {
        const auto& w = words[noise[i % noise.size()] % std::size(words)];
        out.insert(out.end(), w.begin(), w.end());
    }
    out.resize(size);
    return out;
}

// Asks for the size first, then reads the value, and trims the buffer to what the second call
// returned. Any error gives nothing, not just a missing attribute, while an attribute that exists
// but is empty gives an empty vector. The show-compression option is passed because these
// attributes are otherwise hidden on a compressed file.
std::optional<std::vector<std::uint8_t>> attribute(int fd, const char* name) {
    const ssize_t size = sys::fgetxattr(fd, name, nullptr, 0, 0, sys::xattrShowCompression);
    if (size < 0) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> value(static_cast<std::size_t>(size));
    const ssize_t got = sys::fgetxattr(fd, name, value.data(), value.size(), 0, sys::xattrShowCompression);
    if (got < 0) {
        return std::nullopt;
    }
    value.resize(static_cast<std::size_t>(got));
    return value;
}

// Copies the leading 32-bit offsets out of a fork in host byte order, which matches the stored
// little-endian form on a little-endian machine. The fork must hold at least 4 * entries bytes.
std::vector<std::uint32_t> tableOf(const std::vector<std::uint8_t>& fork, std::size_t entries) {
    std::vector<std::uint32_t> table(entries);
    for (std::size_t i = 0; i < entries; ++i) {
        std::memcpy(&table[i], fork.data() + 4 * i, 4);
    }
    return table;
}

// Turns a PosixError into its step name, returned, and its errno, stored in `code`. A call that
// does not throw gives an empty string and 0, so a test expecting a failure then fails on both
// comparisons. Other exceptions pass through to the test framework.
std::string failureOf(const std::function<void()>& call, int& code) {
    try {
        call();
    } catch (const PosixError& e) {
        code = e.code();
        return e.op();
    }
    code = 0;
    return "";
}

}  // namespace

// A header is 16 bytes: four of magic, the type as a little-endian 32-bit number, then the
// uncompressed size as a little-endian 64-bit one. Each byte of the size used here is different,
// so a swapped or shifted byte cannot go unnoticed.
TEST(DecmpfsFormat, HeaderTableAndSizesFollowTheLayout) {
    const auto header = DecmpfsFormat::header(Type::lzfseResource, 0x0102030405060708ull);
    EXPECT_EQ(header, (std::vector<std::uint8_t>{0x66, 0x70, 0x6D, 0x63, 12, 0, 0, 0, 8, 7, 6, 5, 4, 3, 2, 1}));
    EXPECT_EQ(DecmpfsFormat::parseHeader(header), (DecmpfsFormat::ParsedHeader{12, 0x0102030405060708ull}));

    // Parsing reports whatever type number it finds; only compressionType decides whether that
    // number is supported. Type 9 therefore parses here but maps to nothing below. Too few bytes
    // or a wrong magic do make parsing fail.
    auto type9 = DecmpfsFormat::header(Type::lzfseInline, 77);
    type9[4] = 9;
    EXPECT_EQ(DecmpfsFormat::parseHeader(type9), (DecmpfsFormat::ParsedHeader{9, 77}));
    EXPECT_FALSE(DecmpfsFormat::parseHeader(std::span(header).first(15)));
    auto wrongMagic = header;
    wrongMagic[0] = 0x67;
    EXPECT_FALSE(DecmpfsFormat::parseHeader(wrongMagic));

    EXPECT_EQ(DecmpfsFormat::compressionType(8), Type::lzvnResource);
    EXPECT_EQ(DecmpfsFormat::compressionType(11), Type::lzfseInline);
    EXPECT_EQ(DecmpfsFormat::compressionType(12), Type::lzfseResource);
    EXPECT_FALSE(DecmpfsFormat::compressionType(9));
    EXPECT_FALSE(DecmpfsFormat::compressionType(10));

    // The table has one entry more than there are blocks: where each block starts, then where the
    // last one ends. The first entry equals the table's own size. For lengths 100 and 200 that is
    // 3 * 4 = 12, then 12 + 100 = 112 and 112 + 200 = 312.
    EXPECT_EQ(DecmpfsFormat::offsetTable({}), (std::vector<std::uint8_t>{4, 0, 0, 0}));
    const std::int64_t lengths[] = {100, 200};
    EXPECT_EQ(tableOf(DecmpfsFormat::offsetTable(lengths), 3), (std::vector<std::uint32_t>{12, 112, 312}));

    EXPECT_EQ(DecmpfsFormat::allocated(0), 0);
    EXPECT_EQ(DecmpfsFormat::allocated(1), 4096);
    EXPECT_EQ(DecmpfsFormat::allocated(4096), 4096);
    EXPECT_EQ(DecmpfsFormat::allocated(4097), 8192);
}

// Empty input encodes to an empty result, which is distinct from a failed encode, but it has no
// ratio since there is nothing to divide by.
TEST(BlockCodec, CompressesToDecodableStreamsAndRatios) {
    EXPECT_EQ(BlockCodec::compress({}), std::vector<std::uint8_t>{});
    EXPECT_FALSE(BlockCodec::sampleRatio({}));
    const std::vector<std::uint8_t> zeros(65536, 0);
    const auto ratio = BlockCodec::sampleRatio(zeros);
    ASSERT_TRUE(ratio);
    EXPECT_GT(*ratio, 0.0);
    EXPECT_LT(*ratio, 0.01);
    const auto text = textBytes(65536);
    const auto encoded = BlockCodec::compress(text);
    ASSERT_TRUE(encoded);
    std::vector<std::uint8_t> decoded(text.size());
    EXPECT_EQ(codec::Lzfse::decode(*encoded, decoded), text.size());
    EXPECT_EQ(decoded, text);
}

// One row per behaviour of the writer at its boundaries. `fileBytes` is what
// the file holds, `size` what the writer is asked to encode.
TEST(DecmpfsWriter, BoundaryCases) {
    TARNWICK_REQUIRE_XFS(dir);
    struct Case {
        std::string name;
        std::vector<std::uint8_t> fileBytes;
        std::int64_t size;
        std::int64_t forkLimit;
        std::optional<Storage> storage;      // nothing: the call fails
        std::vector<std::uint32_t> table;    // expected fork table; encoded lengths filled in below when 0
        std::string failure;
        int error;
    };
    const auto text = textBytes(200000);
    const auto random = seededBytes(4000, 5);
    // The inline limit counts the header: 3774 random bytes encode to 3786, and with 16 of header
    // make 3802. One byte more encodes to 3787 and moves to a fork, whose end is 8 + 3787 = 3795.
    // A size of 150000 needs 3 blocks, so its table starts with 4 * 4 = 16. At 200000 there are 4
    // blocks and a 20-byte table: a limit of 10 refuses the table itself, while 30 admits it but
    // not the first block.
    const std::vector<Case> cases = {
        {"exactly one block takes the small path", std::vector<std::uint8_t>(text.begin(), text.begin() + 65536),
         65536, 4294967295, Storage::resourceFork, {8, 0}, "", 0},
        {"one byte more takes the block path", std::vector<std::uint8_t>(text.begin(), text.begin() + 65537), 65537,
         4294967295, Storage::resourceFork, {12, 0, 0}, "", 0},
        // Random bytes encode as stored, 12 bytes longer than the input.
        {"encoding of 3786 bytes is inline", std::vector<std::uint8_t>(random.begin(), random.begin() + 3774), 3774,
         4294967295, Storage::inline_, {}, "", 0},
        {"encoding of 3787 bytes gets a fork", std::vector<std::uint8_t>(random.begin(), random.begin() + 3775), 3775,
         4294967295, Storage::resourceFork, {8, 3795}, "", 0},
        {"empty file has only the table", {}, 0, 4294967295, Storage::resourceFork, {4}, "", 0},
        {"a grown file is encoded at its old length", text, 150000, 4294967295, Storage::resourceFork,
         {16, 0, 0, 0}, "", 0},
        {"a grown small file too", text, 1000, 4294967295, Storage::inline_, {}, "", 0},
        {"fork limit below the table", text, 200000, 10, std::nullopt, {}, "resource fork exceeds u32 offsets", EFBIG},
        {"fork limit below the first block", text, 200000, 30, std::nullopt, {}, "resource fork exceeds u32 offsets",
         EFBIG},
        {"fork limit below 8 on the one-block fork", std::vector<std::uint8_t>(random.begin(), random.begin() + 3775),
         3775, 7, std::nullopt, {}, "resource fork exceeds u32 offsets", EFBIG},
        {"small file shorter than its size", std::vector<std::uint8_t>(text.begin(), text.begin() + 500), 600,
         4294967295, std::nullopt, {}, "short read or encode failure", EIO},
        {"large file shorter than its size", std::vector<std::uint8_t>(text.begin(), text.begin() + 100000), 150000,
         4294967295, std::nullopt, {}, "file shrank while reading", EIO},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = makeFile(dir.path(), "f" + std::to_string(index++), c.fileBytes);
        sys::UniqueFd fd(sys::open(path, O_RDWR));
        ASSERT_TRUE(fd);
        // A failed write must leave no decmpfs header, since that header is what declares the
        // file's compressed form. Only the row whose table already breaks the limit also requires
        // that no fork was started.
        if (!c.storage) {
            int code = 0;
            EXPECT_EQ(failureOf([&] { DecmpfsWriter::write(fd.get(), c.size, c.forkLimit); }, code), c.failure);
            EXPECT_EQ(code, c.error);
            EXPECT_FALSE(attribute(fd.get(), sys::decmpfsXattrName));
            if (c.name == "fork limit below the table") {
                EXPECT_FALSE(attribute(fd.get(), sys::resourceForkXattrName)) << "nothing is written";
            }
            continue;
        }
        const DecmpfsPayload payload = DecmpfsWriter::write(fd.get(), c.size, c.forkLimit);
        // Only the first `size` bytes count as input, because in the grown-file rows the file
        // holds more than the writer was asked to encode.
        const std::span<const std::uint8_t> encodedBytes(c.fileBytes.data(), static_cast<std::size_t>(c.size));
        EXPECT_EQ(payload.storage, *c.storage);
        EXPECT_EQ(payload.uncompressedSize, c.size);
        EXPECT_EQ(payload.digest, sha256(encodedBytes));

        const auto header = attribute(fd.get(), sys::decmpfsXattrName);
        ASSERT_TRUE(header);
        const auto parsed = DecmpfsFormat::parseHeader(*header);
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->uncompressedSize, static_cast<std::uint64_t>(c.size));
        if (*c.storage == Storage::inline_) {
            EXPECT_EQ(parsed->type, 11u);
            EXPECT_LE(header->size(), DecmpfsFormat::maxInlineXattr);
            // An inline payload lives wholly in the attribute after the header, so it is estimated
            // to take no disk blocks and must have no resource fork.
            EXPECT_EQ(payload.estimatedDiskBytes, 0);
            EXPECT_FALSE(attribute(fd.get(), sys::resourceForkXattrName));
            std::vector<std::uint8_t> decoded(encodedBytes.size());
            const auto stream = std::span(*header).subspan(DecmpfsFormat::headerSize);
            EXPECT_EQ(codec::Lzfse::decode(stream, decoded), encodedBytes.size());
            EXPECT_TRUE(std::equal(decoded.begin(), decoded.end(), encodedBytes.begin()));
            continue;
        }
        EXPECT_EQ(parsed->type, 12u);
        EXPECT_EQ(header->size(), DecmpfsFormat::headerSize);
        const auto fork = attribute(fd.get(), sys::resourceForkXattrName);
        ASSERT_TRUE(fork);
        const auto table = tableOf(*fork, c.table.size());
        // The first offset is four times the number of entries, so this also confirms that the
        // expected number of entries was read before the loops below rely on it. For the empty
        // file the first and last entry are the same one, and the fork is just those 4 bytes.
        ASSERT_EQ(table.front(), c.table.front());
        EXPECT_EQ(table.back(), fork->size());
        EXPECT_EQ(payload.estimatedDiskBytes, DecmpfsFormat::allocated(static_cast<std::int64_t>(fork->size())));
        for (std::size_t i = 0; i < c.table.size(); ++i) {
            if (c.table[i] != 0) {
                EXPECT_EQ(table[i], c.table[i]) << "entry " << i;
            }
        }
        // Every block decodes on its own to its 64 KiB of input.
        for (std::size_t i = 0; i + 1 < table.size(); ++i) {
            // The last block may be short: with 65537 bytes, block 1 starts at 65536 and holds a
            // single byte.
            const std::size_t start = i * 65536;
            const std::size_t length = std::min<std::size_t>(65536, encodedBytes.size() - start);
            std::vector<std::uint8_t> decoded(length);
            const auto block = std::span(*fork).subspan(table[i], table[i + 1] - table[i]);
            ASSERT_EQ(codec::Lzfse::decode(block, decoded), length) << "block " << i;
            EXPECT_TRUE(std::equal(decoded.begin(), decoded.end(), encodedBytes.begin() + static_cast<std::ptrdiff_t>(start)));
        }
    }
}

// For 200000 bytes the attribute writes number 1 for the zeros, 2 to 5 for the blocks, 6 for the
// table and 7 for the header. Failing write 3 thus stops at the second block, and failing write 7
// stops once the whole fork is in place. The 1000-byte file fits inline even if stored unshrunk,
// so its first write is the header.
TEST(DecmpfsWriter, AttributeWriteFailuresCarryTheirStep) {
    TARNWICK_REQUIRE_XFS(dir);
    const auto text = textBytes(200000);
    struct Case {
        std::size_t fileSize;
        int nth;  // which attribute write fails
        std::string step;
    };
    // Inline: the header is the only write. Fork: zeros, 4 blocks, table, header.
    const std::vector<Case> cases = {{1000, 1, "fsetxattr decmpfs"},
                                     {200000, 1, "fsetxattr rsrc"},
                                     {200000, 3, "fsetxattr rsrc"},
                                     {200000, 7, "fsetxattr decmpfs"}};
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.step + " on write " + std::to_string(c.nth));
        const std::vector<std::uint8_t> bytes(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(c.fileSize));
        const std::string path = makeFile(dir.path(), numberedName("g", index++), bytes);
        sys::UniqueFd fd(sys::open(path, O_RDWR));
        ASSERT_TRUE(fd);
        int code = 0;
        {
            // Armed only after the file exists and dropped before the checks, so the count covers
            // the writer's own attribute writes.
            sys::testing::ScopedFault fault(sys::FaultKind::attributeWrite, c.nth, ENOSPC);
            EXPECT_EQ(failureOf([&] { DecmpfsWriter::write(fd.get(), static_cast<std::int64_t>(c.fileSize), 4294967295); },
                                code),
                      c.step);
        }
        EXPECT_EQ(code, ENOSPC);
        // Holds for every row, including those where the fork was partly or fully written, because
        // the header comes last.
        EXPECT_FALSE(attribute(fd.get(), sys::decmpfsXattrName));
    }
}

// The table stores offsets as 32-bit numbers, so 1 << 32 = 4294967296 is the first offset that
// cannot be expressed.
TEST(DecmpfsWriter, ForkOffsetsFromFourGibibytesOnAreRefused) {
    TARNWICK_REQUIRE_XFS(dir);
    const std::string path = makeFile(dir.path(), "f", std::string("x"));
    sys::UniqueFd fd(sys::open(path, O_RDWR));
    ASSERT_TRUE(fd);
    const std::vector<std::uint8_t> bytes(4, 1);
    int code = 0;
    EXPECT_EQ(failureOf([&] { DecmpfsWriter::setFork(fd.get(), bytes, std::uint64_t{1} << 32); }, code),
              "resource fork offset exceeds u32");
    EXPECT_EQ(code, EFBIG);
    // The same offset is accepted with an empty span, so a caller may pass an empty piece without
    // checking the offset first.
    EXPECT_NO_THROW(DecmpfsWriter::setFork(fd.get(), {}, std::uint64_t{1} << 32));  // nothing to write
    EXPECT_FALSE(attribute(fd.get(), sys::resourceForkXattrName));
}

// The whole path a compression takes, minus the journal: encode, empty the data
// fork, set the flag, then read the file back through the layer.
TEST(DecmpfsWriter, FlaggedAndTruncatedFileReadsBackAsTheOriginal) {
    test::ScopedEmulatedCompression emulated;  // macOS-only flags and set dates live in its record
    TARNWICK_REQUIRE_XFS(dir);
    const std::vector<std::pair<std::string, std::vector<std::uint8_t>>> files = {
        {"inline", textBytes(3000)},
        {"multi-block fork", textBytes(1500000)},
        {"fork with a stored block", [] {
             // Noise replaces exactly the second block, bytes 65536 to 131071. The fork then mixes
             // a block that does not shrink with compressed ones on both sides, and the offsets
             // must still line up.
             auto bytes = textBytes(200000);
             const auto noise = seededBytes(65536, 3);
             std::copy(noise.begin(), noise.end(), bytes.begin() + 65536);
             return bytes;
         }()},
    };
    for (const auto& [name, original] : files) {
        SCOPED_TRACE(name);
        const std::string path = makeFile(dir.path(), name, original);
        sys::UniqueFd fd(sys::open(path, O_RDWR));
        ASSERT_TRUE(fd);
        // Encoding reads the data fork, so it has to come before the truncation; from then on the
        // attributes hold the only copy of the contents.
        const auto payload = DecmpfsWriter::write(fd.get(), static_cast<std::int64_t>(original.size()), 4294967295);
        EXPECT_EQ(payload.storage, name == "inline" ? Storage::inline_ : Storage::resourceFork);
        ASSERT_EQ(sys::ftruncate(fd.get(), 0), 0);
        ASSERT_EQ(sys::fchflags(fd.get(), sys::UF_COMPRESSED), 0);
        fd.reset();

        sys::UniqueFd reader(sys::open(path, O_RDONLY));
        ASSERT_TRUE(reader);
        // The 100 spare bytes let a read that runs past the original end show up as a wrong size
        // instead of being cut off unnoticed.
        std::vector<std::uint8_t> back(original.size() + 100);
        std::size_t got = 0;
        // Odd-sized reads cross block boundaries.
        while (got < back.size()) {
            // The first read of a large file covers bytes 0 to 99990 and ends 34455 bytes into the
            // second block, so the next one has to start in the middle of a block.
            const ssize_t n = sys::pread(reader.get(), back.data() + got, std::min<std::size_t>(99991, back.size() - got),
                                         static_cast<std::int64_t>(got));
            ASSERT_GE(n, 0) << std::strerror(errno);
            if (n == 0) {
                break;
            }
            got += static_cast<std::size_t>(n);
        }
        back.resize(got);
        EXPECT_EQ(back.size(), original.size());
        EXPECT_TRUE(back == original);
    }
}
