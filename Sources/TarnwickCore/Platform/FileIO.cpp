#include "Platform/FileIO.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <atomic>
#include <memory>
#include <mutex>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#include "Platform/EmulatedReader.hpp"
#include "Platform/Emulation.hpp"
#include "Platform/FaultInjection.hpp"

namespace tarnwick::sys {

namespace {

using detail::Target;
using detail::fail;

// Linux 6.14's uncached buffered read (RWF_DONTCACHE), newer than the
// distribution's headers: pages the read brings in are dropped after it,
// pages already cached stay.
constexpr int readDontCache = 0x00000080;

struct DescriptorState {
    std::mutex lock;
    // The file system refused uncached reads: probe the page cache instead.
    std::atomic<bool> probeCache = false;
    bool noCache = false;
    std::uint64_t noCacheDev = 0;
    std::uint64_t noCacheIno = 0;
    std::uint64_t mountID = ~std::uint64_t{0};
    // The pages not cached when the probing began: what a read brings in
    // there, read-ahead included, is dropped again.
    std::vector<ByteRange> notCached;
};

std::mutex statesLock;
std::atomic<std::uint64_t> ownFileOpenCalls{0};
std::unordered_map<int, std::shared_ptr<DescriptorState>>& states() {
    // Never destroyed: a walk that outlives the engine may still use it while
    // the process exits.
    static auto* map = new std::unordered_map<int, std::shared_ptr<DescriptorState>>;
    return *map;
}

std::shared_ptr<DescriptorState> stateFor(int fd, bool create) {
    std::lock_guard<std::mutex> guard(statesLock);
    auto it = states().find(fd);
    if (it != states().end()) return it->second;
    if (!create) return nullptr;
    auto state = std::make_shared<DescriptorState>();
    states()[fd] = state;
    return state;
}

// Mounts whose file system refused an uncached read: a file there starts
// with the probing, not with a call the kernel refuses for every file. A
// mount id reused by another mount only costs that mount the probing.
std::mutex refusedLock;
std::vector<std::uint64_t>& refusedMounts() {
    // Never destroyed, as the descriptors' states.
    static auto* mounts = new std::vector<std::uint64_t>;
    return *mounts;
}

// A kernel that does not tell the mount: every file tries the uncached read.
constexpr std::uint64_t unknownMount = ~std::uint64_t{0};

bool refusesUncachedReads(std::uint64_t mountID) {
    if (mountID == unknownMount) return false;
    std::lock_guard<std::mutex> guard(refusedLock);
    const auto& mounts = refusedMounts();
    return std::find(mounts.begin(), mounts.end(), mountID) != mounts.end();
}

void noteRefusal(std::uint64_t mountID) {
    if (mountID == unknownMount) return;
    std::lock_guard<std::mutex> guard(refusedLock);
    auto& mounts = refusedMounts();
    if (std::find(mounts.begin(), mounts.end(), mountID) == mounts.end()) mounts.push_back(mountID);
}

bool noCacheFor(const std::shared_ptr<DescriptorState>& state, const struct statx& sx) {
    // A descriptor number can be reused after a raw close: the hint belongs to
    // the file it was given for.
    return state && state->noCache && state->noCacheDev == detail::devOf(sx) && state->noCacheIno == sx.stx_ino;
}

constexpr std::int64_t pageBytes = 4096;

// Pages asked of mincore at a time: 1 GiB of the file, 256 KiB of answers.
constexpr std::int64_t residencyWindow = 1 << 30;

// The parts of `ranges` within [from, to), widened to whole pages.
std::vector<ByteRange> clipped(const std::vector<ByteRange>& ranges, std::int64_t from, std::int64_t to) {
    from -= from % pageBytes;
    to += (pageBytes - to % pageBytes) % pageBytes;
    std::vector<ByteRange> out;
    for (const ByteRange& r : ranges) {
        const std::int64_t start = std::max(r.start, from);
        const std::int64_t end = std::min(r.start + r.length, to);
        if (start < end) out.push_back({start, end - start});
    }
    return out;
}

// A no-cache read without the kernel's uncached reads: the pages that were
// not cached when the probing began are dropped once read, and read-ahead
// beyond the read is dropped when the descriptor closes. Pages cached before
// stay wherever they lie.
ssize_t probedRead(int fd, void* buf, std::size_t count, std::int64_t offset, DescriptorState* state) {
    {
        std::lock_guard<std::mutex> guard(state->lock);
        if (!state->probeCache.load(std::memory_order_relaxed)) {
            struct stat st {};
            if (::fstat(fd, &st) != 0 || uncachedRanges(fd, 0, st.st_size, &state->notCached) != 0) {
                state->notCached.clear();
            }
            state->probeCache.store(true, std::memory_order_relaxed);
        }
    }
    const ssize_t n = ::pread(fd, buf, count, offset);
    if (n > 0) dropRanges(fd, clipped(state->notCached, offset, offset + n));
    return n;
}

ssize_t plainRead(int fd, void* buf, std::size_t count, std::int64_t offset, DescriptorState* noCache) {
    if (!noCache) return ::pread(fd, buf, count, offset);
    if (!noCache->probeCache.load(std::memory_order_relaxed) && !refusesUncachedReads(noCache->mountID)) {
        struct iovec iov {buf, count};
        const ssize_t n = ::preadv2(fd, &iov, 1, offset, readDontCache);
        if (n >= 0 || errno != EOPNOTSUPP) return n;
        noteRefusal(noCache->mountID);
    }
    return probedRead(fd, buf, count, offset, noCache);
}

void forgetDescriptor(int fd) {
    {
        std::lock_guard<std::mutex> guard(statesLock);
        states().erase(fd);
    }
    detail::EmulatedReader::forget(fd);
}

}  // namespace

int open(const std::string& path, int flags, mode_t mode) {
    if (detail::injectedFault(FaultKind::open)) return -1;
    int fd = detail::rawOpen(path.c_str(), flags, mode);
    // A descriptor number from a raw close may still have state here.
    if (fd >= 0) forgetDescriptor(fd);
    return fd;
}

int openKeepingAccessTime(const std::string& path, int flags) {
    if (detail::injectedFault(FaultKind::open)) return -1;
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOATIME);
    if (fd >= 0) forgetDescriptor(fd);
    return fd;
}

