#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Platform/FileIO.hpp"

// Transparent compression done by the kernel (btrfs): every program reads the
// file decompressed, so nothing of Tarnwick sits between a file and its readers.
namespace tarnwick::sys {

// Whether the file system that holds the open file is btrfs.
bool onBtrfs(int fd);

// Rewrites the file's data compressed by the kernel with zstd (a defragment
// of the whole file with compression), then flushes it to the medium. Name,
// inode, size, owner, mode, attributes and dates stay; the file's own
// compression property is not set, so later writes by others store plain
// data. 0, or -1 with errno (ENOTTY/EOPNOTSUPP off btrfs).
int compressInPlace(int fd);

// The rewrite alone, of [start, start + length), without the flush. The
// kernel moves extents and never changes content, so a failure (ENOSPC on a
// full volume) leaves the bytes as they were; under memory or space pressure
// it may also stop early and succeed, leaving later pieces plain.
int rewriteCompressed(int fd, std::int64_t start, std::int64_t length);

// The rewrite of [start, start + length) plain, on kernels whose defragment
// can leave extents uncompressed (6.17 and later); like the compressed one it
// moves no date and never changes content. EOPNOTSUPP where the kernel cannot.
int rewritePlain(int fd, std::int64_t start, std::int64_t length);


// The file's data extents as FIEMAP reports them. The data of an empty file
// (or of a file system without extent maps) is 0 bytes.
struct ExtentShares {
    std::int64_t dataBytes = 0;     // logical bytes of every data extent
    std::int64_t encodedBytes = 0;  // of those, the ones stored encoded (compressed)
    std::int64_t inlineBytes = 0;   // of those, a small file's data kept inside the metadata
    std::int64_t delallocBytes = 0; // of those, written but not yet on the medium (no extent item yet)
    std::vector<ByteRange> encoded;  // the extents stored encoded
    std::vector<ByteRange> plain;   // the extents stored plain, inline data aside
    std::vector<ByteRange> shared;  // the extents another file (a clone) also uses
    std::int64_t plainBytes() const;
    bool operator==(const ExtentShares&) const = default;
};
int extentShares(int fd, ExtentShares* out);

// Whether the extents make a compressed file: at least one data extent is
// encoded. Btrfs keeps each 128 KiB piece plain that would not save a block,
// so a well-compressed file with incompressible parts holds plain extents
// too; asking for more than one would call it plain, compress it again and
// again, and fail the check after a compression that worked.
bool isNativelyCompressed(const ExtentShares& shares);

// Bytes the file's data takes on disk, read from its extent items (inline
// data, and every referenced extent once). Needs the right to search the
// file system's trees (root): nothing when not permitted or not on btrfs.
std::optional<std::int64_t> exactDiskBytes(int fd);
// Whether the process has the right exactDiskBytes needs, asked without a
// search of the trees.
bool mayReadExactDiskBytes();

// Whether a plain write to `path` is stored compressed anyway: a btrfs volume
// mounted with compress or compress-force, or a file (or its folder) that
// carries the compression attribute.
bool compressesOnWrite(const std::string& path);

// The btrfs file system's UUID (BTRFS_IOC_FS_INFO, unprivileged), the same on
// every subvolume; nothing off btrfs.
std::optional<std::array<std::uint8_t, 16>> btrfsFileSystemUUID(int fd);

// The id of the btrfs subvolume that holds the open file (BTRFS_IOC_INO_LOOKUP
// of the subvolume's top, which needs no privilege); nothing off btrfs.
std::optional<std::uint64_t> btrfsSubvolumeID(int fd);

}  // namespace tarnwick::sys

namespace tarnwick::sys::testing {

// Test-only: compression writes the emulated form (the file's own
// "user.tarnwick.*" attributes) that only Tarnwick reads, and volumes that
// can hold it report transparent compression. Production never sets it.
void setEmulatedCompression(bool enabled);
bool emulatedCompression();

// Test-only: every rewrite stops at this file offset, as the kernel's does
// under pressure, until cleared with nothing.
void stopRewritesAt(std::optional<std::int64_t> offset);

// Test-only: the plain rewrite fails with EOPNOTSUPP, as on a kernel older
// than 6.17, while set.
void refusePlainRewrites(bool refused);

}  // namespace tarnwick::sys::testing
