/*
 * Reads an open file, compresses it and stores the result in that file's attributes, hashing the
 * raw bytes on the way. write chooses by size: 1 to 65536 bytes go to writeSmall, which can keep
 * the stream beside the header, and other sizes go to writeBlocks, which works through the file in
 * windows of one megabyte. Both use the buffer and the digest that write holds. The header is set
 * last on either path, so a failure before it leaves no new header describing an unfinished fork.
 */
#include "Foundation/DecmpfsWriter.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

#include "Foundation/BlockCodec.hpp"
#include "Foundation/DecmpfsFormat.hpp"
#include "Foundation/ThreadBuffer.hpp"
#include "Platform/FileIO.hpp"
#include "Platform/PosixError.hpp"
#include "Platform/SysConstants.hpp"
#include "Platform/Xattr.hpp"

namespace tarnwick::DecmpfsWriter {

namespace {

constexpr std::size_t readBufferSize = 1 << 20;
constexpr std::uint64_t u32Limit = std::uint64_t{1} << 32;
constexpr const char* forkTooLong = "resource fork exceeds u32 offsets";

// A running SHA-256 over the bytes in the order they are passed in. finish closes the context, so
// no update may follow it.
class Sha256 {
public:
    Sha256() : context_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
        if (!context_ || EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) != 1) {
            throw PosixError("sha256", ENOMEM);
        }
    }
    void update(const std::uint8_t* bytes, std::size_t count) { EVP_DigestUpdate(context_.get(), bytes, count); }
    std::array<std::uint8_t, 32> finish() {
        std::array<std::uint8_t, 32> digest{};
        unsigned length = 0;
        EVP_DigestFinal_ex(context_.get(), digest.data(), &length);
        return digest;
    }

private:
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context_;
};

