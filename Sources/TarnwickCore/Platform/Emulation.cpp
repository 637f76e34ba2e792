/*
 * Keeps macOS file state on Linux in extended attributes: flags and times in one record, a
 * compression header, and a resource fork cut into numbered chunk attributes beside a record of
 * its length. Thin wrappers pick the path or descriptor form of each system call, and the record
 * functions pack fixed little-endian layouts on top of them. statusOf() merges the kernel's status
 * with those records. A fork write stores its chunks before the record that makes a new length
 * visible, and removal deletes the chunks before the record. The chunk size found for each device
 * is shared by the process under a lock.
 */
#include "Platform/Emulation.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <map>
#include <mutex>
#include <sys/ioctl.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "Platform/SysConstants.hpp"

namespace tarnwick::sys::detail {

namespace {

// Relaxed order is enough, as the count guards no other data.
std::atomic<std::uint64_t> fullStatusCalls{0};
// Lets one thread count its own calls undisturbed by those of others.
thread_local std::uint64_t threadFullStatusCalls = 0;

// Stored byte by byte, lowest first, so the records read the same on a host of either byte order.
void putU32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void putU64(std::uint8_t* p, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint32_t getU32(const std::uint8_t* p) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}
std::uint64_t getU64(const std::uint8_t* p) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

constexpr std::uint32_t metaMagic = 0x316D7774;  // "twm1"
// Magic (4), flags (4), presence bits (4), then birth and added as 8-byte seconds and 8-byte
// nanoseconds each: 12 + 32 = 44.
constexpr std::size_t metaSize = 44;
constexpr std::uint32_t forkMagic = 0x31727774;  // "twr1"
// Magic (4), length (8), chunk size (4).
constexpr std::size_t forkRecordSize = 16;

std::string chunkName(std::uint64_t index) { return std::string(forkChunkPrefix) + std::to_string(index); }

// Needs the prefix and at least one digit, nothing else. "user.tarnwick.rsrc.12" passes, while the
// fork record "user.tarnwick.rsrc" does not, so a sweep over chunks leaves the record in place.
bool isChunkName(const std::string& name) {
    const std::string prefix = forkChunkPrefix;
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) return false;
    return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                       [](char c) { return c >= '0' && c <= '9'; });
}

std::mutex chunkSizesLock;
std::map<std::uint64_t, std::uint32_t>& chunkSizes() {
    // Never destroyed: a walk that outlives the engine may still use it while
    // the process exits.
    static auto* sizes = new std::map<std::uint64_t, std::uint32_t>;
    return *sizes;
}

}  // namespace

// An EPERM with another cause comes back from the second open, so the caller still sees it.
int rawOpen(const char* path, int flags, mode_t mode) {
    int fd = ::open(path, flags | O_CLOEXEC | O_NOATIME, mode);
    // O_NOATIME is refused (EPERM) on files the process does not own.
    if (fd < 0 && errno == EPERM) fd = ::open(path, flags | O_CLOEXEC, mode);
    return fd;
}

int setRealFlags(int fd, bool immutable, bool append, bool nodump) {
    int attrs = 0;
    if (::ioctl(fd, FS_IOC_GETFLAGS, &attrs) != 0) {
        // A file system without these attributes has none of them to clear.
        if ((errno == ENOTTY || errno == EOPNOTSUPP) && !immutable && !append && !nodump) return 0;
        return -1;
    }
    int wanted = attrs & ~(FS_IMMUTABLE_FL | FS_APPEND_FL | FS_NODUMP_FL);
    if (immutable) wanted |= FS_IMMUTABLE_FL;
    if (append) wanted |= FS_APPEND_FL;
    if (nodump) wanted |= FS_NODUMP_FL;
    // No call when nothing changes, as setting attributes needs rights over the file that the
    // caller may lack.
    if (wanted == attrs) return 0;
    return ::ioctl(fd, FS_IOC_SETFLAGS, &wanted);
}

// Packs major and minor into one number, used to compare files and as the key for the chunk size
// per device.
std::uint64_t devOf(const struct statx& sx) { return makedev(sx.stx_dev_major, sx.stx_dev_minor); }

Timespec toTimespec(const struct statx_timestamp& ts) { return Timespec{ts.tv_sec, static_cast<std::int64_t>(ts.tv_nsec)}; }

