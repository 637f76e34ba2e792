#pragma once

#include <cstdint>
#include <string>

namespace tarnwick::sys {

// One instant as a timespec.
struct Timespec {
    std::int64_t sec = 0;
    std::int64_t nsec = 0;
    bool operator==(const Timespec&) const = default;
};

// The status of a file as macOS's stat reports it.
//
// `size` is the logical length: for a file that carries UF_COMPRESSED with an
// empty data fork and a valid compression header, the header's uncompressed
// size. `blocks` (512-byte units) is what the file really occupies, its
// compression attributes included. `flags` is the BSD flags word: immutable,
// append-only and no-dump from the file system, the macOS-only bits from the
// layer's own record; UF_COMPRESSED only while the data fork is empty.
// `birth` is the birth time set through the layer, else the file system's;
// `added` the date added set through the layer, else that same birth time.
struct FileStatus {
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    std::uint32_t mode = 0;
    std::uint64_t nlink = 0;
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    std::int64_t size = 0;
    std::int64_t blocks = 0;
    std::int64_t blockSize = 0;
    Timespec accessed;
    Timespec modified;
    Timespec changed;
    Timespec birth;
    Timespec added;
    std::uint32_t flags = 0;
    // The length of the data fork itself (0 for a compressed file).
    std::int64_t dataForkSize = 0;
    // The mount it was reached through; a new mount has a new id.
    std::uint64_t mountID = 0;
};

// Each returns 0, or -1 with errno set, like the system calls they stand for.
int fstat(int fd, FileStatus* out);
int lstat(const std::string& path, FileStatus* out);  // a final symbolic link itself
int stat(const std::string& path, FileStatus* out);   // follows symbolic links
// Whether this process's user may use `path` as `mode` asks (R_OK, W_OK,
// X_OK, F_OK; access(2)): 0, or -1 with errno set.
int access(const std::string& path, int mode);
// As lstat, but fails with ELOOP when a folder on the way to the last part
// is a symbolic link: the path names what it named when no link was put in
// the place of a folder above it.
int lstatWithoutLinks(const std::string& path, FileStatus* out);
// The folder at an absolute path, opened for lookups only (O_PATH), failing
// with ELOOP when any part of the way is a symbolic link. A descriptor, or
// -1 with errno set.
int openFolderWithoutLinks(const std::string& folder);
// The text of a symbolic link (readlink(2)); EINVAL when the path is no link.
int readLink(const std::string& path, std::string* out);
// realpath(3): every part of the path must exist. 0, or -1 with errno set.
int realPath(const std::string& path, std::string* out);
// An absolute path with every symbolic link, "." and ".." of the part that
// exists resolved (realpath(3)); the part that does not exist yet is kept as
// written. EINVAL for a relative path.
int resolvedPath(const std::string& path, std::string* out);

}  // namespace tarnwick::sys

namespace tarnwick::sys::testing {

// How many times this process called resolvedPath: a test counts what a step
// resolves.
std::uint64_t resolvedPaths();

// How many times this process read a file's full status (its attribute record
// and extent map with it): a test counts what a step reads.
std::uint64_t fullStatusReads();
// The same, of the calling thread alone: what the process's other threads
// read meanwhile is left out.
std::uint64_t fullStatusReadsOfThisThread();

}  // namespace tarnwick::sys::testing