int openOwnFile(const std::string& path, int flags) {
    ownFileOpenCalls.fetch_add(1, std::memory_order_relaxed);
    return ::open(path.c_str(), flags | O_CLOEXEC, 0600);
}

ssize_t writeOwnFile(int fd, const void* buf, std::size_t count) { return ::write(fd, buf, count); }

int close(int fd) {
    std::shared_ptr<DescriptorState> state;
    {
        std::lock_guard<std::mutex> guard(statesLock);
        auto it = states().find(fd);
        if (it != states().end()) {
            state = std::move(it->second);
            states().erase(it);
        }
    }
    detail::EmulatedReader::forget(fd);
    if (state && state->probeCache.load(std::memory_order_relaxed)) dropRanges(fd, state->notCached);
    return ::close(fd);
}

namespace {

ssize_t readAt(int fd, void* buf, std::size_t count, std::int64_t offset) {
    const auto state = stateFor(fd, false);
    struct statx sx {};
    if (!state) {
        // A real file's bytes are the kernel's: one call. Only a file that
        // reads as empty may be one of the emulated form, whose data fork is.
        const ssize_t n = ::pread(fd, buf, count, offset);
        if (n != 0) return n;
        if (detail::rawStatx(Target::of(fd), &sx) != 0) return -1;
        if (!S_ISREG(sx.stx_mode) || sx.stx_size != 0) return 0;
        return detail::EmulatedReader::read(fd, sx, buf, count, offset, false);
    }
    if (detail::rawStatx(Target::of(fd), &sx) != 0) return -1;
    const bool uncached = noCacheFor(state, sx);
    if (!S_ISREG(sx.stx_mode) || sx.stx_size != 0) {
        return plainRead(fd, buf, count, offset, uncached ? state.get() : nullptr);
    }
    return detail::EmulatedReader::read(fd, sx, buf, count, offset, uncached);
}

}  // namespace

