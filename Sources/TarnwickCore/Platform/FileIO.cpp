#include "Platform/FileIO.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <atomic>
#include <memory>
#include <mutex>
#include <sys/uio.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#include "Platform/Emulation.hpp"
#include "Platform/FaultInjection.hpp"
#include "Codec/Lzfse.hpp"

namespace tarnwick::sys {

namespace {

using detail::Target;
using detail::fail;

// Above this a header or a table is damaged, not big: the largest fork a u32
// offset table can address needs 256 KiB of table.
constexpr std::uint64_t maxTableBytes = 64ull << 20;
constexpr std::uint64_t maxInlineBytes = 64ull << 20;

// Linux 6.14's uncached buffered read (RWF_DONTCACHE), newer than the
// distribution's headers: pages the read brings in are dropped after it,
// pages already cached stay.
constexpr int readDontCache = 0x00000080;

// What one descriptor keeps between reads of a compressed file: the offset
// table and the last decoded block, valid while the file's identity, change
// time and header stay the same (every attribute write moves the change time).
struct DecodeCache {
    bool valid = false;
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    Timespec changed;
    std::uint32_t type = 0;
    std::uint64_t size = 0;
    std::vector<std::uint32_t> table;
    std::vector<std::uint8_t> inlineStream;
    std::int64_t blockIndex = -1;
    std::vector<std::uint8_t> block;
};

struct DescriptorState {
    std::mutex lock;
    // The file system refused uncached reads: probe the page cache instead.
    std::atomic<bool> probeCache = false;
    bool noCache = false;
    std::uint64_t noCacheDev = 0;
    std::uint64_t noCacheIno = 0;
    DecodeCache cache;
};

std::mutex statesLock;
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

std::uint32_t u32At(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

bool noCacheFor(const std::shared_ptr<DescriptorState>& state, const struct statx& sx) {
    // A descriptor number can be reused after a raw close: the hint belongs to
    // the file it was given for.
    return state && state->noCache && state->noCacheDev == detail::devOf(sx) && state->noCacheIno == sx.stx_ino;
}

// A no-cache read without the kernel's uncached reads: the leading part of
// the range that is already cached (a non-blocking read stops at the first
// missing page) is kept, and what the blocking read of the rest brought in
// is dropped again.
ssize_t probedRead(int fd, void* buf, std::size_t count, std::int64_t offset) {
    struct iovec iov {buf, count};
    ssize_t cached = ::preadv2(fd, &iov, 1, offset, RWF_NOWAIT);
    if (cached < 0) cached = 0;  // EAGAIN: the first page is missing
    if (static_cast<std::size_t>(cached) == count) return cached;
    ssize_t n = ::pread(fd, static_cast<std::uint8_t*>(buf) + cached, count - static_cast<std::size_t>(cached),
                        offset + cached);
    if (n < 0) return cached > 0 ? cached : -1;
    if (n > 0) ::posix_fadvise(fd, offset + cached, n, POSIX_FADV_DONTNEED);
    return cached + n;
}

ssize_t plainRead(int fd, void* buf, std::size_t count, std::int64_t offset, DescriptorState* noCache) {
    if (!noCache) return ::pread(fd, buf, count, offset);
    if (!noCache->probeCache.load(std::memory_order_relaxed)) {
        struct iovec iov {buf, count};
        const ssize_t n = ::preadv2(fd, &iov, 1, offset, readDontCache);
        if (n >= 0 || errno != EOPNOTSUPP) return n;
        // Read-ahead would bring in pages beyond what the probe can account for.
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
        noCache->probeCache.store(true, std::memory_order_relaxed);
    }
    return probedRead(fd, buf, count, offset);
}

// Loads the table (resource form) or stream (inline form) for the header.
int prepare(const Target& t, const struct statx& sx, const detail::DecmpfsHeader& header, DecodeCache* cache) {
    const Timespec changed = detail::toTimespec(sx.stx_ctime);
    if (cache->valid && cache->dev == detail::devOf(sx) && cache->ino == sx.stx_ino && cache->changed == changed &&
        cache->type == header.type && cache->size == header.size) {
        return 0;
    }
    DecodeCache fresh;
    fresh.dev = detail::devOf(sx);
    fresh.ino = sx.stx_ino;
    fresh.changed = changed;
    fresh.type = header.type;
    fresh.size = header.size;
    if (header.type == detail::typeLzfseInline) {
        if (header.size > maxInlineBytes) return fail(EIO);
        auto value = detail::rawGetAll(t, detail::decmpfsName);
        if (!value) return errno == ENODATA ? fail(EIO) : -1;
        fresh.inlineStream.assign(value->begin() + std::min<std::size_t>(16, value->size()), value->end());
    } else {
        detail::ForkRecord record;
        if (detail::readForkRecord(t, &record) != 0) return errno == ENODATA ? fail(EIO) : -1;
        const std::uint64_t blocks = (header.size + detail::blockSize - 1) / detail::blockSize;
        const std::uint64_t tableBytes = 4 * (blocks + 1);
        if (tableBytes > maxTableBytes || tableBytes > record.length) return fail(EIO);
        std::vector<std::uint8_t> raw(static_cast<std::size_t>(tableBytes));
        ssize_t got = detail::forkRead(t, record, 0, raw.data(), raw.size());
        if (got < 0) return -1;
        if (static_cast<std::uint64_t>(got) != tableBytes) return fail(EIO);
        fresh.table.resize(static_cast<std::size_t>(blocks + 1));
        for (std::size_t i = 0; i < fresh.table.size(); ++i) fresh.table[i] = u32At(raw.data() + 4 * i);
        if (fresh.table[0] != tableBytes || fresh.table.back() > record.length) return fail(EIO);
        for (std::size_t i = 1; i < fresh.table.size(); ++i) {
            if (fresh.table[i] < fresh.table[i - 1]) return fail(EIO);
        }
    }
    fresh.valid = true;
    *cache = std::move(fresh);
    return 0;
}

// Decodes block `index` (the whole file for the inline form) into cache->block.
int decodeBlock(const Target& t, std::int64_t index, DecodeCache* cache) {
    if (cache->blockIndex == index) return 0;
    cache->blockIndex = -1;
    if (cache->type == detail::typeLzfseInline) {
        cache->block.assign(static_cast<std::size_t>(cache->size), 0);
        auto n = codec::Lzfse::decode(cache->inlineStream, cache->block);
        if (!n || *n != cache->size) return fail(EIO);
    } else {
        const auto i = static_cast<std::size_t>(index);
        const std::uint64_t start = cache->table[i];
        const std::uint64_t length = cache->table[i + 1] - start;
        const std::uint64_t expected =
            std::min<std::uint64_t>(detail::blockSize, cache->size - static_cast<std::uint64_t>(index) * detail::blockSize);
        detail::ForkRecord record;
        if (detail::readForkRecord(t, &record) != 0) return errno == ENODATA ? fail(EIO) : -1;
        std::vector<std::uint8_t> encoded(static_cast<std::size_t>(length));
        ssize_t got = detail::forkRead(t, record, start, encoded.data(), encoded.size());
        if (got < 0) return -1;
        if (static_cast<std::uint64_t>(got) != length) return fail(EIO);
        cache->block.assign(static_cast<std::size_t>(expected), 0);
        auto n = codec::Lzfse::decode(encoded, cache->block);
        if (!n || *n != expected) return fail(EIO);
    }
    cache->blockIndex = index;
    return 0;
}

ssize_t decodedRead(int fd, const struct statx& sx, const detail::DecmpfsHeader& header, void* buf,
                    std::size_t count, std::int64_t offset) {
    const Target t = Target::of(fd);
    auto state = stateFor(fd, true);
    std::lock_guard<std::mutex> guard(state->lock);
    const bool bypass = noCacheFor(state, sx);
    DecodeCache scratch;
    DecodeCache* cache = bypass ? &scratch : &state->cache;
    if (prepare(t, sx, header, cache) != 0) {
        if (!bypass) state->cache = DecodeCache{};
        return -1;
    }
    const auto size = static_cast<std::int64_t>(header.size);
    if (offset >= size || count == 0) return 0;
    const std::int64_t end = std::min<std::int64_t>(size, offset + static_cast<std::int64_t>(std::min<std::size_t>(count, SSIZE_MAX)));
    const std::int64_t span = header.type == detail::typeLzfseInline ? size : detail::blockSize;
    auto* out = static_cast<std::uint8_t*>(buf);
    for (std::int64_t pos = offset; pos < end;) {
        const std::int64_t index = pos / span;
        if (decodeBlock(t, index, cache) != 0) {
            if (!bypass) state->cache = DecodeCache{};
            return -1;
        }
        const std::int64_t blockStart = index * span;
        const std::int64_t take = std::min<std::int64_t>(end, blockStart + span) - pos;
        std::memcpy(out + (pos - offset), cache->block.data() + (pos - blockStart), static_cast<std::size_t>(take));
        pos += take;
    }
    return static_cast<ssize_t>(end - offset);
}

}  // namespace

int open(const std::string& path, int flags, mode_t mode) {
    if (detail::injectedFault(FaultKind::open)) return -1;
    int fd = detail::rawOpen(path.c_str(), flags, mode);
    if (fd >= 0) {
        // A descriptor number from a raw close may still have state here.
        std::lock_guard<std::mutex> guard(statesLock);
        states().erase(fd);
    }
    return fd;
}

int close(int fd) {
    {
        std::lock_guard<std::mutex> guard(statesLock);
        states().erase(fd);
    }
    return ::close(fd);
}

ssize_t pread(int fd, void* buf, std::size_t count, std::int64_t offset) {
    if (detail::injectedFault(FaultKind::read)) return -1;
    if (offset < 0) return fail(EINVAL);
    struct statx sx {};
    if (detail::rawStatx(Target::of(fd), &sx) != 0) return -1;
    auto state = stateFor(fd, false);
    DescriptorState* const uncached = noCacheFor(state, sx) ? state.get() : nullptr;
    if (!S_ISREG(sx.stx_mode) || sx.stx_size != 0) return plainRead(fd, buf, count, offset, uncached);
    detail::MetaRecord meta;
    if (detail::readMeta(Target::of(fd), &meta) != 0) return -1;
    auto compression = detail::compressionState(Target::of(fd), sx, meta);
    if (!compression.compressed) return plainRead(fd, buf, count, offset, uncached);
    if (!compression.header) return fail(EIO);
    return decodedRead(fd, sx, *compression.header, buf, count, offset);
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

int syncDirectory(const std::string& path) {
    if (detail::injectedFault(FaultKind::flush)) return -1;
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -1;
    int rc = ::fsync(fd);
    int saved = errno;
    ::close(fd);
    errno = saved;
    return rc;
}

int noCache(int fd) {
    struct statx sx {};
    if (detail::rawStatx(Target::of(fd), &sx) != 0) return -1;
    auto state = stateFor(fd, true);
    std::lock_guard<std::mutex> guard(state->lock);
    state->noCache = true;
    state->noCacheDev = detail::devOf(sx);
    state->noCacheIno = sx.stx_ino;
    state->cache = DecodeCache{};
    return 0;
}

int dropCachedPages(int fd) {
    const int rc = ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    if (rc != 0) return fail(rc);
    return 0;
}

}  // namespace tarnwick::sys
