/*
 * Writes both compressed forms, an attribute holding header and stream together, or a header
 * attribute beside a resource fork of 64 KiB blocks, and reads files back for comparison.
 * compressInPlace builds either form from the byte writers, the header and an encoder that a test
 * may replace. Names can be listed straight from Linux or through the layer, so a test can compare
 * the two. Failed system calls throw with the errno text.
 */
#pragma once

// Fixtures for the platform layer's tests: compressed files built by hand
// through the layer, and raw looks at what the layer stored.

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <span>
#include <stdexcept>
#include <string>
#include <sys/xattr.h>
#include <vector>

#include "Platform/Sys.hpp"

namespace tarnwick::test {

// Low byte first whatever the host's order: 0x01020304 is appended as 04 03 02 01.
inline void putLE32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

inline void putLE64(std::vector<std::uint8_t>& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// An LZFSE stream of one stored (bvx-) block: decodable without any entropy coding.
inline std::vector<std::uint8_t> storedStream(std::span<const std::uint8_t> bytes) {
    // Magic, length and end marker add 12 bytes to the data, so a full 65536-byte block becomes
    // 65548. The length field has 32 bits, which bounds the input.
    std::vector<std::uint8_t> out = {'b', 'v', 'x', '-'};
    putLE32(out, static_cast<std::uint32_t>(bytes.size()));
    out.insert(out.end(), bytes.begin(), bytes.end());
    out.insert(out.end(), {'b', 'v', 'x', '$'});
    return out;
}

// Gives 16 bytes: magic, type and the uncompressed size. Stored low byte first, the magic reads
// "fpmc" in the attribute.
inline std::vector<std::uint8_t> decmpfsHeader(std::uint32_t type, std::uint64_t size) {
    std::vector<std::uint8_t> out;
    putLE32(out, 0x636D7066);
    putLE32(out, type);
    putLE64(out, size);
    return out;
}

using Encoder = std::vector<std::uint8_t> (*)(std::span<const std::uint8_t>);

inline int openOrThrow(const std::string& path, int flags) {
    int fd = sys::open(path, flags);
    if (fd < 0) throw std::runtime_error("open " + path + ": " + std::strerror(errno));
    return fd;
}

// Reads errno itself, so the call being checked belongs directly in the argument, with nothing run
// in between.
inline void check(int rc, const char* what) {
    if (rc < 0) throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

// Turns the plain file at `path` holding `bytes` into a compressed one, the way
// the guarded compression does: fork (zeros, blocks, table), header last,
// then the data fork emptied and the flag set.
inline void compressInPlace(const std::string& path, std::span<const std::uint8_t> bytes, bool inlineForm,
                            Encoder encode = storedStream) {
    sys::UniqueFd fd(openOrThrow(path, O_RDWR));
    if (inlineForm) {
        // The stream follows the 16-byte header in the same attribute, so this form needs neither
        // fork nor table.
        auto value = decmpfsHeader(11, bytes.size());
        auto stream = encode(bytes);
        value.insert(value.end(), stream.begin(), stream.end());
        check(sys::fsetxattr(fd.get(), sys::decmpfsXattrName, value.data(), value.size(), 0, sys::xattrShowCompression),
              "fsetxattr decmpfs");
    } else {
        // Rounds up, with one table entry more than there are blocks: 200000 bytes make 4 blocks,
        // the last of 3392 bytes, and a table of 5 entries or 20 bytes. Empty input makes no block
        // and a single entry.
        const std::size_t n = (bytes.size() + 65535) / 65536;
        const std::size_t tableBytes = 4 * (n + 1);
        std::vector<std::uint8_t> zeros(tableBytes, 0);
        // Zeros hold the table's place, since its offsets are known only once every block is
        // encoded.
        check(sys::fsetxattr(fd.get(), sys::resourceForkXattrName, zeros.data(), zeros.size(), 0,
                             sys::xattrShowCompression),
              "fsetxattr rsrc zeros");
        std::vector<std::uint8_t> table;
        putLE32(table, static_cast<std::uint32_t>(tableBytes));
        // Both the position of the next write and the offset recorded for it, so block i lies
        // between entries i and i + 1. With stored blocks and a 20-byte table, the first two
        // entries are 20 and 65568.
        std::uint32_t end = static_cast<std::uint32_t>(tableBytes);
        for (std::size_t i = 0; i < n; ++i) {
            const std::size_t from = i * 65536;
            const std::size_t len = std::min<std::size_t>(65536, bytes.size() - from);
            auto block = encode(bytes.subspan(from, len));
            check(sys::fsetxattr(fd.get(), sys::resourceForkXattrName, block.data(), block.size(), end,
                                 sys::xattrShowCompression),
                  "fsetxattr rsrc block");
            end += static_cast<std::uint32_t>(block.size());
            putLE32(table, end);
        }
        // The first entry and one per block fill exactly the bytes reserved, so writing at 0
        // replaces the zeros and touches no block.
        check(sys::fsetxattr(fd.get(), sys::resourceForkXattrName, table.data(), table.size(), 0,
                             sys::xattrShowCompression),
              "fsetxattr rsrc table");
        auto header = decmpfsHeader(12, bytes.size());
        check(sys::fsetxattr(fd.get(), sys::decmpfsXattrName, header.data(), header.size(), 0, sys::xattrShowCompression),
              "fsetxattr decmpfs");
    }
    // Synced before the truncation, so the plain bytes are given up only after the compressed ones
    // were flushed.
    check(sys::fullFsync(fd.get()), "fsync");
    check(sys::ftruncate(fd.get(), 0), "ftruncate");
    // The present flags are read first, so that setting UF_COMPRESSED keeps the others.
    sys::FileStatus st;
    check(sys::fstat(fd.get(), &st), "fstat");
    check(sys::fchflags(fd.get(), st.flags | sys::UF_COMPRESSED), "fchflags");
}

// Reads the whole file through the layer.
inline std::vector<std::uint8_t> readThrough(const std::string& path, std::size_t chunk = 1 << 20) {
    sys::UniqueFd fd(openOrThrow(path, O_RDONLY));
    std::vector<std::uint8_t> out;
    std::vector<std::uint8_t> buf(chunk);
    for (;;) {
        // The bytes gathered so far are also the next offset, so a short read is simply continued;
        // only a return of 0 ends the loop.
        ssize_t n = sys::pread(fd.get(), buf.data(), buf.size(), static_cast<std::int64_t>(out.size()));
        if (n < 0) throw std::runtime_error(std::string("pread: ") + std::strerror(errno));
        if (n == 0) return out;
        out.insert(out.end(), buf.begin(), buf.begin() + n);
    }
}

// The raw Linux attribute names of a file, the layer's own included.
inline std::vector<std::string> rawAttributeNames(const std::string& path) {
    // 64 KiB is the most Linux returns for a name list, so one call is enough.
    std::vector<char> buf(1 << 16);
    ssize_t n = ::llistxattr(path.c_str(), buf.data(), buf.size());
    if (n < 0) throw std::runtime_error(std::string("llistxattr: ") + std::strerror(errno));
    std::vector<std::string> names;
    for (std::size_t start = 0, i = 0; i < static_cast<std::size_t>(n); ++i) {
        if (buf[i] == '\0') {
            if (i > start) names.emplace_back(buf.data() + start, i - start);
            start = i + 1;
        }
    }
    return names;
}

// The macOS names that the layer lists.
inline std::vector<std::string> listedNames(const std::string& path, int options) {
    // The first call asks only for the size. The extra byte below keeps the buffer from being
    // empty when there are no names.
    ssize_t size = sys::listxattr(path, nullptr, 0, options);
    if (size < 0) throw std::runtime_error(std::string("listxattr: ") + std::strerror(errno));
    std::vector<char> buf(static_cast<std::size_t>(size) + 1);
    ssize_t n = sys::listxattr(path, buf.data(), buf.size(), options);
    if (n < 0) throw std::runtime_error(std::string("listxattr: ") + std::strerror(errno));
    std::vector<std::string> names;
    for (std::size_t start = 0, i = 0; i < static_cast<std::size_t>(n); ++i) {
        if (buf[i] == '\0') {
            // An empty name is kept here, unlike in rawAttributeNames, so a stray NUL in the
            // layer's list shows up in the result.
            names.emplace_back(buf.data() + start, i - start);
            start = i + 1;
        }
    }
    return names;
}

}  // namespace tarnwick::test