// An empty path with AT_EMPTY_PATH makes statx report on the descriptor itself. A file system may
// leave the birth time out, which shows in stx_mask.
int rawStatx(const Target& t, struct statx* out) {
    const unsigned mask = STATX_BASIC_STATS | STATX_BTIME | STATX_MNT_ID;
    if (t.path) {
        return ::statx(AT_FDCWD, t.path, t.follow ? 0 : AT_SYMLINK_NOFOLLOW, mask, out);
    }
    return ::statx(t.fd, "", AT_EMPTY_PATH, mask, out);
}

// The l-form acts on a symlink itself instead of its target. A size of 0 returns the value's
// length without copying anything.
ssize_t rawGet(const Target& t, const char* name, void* value, std::size_t size) {
    if (t.path) return t.follow ? ::getxattr(t.path, name, value, size) : ::lgetxattr(t.path, name, value, size);
    return ::fgetxattr(t.fd, name, value, size);
}

int rawSet(const Target& t, const char* name, const void* value, std::size_t size, int linuxFlags) {
    if (t.path) {
        return t.follow ? ::setxattr(t.path, name, value, size, linuxFlags)
                        : ::lsetxattr(t.path, name, value, size, linuxFlags);
    }
    return ::fsetxattr(t.fd, name, value, size, linuxFlags);
}

int rawRemove(const Target& t, const char* name) {
    if (t.path) return t.follow ? ::removexattr(t.path, name) : ::lremovexattr(t.path, name);
    return ::fremovexattr(t.fd, name);
}

ssize_t rawList(const Target& t, char* buf, std::size_t size) {
    if (t.path) return t.follow ? ::listxattr(t.path, buf, size) : ::llistxattr(t.path, buf, size);
    return ::flistxattr(t.fd, buf, size);
}

// Asks for the length, then fetches. Another writer can enlarge the value between the two calls,
// so ERANGE starts over, up to 8 times.
std::optional<std::vector<std::uint8_t>> rawGetAll(const Target& t, const char* name) {
    for (int attempt = 0; attempt < 8; ++attempt) {
        ssize_t n = rawGet(t, name, nullptr, 0);
        if (n < 0) return std::nullopt;
        // The spare byte keeps the size above 0 for an empty value; a size of 0 would be another
        // length query.
        std::vector<std::uint8_t> value(static_cast<std::size_t>(n) + 1);
        ssize_t got = rawGet(t, name, value.data(), value.size());
        if (got >= 0) {
            // Cuts off the spare byte, and more if the value shrank in between.
            value.resize(static_cast<std::size_t>(got));
            return value;
        }
        if (errno != ERANGE) return std::nullopt;  // grew in between: ask again
    }
    errno = ERANGE;
    return std::nullopt;
}

std::optional<std::vector<std::string>> rawNames(const Target& t) {
    for (int attempt = 0; attempt < 8; ++attempt) {
        ssize_t n = rawList(t, nullptr, 0);
        if (n < 0) return std::nullopt;
        std::vector<char> buf(static_cast<std::size_t>(n) + 1);
        ssize_t got = rawList(t, buf.data(), buf.size());
        if (got < 0) {
            if (errno == ERANGE) continue;
            return std::nullopt;
        }
        // The kernel returns the names one after another, each closed by a zero byte: "a", 0,
        // "bc", 0 splits at indexes 1 and 4 into "a" and "bc".
        std::vector<std::string> names;
        std::size_t start = 0;
        for (std::size_t i = 0; i < static_cast<std::size_t>(got); ++i) {
            if (buf[i] == '\0') {
                if (i > start) names.emplace_back(buf.data() + start, i - start);
                start = i + 1;
            }
        }
        return names;
    }
    errno = ERANGE;
    return std::nullopt;
}

int readMeta(const Target& t, MetaRecord* out) {
    *out = MetaRecord{};
    auto value = rawGetAll(t, metaName);
    if (!value) {
        // No record (or a file that cannot carry one, such as a symlink).
        if (errno == ENODATA || errno == ENOTSUP || errno == EPERM || errno == EACCES) return 0;
        return -1;
    }
    // A short or foreign value reads as an empty record, not as an error. Bytes beyond the 44 are
    // ignored.
    if (value->size() < metaSize || getU32(value->data()) != metaMagic) return 0;
    const std::uint8_t* p = value->data();
    out->flags = getU32(p + 4);
    // Presence bits tell a stored time of zero from a time that was not set.
    std::uint32_t present = getU32(p + 8);
    if (present & 1) {
        out->birth = Timespec{static_cast<std::int64_t>(getU64(p + 12)), static_cast<std::int64_t>(getU64(p + 20))};
    }
    if (present & 2) {
        out->added = Timespec{static_cast<std::int64_t>(getU64(p + 28)), static_cast<std::int64_t>(getU64(p + 36))};
    }
    return 0;
}