// Reads until `count` bytes are in or the file ends; answers the bytes read.
std::size_t readAt(int fd, std::uint8_t* buffer, std::size_t count, std::int64_t offset) {
    std::size_t got = 0;
    while (got < count) {
        // pread may return fewer bytes than asked for, so each round continues behind those
        // already in the buffer. An interrupted call is repeated with the same arguments.
        const ssize_t n = sys::pread(fd, buffer + got, count - got, offset + static_cast<std::int64_t>(got));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw PosixError("pread", errno);
        }
        if (n == 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    return got;
}

void setHeader(int fd, const std::vector<std::uint8_t>& value) {
    if (sys::fsetxattr(fd, sys::decmpfsXattrName, value.data(), value.size(), 0, sys::xattrShowCompression) < 0) {
        throw PosixError("fsetxattr decmpfs", errno);
    }
}

// Encodes the whole file as one block. The size must be 1 to 65536, because the fork form built
// here has a table for a single block.
DecmpfsPayload writeSmall(int fd, std::int64_t size, std::int64_t forkLimit, std::vector<std::uint8_t>& buffer,
                          Sha256& digest) {
    const auto wanted = static_cast<std::size_t>(size);
    const std::size_t got = readAt(fd, buffer.data(), wanted, 0);
    digest.update(buffer.data(), got);
    std::optional<std::vector<std::uint8_t>> encoded;
    if (got == wanted) {
        encoded = BlockCodec::compress({buffer.data(), got});
    }
    // encoded stays empty after a short read as well as after a failed encode, so both end in this
    // one error.
    if (!encoded) {
        throw PosixError("short read or encode failure", EIO);
    }
    const auto usize = static_cast<std::uint64_t>(size);
    // 3802 less the 16 header bytes leaves 3786 for the stream; one byte more sends it to the
    // fork.
    if (encoded->size() <= DecmpfsFormat::maxInlineXattr - DecmpfsFormat::headerSize) {
        auto value = DecmpfsFormat::header(DecmpfsFormat::CompressionType::lzfseInline, usize);
        value.insert(value.end(), encoded->begin(), encoded->end());
        setHeader(fd, value);
        return {DecmpfsPayload::Storage::inline_, size, 0, digest.finish()};
    }
    if (forkLimit < 8) {
        throw PosixError(forkTooLong, EFBIG);
    }
    // A table for one block is two 4-byte entries, so the stream starts at offset 8. The stream's
    // length is checked against the limit only after this write, so that failure leaves the zeros
    // for the caller to remove.
    const std::vector<std::uint8_t> zeros(8, 0);
    setFork(fd, zeros, 0);
    const auto length = static_cast<std::int64_t>(encoded->size());
    if (length + 8 > forkLimit) {
        throw PosixError(forkTooLong, EFBIG);
    }
    setFork(fd, *encoded, 8);
    // A stream of 5000 bytes gives the entries 8 and 5008, and an estimate of 8192 bytes on disk.
    const std::int64_t lengths[] = {length};
    setFork(fd, DecmpfsFormat::offsetTable(lengths), 0);
    setHeader(fd, DecmpfsFormat::header(DecmpfsFormat::CompressionType::lzfseResource, usize));
    return {DecmpfsPayload::Storage::resourceFork, size, DecmpfsFormat::allocated(length + 8), digest.finish()};
}

// Encodes the file in blocks of 65536 bytes and appends each stream to the fork without gaps. For
// 150000 bytes there are three blocks, the last of 18928 bytes, and a 16-byte table, so the first
// stream starts at offset 16.
DecmpfsPayload writeBlocks(int fd, std::int64_t size, std::int64_t forkLimit, std::vector<std::uint8_t>& buffer,
                           Sha256& digest) {
    const std::int64_t blocks = (size + DecmpfsFormat::blockSize - 1) / DecmpfsFormat::blockSize;
    const std::int64_t tableLength = 4 * (blocks + 1);
    if (forkLimit < tableLength) {
        throw PosixError(forkTooLong, EFBIG);
    }
    // Reserves the table's place; the real offsets go over the zeros last.
    setFork(fd, std::vector<std::uint8_t>(static_cast<std::size_t>(tableLength), 0), 0);

    std::vector<std::int64_t> lengths;
    lengths.reserve(static_cast<std::size_t>(blocks));
    std::int64_t forkEnd = tableLength;
    for (std::int64_t offset = 0; offset < size;) {
        // A full window is 1048576 bytes, exactly 16 blocks, so only the last window of the file
        // can end in a partial block.
        const auto window = static_cast<std::size_t>(std::min<std::int64_t>(readBufferSize, size - offset));
        if (readAt(fd, buffer.data(), window, offset) < window) {
            throw PosixError("file shrank while reading", EIO);
        }
        digest.update(buffer.data(), window);
        for (std::size_t at = 0; at < window; at += DecmpfsFormat::blockSize) {
            const std::size_t slice = std::min<std::size_t>(DecmpfsFormat::blockSize, window - at);
            const auto encoded = BlockCodec::compress({buffer.data() + at, slice});
            // An empty stream counts as a failure: setFork would write nothing for it and two
            // table entries would be equal.
            if (!encoded || encoded->empty()) {
                throw PosixError("encode failure", EIO);
            }
            // The limit is tested before the write, so no stream reaches past it.
            const std::int64_t sliceEnd = forkEnd + static_cast<std::int64_t>(encoded->size());
            if (sliceEnd > forkLimit) {
                throw PosixError(forkTooLong, EFBIG);
            }
            setFork(fd, *encoded, static_cast<std::uint64_t>(forkEnd));
            lengths.push_back(static_cast<std::int64_t>(encoded->size()));
            forkEnd = sliceEnd;
        }
        offset += static_cast<std::int64_t>(window);
    }
    if (static_cast<std::int64_t>(lengths.size()) != blocks || forkEnd > forkLimit) {
        throw PosixError("bad block layout", EIO);
    }
    // The streams lie end to end from tableLength, so the last entry of this table equals forkEnd.
    setFork(fd, DecmpfsFormat::offsetTable(lengths), 0);
    setHeader(fd, DecmpfsFormat::header(DecmpfsFormat::CompressionType::lzfseResource, static_cast<std::uint64_t>(size)));
    return {DecmpfsPayload::Storage::resourceFork, size, DecmpfsFormat::allocated(forkEnd), digest.finish()};
}

}  // namespace

void setFork(int fd, std::span<const std::uint8_t> bytes, std::uint64_t offset) {
    if (bytes.empty()) {
        return;
    }
    // The position is passed on as 32 bits, so the cast below would silently cut a larger offset
    // down to a wrong place.
    if (offset >= u32Limit) {
        throw PosixError("resource fork offset exceeds u32", EFBIG);
    }
    if (sys::fsetxattr(fd, sys::resourceForkXattrName, bytes.data(), bytes.size(), static_cast<std::uint32_t>(offset),
                       sys::xattrShowCompression) < 0) {
        throw PosixError("fsetxattr rsrc", errno);
    }
}

DecmpfsPayload write(int fd, std::int64_t size, std::int64_t forkLimit) {
    if (size < 0) {
        throw PosixError("short read or encode failure", EINVAL);
    }
    ThreadBuffer held(readBufferSize);
    std::vector<std::uint8_t>& buffer = held.bytes();
    Sha256 digest;
    if (size >= 1 && size <= DecmpfsFormat::blockSize) {
        return writeSmall(fd, size, forkLimit, buffer, digest);
    }
    // An empty file comes here too: it has no blocks, and gets a 4-byte table and a header with
    // size 0.
    return writeBlocks(fd, size, forkLimit, buffer, digest);
}

}  // namespace tarnwick::DecmpfsWriter
