#pragma once

// Internal to the platform layer: the raw Linux calls and the emulated macOS
// state kept in the file's own "user.tarnwick.*" attributes.

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <linux/fiemap.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

#include "Platform/FileStatus.hpp"

namespace tarnwick::sys::detail {

inline constexpr const char* metaName = "user.tarnwick.meta";
inline constexpr const char* decmpfsName = "user.tarnwick.decmpfs";
inline constexpr const char* forkRecordName = "user.tarnwick.rsrc";
inline constexpr const char* forkChunkPrefix = "user.tarnwick.rsrc.";
inline constexpr const char* probeName = "user.tarnwick.probe";
inline constexpr const char* ownPrefix = "user.tarnwick.";

inline constexpr std::uint32_t decmpfsMagic = 0x636D7066;
inline constexpr std::uint32_t typeLzfseInline = 11;
inline constexpr std::uint32_t typeLzfseResource = 12;
inline constexpr std::int64_t blockSize = 65536;

// A file named by descriptor or by path (following a final symlink or not).
struct Target {
    int fd = -1;
    const char* path = nullptr;
    bool follow = false;

    static Target of(int fd) { return Target{fd, nullptr, false}; }
    static Target at(const std::string& p, bool followLinks) { return Target{-1, p.c_str(), followLinks}; }
};

int rawStatx(const Target& t, struct statx* out);
ssize_t rawGet(const Target& t, const char* name, void* value, std::size_t size);
int rawSet(const Target& t, const char* name, const void* value, std::size_t size, int linuxFlags);
int rawRemove(const Target& t, const char* name);
ssize_t rawList(const Target& t, char* buf, std::size_t size);

// Whole value of an attribute; nothing with errno set (ENODATA when absent).
std::optional<std::vector<std::uint8_t>> rawGetAll(const Target& t, const char* name);
// Every raw attribute name; nothing with errno set.
std::optional<std::vector<std::string>> rawNames(const Target& t);

// The layer's record of macOS-only state: emulated flag bits, birth time and
// date added once set.
struct MetaRecord {
    std::uint32_t flags = 0;
    std::optional<Timespec> birth;
    std::optional<Timespec> added;
    bool operator==(const MetaRecord&) const = default;
};

// Absent or unreadable records read as empty (0); other failures -1.
int readMeta(const Target& t, MetaRecord* out);
// An empty record removes the attribute.
int writeMeta(const Target& t, const MetaRecord& record);

struct DecmpfsHeader {
    std::uint32_t type = 0;
    std::uint64_t size = 0;
};
std::optional<DecmpfsHeader> parseHeader(const std::vector<std::uint8_t>& value);
bool decodableType(std::uint32_t type);

// Compression state of a regular file as the layer sees it.
struct CompressionState {
    bool compressed = false;  // flagged and data fork empty
    std::optional<DecmpfsHeader> header;  // valid header of a compressed file
};
CompressionState compressionState(const Target& t, const struct statx& sx, const MetaRecord& meta);

// `walked`, when given, receives the extents the look at the native
// compression read (nothing when it read none), for a caller that needs them
// too.
using Extents = std::vector<struct fiemap_extent>;
int statusOf(const Target& t, FileStatus* out, std::optional<Extents>* walked = nullptr);

// Walks the file's extent map (FIEMAP, without a flush), extent by extent.
// 0 when walked; 1 for a file system without extent maps (nothing walked);
// -1 with errno.
int forEachExtent(int fd, const std::function<void(const struct fiemap_extent&)>& visit);

// Whether a regular file with data is stored compressed by the kernel
// (btrfs); false for a file that cannot be opened or a volume without native
// compression.
bool nativelyCompressed(const Target& t, const struct statx& sx, std::optional<Extents>* walked = nullptr);

// The emulated resource fork.
struct ForkRecord {
    std::uint64_t length = 0;
    std::uint32_t chunkSize = 0;
};
// 0 with the record, -1 with errno (ENODATA when there is no fork).
int readForkRecord(const Target& t, ForkRecord* out);
ssize_t forkRead(const Target& t, const ForkRecord& record, std::uint64_t position, void* buf, std::size_t size);
int forkWrite(const Target& t, std::uint64_t position, const void* data, std::size_t size, int options);
int forkRemove(const Target& t);

// The largest attribute value the volume takes (a power of two from 1 KiB to
// 64 KiB), probed once per device on the given file and cached. -1 with errno.
int chunkSizeFor(const Target& t, std::uint64_t dev);
void rememberChunkSize(std::uint64_t dev, std::uint32_t chunkSize);
// Probes the largest value size on an open file; 0 with errno when none fits.
std::uint32_t probeChunkSize(const Target& t);

// open(2) with O_CLOEXEC, and O_NOATIME where the kernel allows it.
int rawOpen(const char* path, int flags, mode_t mode);

// Sets errno and returns -1, as a failed system call does.
inline int fail(int error) {
    errno = error;
    return -1;
}

std::uint64_t devOf(const struct statx& sx);
Timespec toTimespec(const struct statx_timestamp& ts);

// Sets the file system's immutable, append-only and no-dump attributes,
// leaving every other one (extents, no-COW, ...) as it is.
int setRealFlags(int fd, bool immutable, bool append, bool nodump);

// The BSD flags bits that are the file system's own on Linux.
inline constexpr std::uint32_t realFlagBits = 0x00000001u | 0x00000002u | 0x00000004u;  // UF_NODUMP, UF_IMMUTABLE, UF_APPEND

}  // namespace tarnwick::sys::detail