// Replaces the whole record, so a caller changing one field has to start from what readMeta()
// returned or lose the others.
int writeMeta(const Target& t, const MetaRecord& record) {
    if (record == MetaRecord{}) {
        // Removing a record that is not there counts as done.
        if (rawRemove(t, metaName) == 0 || errno == ENODATA) return 0;
        return -1;
    }
    std::uint8_t buf[metaSize] = {};
    putU32(buf, metaMagic);
    putU32(buf + 4, record.flags);
    // Birth alone gives 1, added alone 2, both 3; the bytes of an absent time stay zero.
    std::uint32_t present = (record.birth ? 1u : 0u) | (record.added ? 2u : 0u);
    putU32(buf + 8, present);
    if (record.birth) {
        putU64(buf + 12, static_cast<std::uint64_t>(record.birth->sec));
        putU64(buf + 20, static_cast<std::uint64_t>(record.birth->nsec));
    }
    if (record.added) {
        putU64(buf + 28, static_cast<std::uint64_t>(record.added->sec));
        putU64(buf + 36, static_cast<std::uint64_t>(record.added->nsec));
    }
    return rawSet(t, metaName, buf, sizeof buf, 0);
}

// Magic in bytes 0 to 3, type in 4 to 7, decoded size in 8 to 15. Longer values are accepted,
// since the inline form carries its stream behind the header.
std::optional<DecmpfsHeader> parseHeader(const std::vector<std::uint8_t>& value) {
    if (value.size() < 16 || getU32(value.data()) != decmpfsMagic) return std::nullopt;
    return DecmpfsHeader{getU32(value.data() + 4), getU64(value.data() + 8)};
}

bool decodableType(std::uint32_t type) { return type == typeLzfseInline || type == typeLzfseResource; }

CompressionState compressionState(const Target& t, const struct statx& sx, const MetaRecord& meta) {
    CompressionState state;
    // The tests on data already at hand come first, so an ordinary file costs no attribute read
    // here.
    if (!S_ISREG(sx.stx_mode) || sx.stx_size != 0 || !(meta.flags & UF_COMPRESSED)) return state;
    // Set before the header is looked at: a flagged, empty file with a damaged or undecodable
    // header counts as compressed without a header, and EmulatedReader::read() answers it with
    // EIO.
    state.compressed = true;
    if (auto value = rawGetAll(t, decmpfsName)) {
        auto header = parseHeader(*value);
        if (header && decodableType(header->type)) state.header = header;
    }
    return state;
}