ssize_t pread(int fd, void* buf, std::size_t count, std::int64_t offset) {
    if (detail::injectedFault(FaultKind::read)) return -1;
    if (offset < 0) return fail(EINVAL);
    return readAt(fd, buf, count, offset);
}

ssize_t preadFull(int fd, void* buf, std::size_t count, std::int64_t offset) {
    if (detail::injectedFault(FaultKind::read)) return -1;
    if (offset < 0) return fail(EINVAL);
    auto* bytes = static_cast<std::uint8_t*>(buf);
    // Bytes from the data fork itself: the file is not of the compressed
    // form, and a read that returns fewer bytes than asked reached its end,
    // which no further call needs to confirm.
    bool plain = false;
    std::size_t have = 0;
    while (have < count) {
        const std::int64_t at = offset + static_cast<std::int64_t>(have);
        ssize_t n = 0;
        bool kernels = false;
        if (plain) {
            n = ::pread(fd, bytes + have, count - have, at);
            kernels = true;
        } else if (!stateFor(fd, false)) {
            n = ::pread(fd, bytes + have, count - have, at);
            if (n > 0) plain = kernels = true;
            if (n == 0) n = readAt(fd, bytes + have, count - have, at);
        } else {
            n = readAt(fd, bytes + have, count - have, at);
        }
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) break;
        have += static_cast<std::size_t>(n);
        if (kernels && have < count) break;
    }
    return static_cast<ssize_t>(have);
}

ssize_t pwrite(int fd, const void* buf, std::size_t count, std::int64_t offset) {
    if (detail::injectedFault(FaultKind::write)) return -1;
    return ::pwrite(fd, buf, count, offset);
}

int ftruncate(int fd, std::int64_t length) {
    if (detail::injectedFault(FaultKind::truncate)) return -1;
    return ::ftruncate(fd, length);
}

int dataRanges(int fd, std::vector<ByteRange>* out) {
    out->clear();
    struct statx sx {};
    if (detail::rawStatx(Target::of(fd), &sx) != 0) return -1;
    const auto size = static_cast<std::int64_t>(sx.stx_size);
    const auto whole = [&](std::int64_t length) {
        if (length > 0) out->push_back(ByteRange{0, length});
        return 0;
    };
    if (S_ISREG(sx.stx_mode) && size == 0) {
        // A compressed file of the emulated form has its data elsewhere.
        FileStatus st;
        if (detail::statusOf(Target::of(fd), &st) != 0) return -1;
        return whole(st.size);
    }
    for (std::int64_t at = 0; at < size;) {
        const off_t data = ::lseek(fd, at, SEEK_DATA);
        if (data < 0) {
            if (errno == ENXIO) break;  // only a hole is left
            if (errno == EINVAL || errno == EOPNOTSUPP) {
                out->clear();
                return whole(size);
            }
            return -1;
        }
        off_t hole = ::lseek(fd, data, SEEK_HOLE);
        if (hole < 0) return -1;
        hole = std::min<off_t>(hole, size);
        if (hole > data) out->push_back(ByteRange{data, hole - data});
        at = hole;
    }
    return 0;
}

int fullFsync(int fd) {
    if (detail::injectedFault(FaultKind::flush)) return -1;
    return ::fsync(fd);
}

int barrierFsync(int fd) {
    if (detail::injectedFault(FaultKind::flush)) return -1;
    return ::fdatasync(fd);
}

