#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>
#include <fcntl.h>
#include <sys/types.h>

namespace tarnwick::sys {

// Descriptors of user files. Every call returns what the system call it
// stands for returns (-1 with errno set on failure).

// open(2) with O_CLOEXEC always added, and O_NOATIME wherever the kernel
// allows it (our own reads must not move a file's access time). Flags and
// mode are Linux's (O_RDONLY, O_NOFOLLOW, ...).
int open(const std::string& path, int flags, mode_t mode = 0);
// The same with O_NOATIME or not at all: EPERM where the kernel refuses it
// (a file the process does not own). For reads nothing puts the dates back
// after, which must leave the access time as it is.
int openKeepingAccessTime(const std::string& path, int flags);
// Tarnwick's own files (its locks, its log), never a user's: made 0600 when
// missing and closed on exec, so that a command started from here cannot
// keep one; outside the descriptor state and injected faults of open.
int openOwnFile(const std::string& path, int flags);
// write(2) on such a file or on the terminal, outside injected faults.
ssize_t writeOwnFile(int fd, const void* buf, std::size_t count);

// Closes the descriptor and drops the layer's state for it (decoded-block
// cache, no-cache hint). Always use this for descriptors from sys::open.
int close(int fd);

// Positional read through the layer: a compressed file (UF_COMPRESSED, empty
// data fork, valid header) reads as its plain bytes, decoded 64 KiB block by
// block; a compressed file with a bad header or a damaged fork fails with EIO.
// Any other file reads its data fork. Never moves the file offset.
ssize_t pread(int fd, void* buf, std::size_t count, std::int64_t offset);

// pread until `count` bytes are read or the file ends (fewer then), reads
// interrupted by a signal repeated; one call of the layer. A file whose data
// fork gave bytes ends where the kernel says: only one that gives none at
// first is asked whether it is of the compressed form.
ssize_t preadFull(int fd, void* buf, std::size_t count, std::int64_t offset);

// Positional write to the data fork. A compressed file that gets data in its
// data fork stops counting as compressed.
ssize_t pwrite(int fd, const void* buf, std::size_t count, std::int64_t offset);

int ftruncate(int fd, std::int64_t length);

struct ByteRange {
    std::int64_t start = 0;
    std::int64_t length = 0;
    bool operator==(const ByteRange&) const = default;
};

// The ranges of the file that hold data as pread reads it, holes left out,
// in order (SEEK_DATA/SEEK_HOLE). A compressed file read through the layer's
// decoder, or a file on a file system that cannot tell, is one range.
int dataRanges(int fd, std::vector<ByteRange>* out);

// F_FULLFSYNC (fsync) and F_BARRIERFSYNC (fdatasync).
int fullFsync(int fd);
int barrierFsync(int fd);

// Writes the file's changed pages and waits until they are written, without
// a flush of the device or of the file system's log: a read after its pages
// are dropped sees what the medium holds, yet none of it is promised to
// survive a power cut (a later syncVolume makes it so).
int writeBack(int fd);

// Flushes a folder, so that a rename into it or a new entry survives a crash.
int syncDirectory(const std::string& path);

// Flushes everything written to the volume that holds the folder (syncfs):
// one flush for many new files, where one each would cost more.
int syncVolume(const std::string& folder);

// F_NOCACHE: later reads of this descriptor bypass the layer's decoded-block
// cache and leave the page cache as they found it: what a read brings in is
// dropped after it, what was cached before stays.
int noCache(int fd);

// Drops the file's clean cached pages now, so that the next read comes from
// the medium (a verification must see what is on the disk).
int dropCachedPages(int fd);

// The page-aligned ranges within [offset, offset + length) whose pages the
// page cache does not hold now, in order. The kernel tells only the file's
// owner or a user who may write it; for anyone else every page counts as
// cached, so that nothing cached for another is dropped.
int uncachedRanges(int fd, std::int64_t offset, std::int64_t length, std::vector<ByteRange>* out);

// Drops the clean cached pages of the ranges now.
int dropRanges(int fd, const std::vector<ByteRange>& ranges);

// Starts reading the file's first `bytes` (at most a few MiB, as the kernel
// allows) into the page cache and returns without waiting for them: a later
// read finds them there. Only a regular file; a link is not followed.
int readAhead(const std::string& path, std::int64_t bytes);

// Reads of this descriptor bring in only the pages they ask for, no read-ahead:
// for a few scattered reads whose pages are accounted for.
int readsAtRandom(int fd);

// Owns one descriptor from sys::open and closes it with sys::close.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    explicit operator bool() const { return valid(); }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1) {
        if (fd_ >= 0) sys::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

}  // namespace tarnwick::sys

namespace tarnwick::sys::testing {

// How many times this process opened one of its own files: a test counts
// what a step opens.
std::uint64_t ownFileOpens();

}  // namespace tarnwick::sys::testing
