#pragma once

#include <cstdint>
#include <string>

#include "Foundation/FileDates.hpp"
#include "Platform/FileStamp.hpp"

namespace tarnwick {

// One snapshot of a file's status, clone facts and dates. Two snapshots are
// equal when every field is; sameStamp is the cheap "did it change" test.
struct FileFacts {
    std::uint64_t dev = 0;           // st_dev (64-bit on Linux, stored as it is)
    std::uint64_t ino = 0;
    std::int64_t size = 0;           // logical length (uncompressed for a compressed file)
    std::int64_t mtimeSec = 0;
    std::int64_t mtimeNsec = 0;
    std::int64_t ctimeSec = 0;       // status change: a chmod, chown, flag or attribute moves it
    std::int64_t ctimeNsec = 0;
    std::int64_t atimeSec = 0;
    std::int64_t atimeNsec = 0;
    std::uint16_t nlink = 0;         // clamped to 16 bits
    std::uint16_t mode = 0;
    std::uint32_t uid = 0;
    std::uint32_t flags = 0;         // BSD flags, UF_COMPRESSED among them
    std::int64_t physicalBytes = 0;  // blocks × 512
    std::int64_t privateBytes = 0;   // 0 when not read
    std::uint64_t cloneID = 0;       // 0 when not read
    std::uint32_t cloneRefCount = 0; // 0 when not read (always on Linux)
    std::uint64_t extFlags = 0;      // 0 when not read
    FileDates dates;

    bool operator==(const FileFacts&) const = default;

    // The path itself (a final symbolic link is not followed). Throws
    // PosixError: "lstat " + path, "getattrlist dates", "getattrlist clone info".
    static FileFacts read(const std::string& path);
    // An open descriptor. Throws PosixError: "fstat", "getattrlist dates",
    // "getattrlist clone info".
    static FileFacts read(int fd);

    bool isRegular() const;
    bool isCompressed() const;
    bool isDataless() const;
    bool sharesBlocks() const;
    std::int64_t reclaimableBytes() const;
    // The bytes a rewrite of the file's data writes at most: its allocated
    // blocks, not the holes of a sparse file; never more than its length
    // rounded to whole blocks.
    std::int64_t dataBytes() const;
    // Same device and inode: a btrfs subvolume numbers its inodes on its own
    // (the first file of each is 257), and has a device number of its own.
    bool sameFile(const FileFacts& other) const;
    // Same file, size and modification time.
    bool sameStamp(const FileFacts& other) const;
    // The same stamp and status change time: neither its data nor its mode,
    // owner, flags or attributes changed since these facts were read.
    bool unchangedAt(const sys::FileStamp& now) const;
};

}  // namespace tarnwick