int writeBack(int fd) {
    if (detail::injectedFault(FaultKind::writeBack)) return -1;
    // An extent map asked to sync first: btrfs then also waits until the
    // written pages' extents are in its trees, which the end of the pages'
    // writeback alone does not promise. No extent is asked for.
    struct fiemap map {};
    map.fm_length = FIEMAP_MAX_OFFSET;
    map.fm_flags = FIEMAP_FLAG_SYNC;
    if (::ioctl(fd, FS_IOC_FIEMAP, &map) == 0) return 0;
    if (errno != EOPNOTSUPP && errno != ENOTTY) return -1;
    return ::sync_file_range(fd, 0, 0,
                             SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
}

namespace {

// A flush made through a folder's own descriptor, its error kept past the close.
int flushThroughFolder(const std::string& folder, int (*flush)(int)) {
    if (detail::injectedFault(FaultKind::flush)) return -1;
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -1;
    int rc = flush(fd);
    int saved = errno;
    ::close(fd);
    errno = saved;
    return rc;
}

}  // namespace

int syncDirectory(const std::string& path) { return flushThroughFolder(path, ::fsync); }

int syncVolume(const std::string& folder) { return flushThroughFolder(folder, ::syncfs); }

int noCache(int fd) {
    struct statx sx {};
    if (detail::rawStatx(Target::of(fd), &sx) != 0) return -1;
    auto state = stateFor(fd, true);
    std::lock_guard<std::mutex> guard(state->lock);
    state->noCache = true;
    state->noCacheDev = detail::devOf(sx);
    state->noCacheIno = sx.stx_ino;
    state->mountID = (sx.stx_mask & STATX_MNT_ID) != 0 ? sx.stx_mnt_id : unknownMount;
    detail::EmulatedReader::forget(fd);
    return 0;
}

int dropCachedPages(int fd) {
    const int rc = ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    if (rc != 0) return fail(rc);
    return 0;
}

int uncachedRanges(int fd, std::int64_t offset, std::int64_t length, std::vector<ByteRange>* out) {
    out->clear();
    if (offset < 0 || length < 0) return fail(EINVAL);
    std::int64_t at = offset - offset % pageBytes;
    const std::int64_t end = offset + length;
    std::vector<unsigned char> resident;
    while (at < end) {
        const std::int64_t window = std::min(residencyWindow, end - at);
        const auto mapped = static_cast<std::size_t>(window);
        // A mapping faults nothing in until it is touched; mincore does not touch it.
        void* map = ::mmap(nullptr, mapped, PROT_READ, MAP_SHARED, fd, at);
        if (map == MAP_FAILED) return -1;
        resident.assign((mapped + pageBytes - 1) / pageBytes, 0);
        const int rc = ::mincore(map, mapped, resident.data());
        const int saved = errno;
        ::munmap(map, mapped);
        if (rc != 0) return fail(saved);
        for (std::size_t i = 0; i < resident.size(); ++i) {
            if (resident[i] & 1) continue;
            const std::int64_t page = at + static_cast<std::int64_t>(i) * pageBytes;
            if (!out->empty() && out->back().start + out->back().length == page) {
                out->back().length += pageBytes;
            } else {
                out->push_back({page, pageBytes});
            }
        }
        at += window;
    }
    return 0;
}

int dropRanges(int fd, const std::vector<ByteRange>& ranges) {
    for (const ByteRange& r : ranges) {
        const int rc = ::posix_fadvise(fd, r.start, r.length, POSIX_FADV_DONTNEED);
        if (rc != 0) return fail(rc);
    }
    return 0;
}

int readAhead(const std::string& path, std::int64_t bytes) {
    // A pipe put in the file's place must not block the open.
    const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return -1;
    struct statx sx {};
    int rc = detail::rawStatx(Target::of(fd), &sx);
    if (rc == 0 && !S_ISREG(sx.stx_mode)) rc = fail(EINVAL);
    if (rc == 0) {
        const auto length = static_cast<off_t>(std::max<std::int64_t>(bytes, 0));
        const int error = ::posix_fadvise(fd, 0, length, POSIX_FADV_WILLNEED);
        if (error != 0) rc = fail(error);
    }
    const int saved = errno;
    close(fd);
    errno = saved;
    return rc;
}

int readsAtRandom(int fd) {
    const int rc = ::posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
    if (rc != 0) return fail(rc);
    return 0;
}

}  // namespace tarnwick::sys

namespace tarnwick::sys::testing {

std::uint64_t ownFileOpens() { return ownFileOpenCalls.load(std::memory_order_relaxed); }

}  // namespace tarnwick::sys::testing