// Fills a local status and copies it out at the end, so *out is untouched on failure.
int statusOf(const Target& t, FileStatus* out, std::optional<Extents>* walked) {
    fullStatusCalls.fetch_add(1, std::memory_order_relaxed);
    ++threadFullStatusCalls;
    struct statx sx {};
    if (rawStatx(t, &sx) != 0) return -1;
    MetaRecord meta;
    // Linux allows user attributes on regular files and directories alone, so other kinds skip the
    // lookup and keep an empty record.
    const bool carriesRecord = S_ISREG(sx.stx_mode) || S_ISDIR(sx.stx_mode);
    if (carriesRecord && readMeta(t, &meta) != 0) return -1;

    FileStatus st;
    st.dev = devOf(sx);
    st.ino = sx.stx_ino;
    st.mountID = sx.stx_mnt_id;
    st.mode = sx.stx_mode;
    st.nlink = sx.stx_nlink;
    st.uid = sx.stx_uid;
    st.gid = sx.stx_gid;
    st.dataForkSize = static_cast<std::int64_t>(sx.stx_size);
    st.size = st.dataForkSize;
    st.blocks = static_cast<std::int64_t>(sx.stx_blocks);
    st.blockSize = sx.stx_blksize;
    st.accessed = toTimespec(sx.stx_atime);
    st.modified = toTimespec(sx.stx_mtime);
    st.changed = toTimespec(sx.stx_ctime);
    // Without a birth time from the file system the modification time stands in, for the date
    // added as well, unless the record holds its own values.
    const Timespec fsBirth = (sx.stx_mask & STATX_BTIME) ? toTimespec(sx.stx_btime) : st.modified;
    st.birth = meta.birth.value_or(fsBirth);
    st.added = meta.added.value_or(fsBirth);

    // Bits the file system keeps for real win over the record; the record only
    // says whether an immutable or append-only file was marked as a system flag.
    std::uint32_t flags = meta.flags & ~(realFlagBits | SF_IMMUTABLE | SF_APPEND | SF_DATALESS);
    // The mask says which attributes this file system reports at all; a bit outside it carries no
    // information and is dropped.
    const auto attrs = sx.stx_attributes & sx.stx_attributes_mask;
    if (attrs & STATX_ATTR_NODUMP) flags |= UF_NODUMP;
    // The kernel has one immutable attribute and the record picks its name. With SF_IMMUTABLE in
    // the record but the attribute cleared, neither flag is reported.
    if (attrs & STATX_ATTR_IMMUTABLE) flags |= (meta.flags & SF_IMMUTABLE) ? SF_IMMUTABLE : UF_IMMUTABLE;
    if (attrs & STATX_ATTR_APPEND) flags |= (meta.flags & SF_APPEND) ? SF_APPEND : UF_APPEND;

    // Data in the data fork means another program wrote to the file: it is no
    // longer compressed, whatever the record says.
    auto state = compressionState(t, sx, meta);
    if (!state.compressed) flags &= ~UF_COMPRESSED;
    // Runs after the emulated flag was cleared, so a file with data can regain UF_COMPRESSED when
    // the kernel itself stores it compressed.
    if (!state.compressed && nativelyCompressed(t, sx, walked)) flags |= UF_COMPRESSED;
    // Callers see the decoded size, while dataForkSize stays 0 for such a file.
    if (state.header) st.size = static_cast<std::int64_t>(state.header->size);
    st.flags = flags;
    *out = st;
    return 0;
}

int readForkRecord(const Target& t, ForkRecord* out) {
    auto value = rawGetAll(t, forkRecordName);
    if (!value) return -1;
    // Damage is EIO here, unlike in readMeta(): taken for an absent fork, it would let forkWrite()
    // sweep away the chunks and start a new one.
    if (value->size() < forkRecordSize || getU32(value->data()) != forkMagic) {
        errno = EIO;
        return -1;
    }
    out->length = getU64(value->data() + 4);
    out->chunkSize = getU32(value->data() + 12);
    // The fork functions divide by the chunk size, so zero is refused at the door.
    if (out->chunkSize == 0) {
        errno = EIO;
        return -1;
    }
    return 0;
}

namespace {

int writeForkRecord(const Target& t, const ForkRecord& record) {
    std::uint8_t buf[forkRecordSize] = {};
    putU32(buf, forkMagic);
    putU64(buf + 4, record.length);
    putU32(buf + 12, record.chunkSize);
    return rawSet(t, forkRecordName, buf, sizeof buf, 0);
}

// The valid bytes of chunk `index`: what the chunk attribute holds, cut at the
// fork's recorded length (a crash can leave bytes beyond it).
int readChunk(const Target& t, const ForkRecord& record, std::uint64_t index, std::vector<std::uint8_t>* out) {
    out->clear();
    const std::uint64_t start = index * record.chunkSize;
    // A chunk wholly past the end is empty; returning here also keeps the subtraction below from
    // wrapping.
    if (start >= record.length) return 0;
    // A chunk never holds more than the chunk size: one call reads it.
    out->resize(record.chunkSize);
    ssize_t n = rawGet(t, chunkName(index).c_str(), out->data(), out->size());
    if (n < 0) {
        out->clear();
        // A missing chunk is a hole: it comes back empty, and forkRead() fills it with zeros.
        if (errno == ENODATA) return 0;
        // ERANGE means the attribute is larger than the recorded chunk size; it is then read whole
        // and cut below.
        if (errno != ERANGE) return -1;
        auto value = rawGetAll(t, chunkName(index).c_str());
        if (!value) return errno == ENODATA ? 0 : -1;
        *out = std::move(*value);
        n = static_cast<ssize_t>(out->size());
    }
    // With 4096-byte chunks and a length of 5000, chunk 1 starts at 4096 and has at most 904 valid
    // bytes.
    const std::uint64_t valid =
        std::min<std::uint64_t>({static_cast<std::uint64_t>(n), record.chunkSize, record.length - start});
    out->resize(static_cast<std::size_t>(valid));
    return 0;
}

// Goes by the attribute names present, not by the recorded length, because leftovers may lie past
// that length or have no record at all.
int removeStrayChunks(const Target& t, std::uint64_t fromIndex) {
    auto names = rawNames(t);
    if (!names) return -1;
    for (const auto& name : *names) {
        if (!isChunkName(name)) continue;
        // isChunkName() has made sure that only digits follow the prefix, so the conversion has a
        // number to parse.
        std::uint64_t index = std::stoull(name.substr(std::strlen(forkChunkPrefix)));
        if (index < fromIndex) continue;
        if (rawRemove(t, name.c_str()) != 0 && errno != ENODATA) return -1;
    }
    return 0;
}

}  // namespace

