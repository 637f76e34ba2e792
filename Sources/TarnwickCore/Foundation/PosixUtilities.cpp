/*
 * Helpers on open descriptors: flushing, comparing, hashing, removing attributes and telling
 * volumes apart. The comparisons and the digest share one pattern: fill a whole chunk at an
 * explicit offset, and take a chunk that is not full as the end of the file. Failed reads surface
 * as exceptions from fill, so the loops handle only byte counts.
 */
#include "Foundation/PosixUtilities.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <openssl/evp.h>
#include <stdexcept>
#include <vector>

#include "Foundation/ThreadBuffer.hpp"
#include "Platform/FileIO.hpp"
#include "Platform/FileStatus.hpp"
#include "Platform/SysConstants.hpp"
#include "Platform/Volume.hpp"
#include "Platform/Xattr.hpp"

namespace tarnwick {

namespace {

// Fills buf from fd at offset until it is full or the file ends: less than
// full is the end.
std::size_t fill(int fd, std::vector<std::uint8_t>& buf, std::int64_t offset) {
    // The loops below rely on a full buffer here: a short count before the end would make them
    // stop early and call the file finished.
    const ssize_t n = sys::preadFull(fd, buf.data(), buf.size(), offset);
    if (n < 0) throw PosixError("pread", errno);
    return static_cast<std::size_t>(n);
}

struct DigestContextFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

}  // namespace

void syncFile(int fd, SyncMode mode, const std::string& step) {
    int rc = mode == SyncMode::full ? sys::fullFsync(fd) : sys::barrierFsync(fd);
    if (rc < 0) throw PosixError(step, errno);
}

bool contentsEqual(int a, int b, std::size_t chunk, const std::function<void(std::span<const std::uint8_t>)>& onA) {
    ThreadBuffer heldA(chunk, ThreadBuffer::forReading);
    ThreadBuffer heldB(chunk, ThreadBuffer::forReading);
    std::vector<std::uint8_t>& bufA = heldA.bytes();
    std::vector<std::uint8_t>& bufB = heldB.bytes();
    for (std::int64_t offset = 0;;) {
        const std::size_t countA = fill(a, bufA, offset);
        // A's chunk is handed over before B is even read, so the callback also sees the chunk in
        // which a difference is then found.
        if (countA > 0 && onA) onA(std::span<const std::uint8_t>(bufA.data(), countA));
        const std::size_t countB = fill(b, bufB, offset);
        if (countA != countB) return false;
        // Reached when both files end exactly on a chunk boundary, or are both empty.
        if (countA == 0) return true;
        if (std::memcmp(bufA.data(), bufB.data(), countA) != 0) return false;
        // Both ended here: no read past the end is needed to say so.
        if (countA < bufA.size()) return true;
        offset += static_cast<std::int64_t>(countA);
    }
}

bool startsWithContents(int a, int b, std::size_t chunk) {
    ThreadBuffer heldA(chunk, ThreadBuffer::forReading);
    ThreadBuffer heldB(chunk, ThreadBuffer::forReading);
    std::vector<std::uint8_t>& bufA = heldA.bytes();
    std::vector<std::uint8_t>& bufB = heldB.bytes();
    for (std::int64_t offset = 0;;) {
        // B is read first: once it has ended, nothing more of A matters, and an empty B is the
        // beginning of any file.
        const std::size_t countB = fill(b, bufB, offset);
        if (countB == 0) return true;
        const std::size_t countA = fill(a, bufA, offset);
        if (countA < countB) return false;
        // Only B's count is compared, as A may go on. With chunks of 4, a B of 6 bytes and an A of
        // 10, the second round reads 2 and 4 bytes, compares 2 and ends with true.
        if (std::memcmp(bufA.data(), bufB.data(), countB) != 0) return false;
        if (countB < bufB.size()) return true;
        offset += static_cast<std::int64_t>(countB);
    }
}

ContentsDigest contentsDigest(int fd, std::size_t chunk,
                              const std::function<void(std::span<const std::uint8_t>)>& onChunk) {
    // Owned by a smart pointer because a failed read or the callback may throw before the digest
    // is finished.
    std::unique_ptr<EVP_MD_CTX, DigestContextFree> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) throw std::runtime_error("SHA-256 unavailable");
    ThreadBuffer held(chunk, ThreadBuffer::forReading);
    std::vector<std::uint8_t>& buf = held.bytes();
    ContentsDigest result;
    if (chunk > 0) {
        for (;;) {
            const std::size_t n = fill(fd, buf, result.size);
            if (n == 0) break;
            EVP_DigestUpdate(ctx.get(), buf.data(), n);
            // The size is also the offset of the next read, so it must grow by exactly the bytes
            // hashed.
            result.size += static_cast<std::int64_t>(n);
            if (onChunk) onChunk(std::span<const std::uint8_t>(buf.data(), n));
            if (n < buf.size()) break;
        }
    }
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx.get(), result.digest.data(), &length);
    return result;
}

void removeXattr(int fd, const std::string& name) {
    // ENODATA means the attribute was not there, which is the state the caller wants.
    if (sys::fremovexattr(fd, name, sys::xattrShowCompression) < 0 && errno != ENODATA) {
        throw PosixError("fremovexattr " + name, errno);
    }
}

std::optional<std::string> volumeUUID(int fd) {
    auto uuid = sys::volumeUUID(fd);
    if (!uuid) return std::nullopt;
    std::string text;
    text.reserve(32);
    static const char* digits = "0123456789abcdef";
    for (std::uint8_t byte : *uuid) {
        // High half first, two digits a byte: 0x3F becomes "3f".
        text.push_back(digits[byte >> 4]);
        text.push_back(digits[byte & 0xf]);
    }
    return text;
}

bool sameVolume(int a, int b) {
    auto uuidA = volumeUUID(a);
    auto uuidB = volumeUUID(b);
    // The identities decide only when both volumes report one; otherwise the device numbers do. A
    // failed status call counts as different volumes.
    if (uuidA && uuidB) return *uuidA == *uuidB;
    sys::FileStatus stA, stB;
    if (sys::fstat(a, &stA) != 0 || sys::fstat(b, &stB) != 0) return false;
    return stA.dev == stB.dev;
}

}  // namespace tarnwick