// Returns the bytes delivered: fewer than asked at the end of the fork, 0 from the end on, -1 with
// errno when a chunk cannot be read.
ssize_t forkRead(const Target& t, const ForkRecord& record, std::uint64_t position, void* buf, std::size_t size) {
    if (position >= record.length || size == 0) return 0;
    const std::uint64_t end = std::min<std::uint64_t>(record.length, position + size);
    auto* out = static_cast<std::uint8_t*>(buf);
    std::vector<std::uint8_t> chunk;
    for (std::uint64_t pos = position; pos < end;) {
        const std::uint64_t index = pos / record.chunkSize;
        const std::uint64_t chunkStart = index * record.chunkSize;
        const std::uint64_t chunkEnd = std::min<std::uint64_t>(end, chunkStart + record.chunkSize);
        if (readChunk(t, record, index, &chunk) != 0) return -1;
        for (std::uint64_t p = pos; p < chunkEnd; ++p) {
            const std::uint64_t off = p - chunkStart;
            out[p - position] = off < chunk.size() ? chunk[off] : 0;  // missing bytes are zeros
        }
        pos = chunkEnd;
    }
    return static_cast<ssize_t>(end - position);
}

// Writes into the fork at a position and lengthens it when needed; it does not shorten it, so
// replacing a fork with a smaller one takes forkRemove() first.
int forkWrite(const Target& t, std::uint64_t position, const void* data, std::size_t size, int options) {
    ForkRecord record;
    bool exists = readForkRecord(t, &record) == 0;
    // Anything but "no fork" stops here, so a damaged or unreadable record is not overwritten as
    // if new.
    if (!exists && errno != ENODATA) return -1;
    if (exists && (options & xattrCreate)) {
        errno = EEXIST;
        return -1;
    }
    if (!exists && (options & xattrReplace)) {
        errno = ENODATA;
        return -1;
    }
    if (!exists) {
        struct statx sx {};
        if (rawStatx(t, &sx) != 0) return -1;
        int cs = chunkSizeFor(t, devOf(sx));
        if (cs <= 0) return -1;
        // Chunks a crash left behind must not show through the new fork.
        if (removeStrayChunks(t, 0) != 0) return -1;
        // The chunk size is fixed when the fork is created and kept in its record; later writes
        // use it to find the same chunk borders.
        record = ForkRecord{0, static_cast<std::uint32_t>(cs)};
    }
    const std::uint64_t cs = record.chunkSize;
    const std::uint64_t end = position + size;
    const auto* in = static_cast<const std::uint8_t*>(data);

    if (position > record.length) {
        // The gap between the old end and this write reads as zeros: cut the
        // old last chunk at the old end and drop any chunk inside the gap.
        const std::uint64_t oldLast = record.length / cs;
        // With 4096-byte chunks, length 5000 and position 13000, chunk 1 is cut to 904 bytes and
        // chunk 2 is removed below. When the old end and the position share a chunk, nothing is
        // needed here, as the write loop cuts and pads that chunk itself.
        if (record.length % cs != 0 && oldLast < position / cs) {
            std::vector<std::uint8_t> chunk;
            if (readChunk(t, record, oldLast, &chunk) != 0) return -1;
            if (rawSet(t, chunkName(oldLast).c_str(), chunk.data(), chunk.size(), 0) != 0) return -1;
        }
        for (std::uint64_t index = (record.length + cs - 1) / cs; index < position / cs; ++index) {
            if (rawRemove(t, chunkName(index).c_str()) != 0 && errno != ENODATA) return -1;
        }
    }

    std::vector<std::uint8_t> chunk;
    for (std::uint64_t pos = position; pos < end;) {
        const std::uint64_t index = pos / cs;
        const std::uint64_t chunkStart = index * cs;
        const std::uint64_t chunkEnd = std::min<std::uint64_t>(end, chunkStart + cs);
        // The record still has the old length, so readChunk() drops leftovers past it before they
        // can be written back as data.
        if (readChunk(t, record, index, &chunk) != 0) return -1;
        // Grows the chunk with zeros when too short; a longer one keeps its bytes behind the
        // written part.
        if (chunk.size() < chunkEnd - chunkStart) chunk.resize(static_cast<std::size_t>(chunkEnd - chunkStart), 0);
        std::memcpy(chunk.data() + (pos - chunkStart), in + (pos - position), static_cast<std::size_t>(chunkEnd - pos));
        if (rawSet(t, chunkName(index).c_str(), chunk.data(), chunk.size(), 0) != 0) return -1;
        pos = chunkEnd;
    }

    // The record goes last: until it is written, a reader sees the old length.
    if (!exists || end > record.length) {
        record.length = std::max(record.length, end);
        if (writeForkRecord(t, record) != 0) return -1;
    }
    return 0;
}

int forkRemove(const Target& t) {
    ForkRecord record;
    // A damaged record counts as an existing fork, so it can still be removed.
    const bool exists = readForkRecord(t, &record) == 0 || errno != ENODATA;
    // Every chunk first, then the record: a crash in between leaves a fork
    // that a later removal finishes, never chunks without a record to find them.
    if (removeStrayChunks(t, 0) != 0) return -1;
    // Leftover chunks have been swept by now even without a record; the caller still learns that
    // there was no fork.
    if (!exists) {
        errno = ENODATA;
        return -1;
    }
    if (rawRemove(t, forkRecordName) != 0 && errno != ENODATA) return -1;
    return 0;
}

// Tries 65536, 32768 and so on down to 1024, and returns the first size the volume accepts. It
// really writes and removes an attribute, which moves the file's change time.
std::uint32_t probeChunkSize(const Target& t) {
    std::vector<std::uint8_t> zeros(65536, 0);
    for (std::uint32_t size = 65536; size >= 1024; size /= 2) {
        if (rawSet(t, probeName, zeros.data(), size, 0) == 0) {
            rawRemove(t, probeName);
            return size;
        }
        // These errors mean the value was too big, so the next half is tried. Others, such as a
        // refused permission, would hit each size alike and end the probe with their errno.
        if (errno != E2BIG && errno != ENOSPC && errno != ERANGE) return 0;
    }
    errno = E2BIG;
    return 0;
}

void rememberChunkSize(std::uint64_t dev, std::uint32_t chunkSize) {
    std::lock_guard<std::mutex> guard(chunkSizesLock);
    chunkSizes()[dev] = chunkSize;
}

// The lock is let go during the probe, which does file I/O. Two threads may then probe the same
// device, and the later result is the one kept.
int chunkSizeFor(const Target& t, std::uint64_t dev) {
    {
        std::lock_guard<std::mutex> guard(chunkSizesLock);
        auto it = chunkSizes().find(dev);
        if (it != chunkSizes().end()) return static_cast<int>(it->second);
    }
    std::uint32_t size = probeChunkSize(t);
    // A failure is not cached, so the next call probes again, perhaps on a file that allows it.
    if (size == 0) return -1;
    rememberChunkSize(dev, size);
    return static_cast<int>(size);
}

}  // namespace tarnwick::sys::detail

namespace tarnwick::sys::testing {

std::uint64_t fullStatusReads() { return detail::fullStatusCalls.load(std::memory_order_relaxed); }

// Reads the calling thread's own counter, so it has to run on the thread whose calls are being
// counted.
std::uint64_t fullStatusReadsOfThisThread() { return detail::threadFullStatusCalls; }

}  // namespace tarnwick::sys::testing
