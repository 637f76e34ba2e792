/*
 * Drives and measures btrfs compression of existing files. Rewrites go through the defragment
 * ioctl, with or without compression, and their effect is read back from the extent map, or as
 * exact disk sizes from the file system's tree when the process has the privilege. Other queries
 * tell whether a path would be compressed when written and which volume and subvolume a descriptor
 * belongs to. Process-wide atomic switches let tests cut compressed rewrites short or refuse plain
 * ones, and a locked map remembers which devices are btrfs.
 */
#include "Platform/NativeCompression.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <linux/btrfs.h>
#include <linux/btrfs_tree.h>
#include <linux/capability.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

#include "Platform/Emulation.hpp"
#include "Platform/FaultInjection.hpp"
#include "Platform/FileIO.hpp"
#include "Platform/Volume.hpp"

namespace tarnwick::sys {

namespace {

std::atomic<bool> emulatedCompressionEnabled{false};
constexpr std::int64_t noStop = -1;
// The offset where rewriteCompressed cuts its range short; noStop is negative, so it cannot clash
// with a real offset.
std::atomic<std::int64_t> rewriteStop{noStop};
std::atomic<bool> plainRewritesRefused{false};

// The kernel's number for zstd in the defragment arguments.
constexpr std::uint32_t compressZstd = 3;
// The defragment flag that writes the range uncompressed (newer than the
// headers of the system this is built on).
constexpr std::uint64_t defragNoCompress = 8;

// Builds the value from the top byte down, so neither the host's byte order nor the alignment of p
// matters.
std::uint64_t le64(const std::uint8_t* p) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

// Offsets inside a file extent item (a packed little-endian record).
constexpr std::size_t itemType = 20;
// Inline data and the disk address share offset 21: what follows the type byte depends on the
// type, so it must be checked before either is read.
constexpr std::size_t itemInlineData = 21;
constexpr std::size_t itemDiskBytenr = 21;
constexpr std::size_t itemDiskNumBytes = 29;
constexpr std::size_t itemRegularSize = 53;

// Matches a whole item or one followed by "=", so "compress" does not match "compress-force=zstd"
// and callers must ask for both.
bool mountOption(const std::string& options, const std::string& prefix) {
    std::stringstream in(options);
    std::string item;
    while (std::getline(in, item, ',')) {
        if (item == prefix || item.rfind(prefix + "=", 0) == 0) return true;
    }
    return false;
}

// The options of the btrfs mount that holds `path` (the deepest mount point
// above it). Btrfs gives each subvolume a device number of its own, so the
// mount table's device numbers do not name the files' volume.
std::optional<std::string> btrfsMountOptions(const std::string& path) {
    char resolved[PATH_MAX];
    // Mount points are absolute, so links and relative parts have to be resolved before prefixes
    // are compared.
    if (!::realpath(path.c_str(), resolved)) return std::nullopt;
    const std::string full = resolved;
    std::size_t bestLength = 0;
    std::optional<std::string> best;
    for (const auto& mount : mountTable()) {
        const std::string& point = mount.path;
        // The slash test keeps a mount at /data from claiming /database.
        const bool above = point == "/" || full == point ||
                           (full.size() > point.size() && full.compare(0, point.size(), point) == 0 &&
                            full[point.size()] == '/');
        // Equal lengths pass, so of two mounts on the same point the one listed later, which
        // covers the other, wins.
        if (!above || point.size() < bestLength) continue;
        bestLength = point.size();
        // A deeper mount of another type clears the result, or the options of a btrfs volume above
        // it would be reported.
        best = mount.fsType == "btrfs" ? std::optional<std::string>(mount.options) : std::nullopt;
    }
    return best;
}

bool carriesCompressionAttribute(const std::string& path) {
    // O_NONBLOCK keeps the open from waiting when the path is a FIFO with no writer.
    int fd = detail::rawOpen(path.c_str(), O_RDONLY | O_NONBLOCK, 0);
    if (fd < 0) return false;
    int attrs = 0;
    const bool flagged = ::ioctl(fd, FS_IOC_GETFLAGS, &attrs) == 0 && (attrs & FS_COMPR_FL);
    ::close(fd);
    return flagged;
}

}  // namespace

// The cast matters where f_type is a signed 32-bit type: the btrfs magic has its top bit set and
// would otherwise compare as negative.
bool onBtrfs(int fd) {
    struct statfs fs {};
    return ::fstatfs(fd, &fs) == 0 && static_cast<std::uint32_t>(fs.f_type) == BTRFS_SUPER_MAGIC;
}

// Returns 0 with nothing done when the range is empty, or when the test stop lies at or before its
// start. With start 0, length 1 MiB and a stop at 256 KiB, only the first 256 KiB are rewritten
// and the caller gets no sign of the cut.
int rewriteCompressed(int fd, std::int64_t start, std::int64_t length) {
    if (detail::injectedFault(FaultKind::rewrite)) return -1;
    if (start < 0 || length < 0) return detail::fail(EINVAL);
    std::uint64_t end = length == 0 ? 0 : static_cast<std::uint64_t>(start) + static_cast<std::uint64_t>(length);
    if (const std::int64_t stop = rewriteStop.load(); stop != noStop) {
        end = std::min<std::uint64_t>(end, static_cast<std::uint64_t>(stop));
    }
    if (end <= static_cast<std::uint64_t>(start)) return 0;
    struct btrfs_ioctl_defrag_range_args args {};
    args.start = static_cast<std::uint64_t>(start);
    args.len = end - static_cast<std::uint64_t>(start);
    args.flags = BTRFS_DEFRAG_RANGE_COMPRESS | BTRFS_DEFRAG_RANGE_START_IO;
    // Every extent is rewritten, however large: the point is compression.
    args.extent_thresh = 1;
    args.compress_type = compressZstd;
    return ::ioctl(fd, BTRFS_IOC_DEFRAG_RANGE, &args);
}

int rewritePlain(int fd, std::int64_t start, std::int64_t length) {
    if (detail::injectedFault(FaultKind::rewrite)) return -1;
    if (plainRewritesRefused.load()) return detail::fail(EOPNOTSUPP);
    if (start < 0 || length < 0) return detail::fail(EINVAL);
    if (length == 0) return 0;
    struct btrfs_ioctl_defrag_range_args args {};
    args.start = static_cast<std::uint64_t>(start);
    args.len = static_cast<std::uint64_t>(length);
    args.flags = defragNoCompress | BTRFS_DEFRAG_RANGE_START_IO;
    // Zero would select the kernel's default size, above which extents are left as they are; 1 has
    // all of them rewritten.
    args.extent_thresh = 1;
    return ::ioctl(fd, BTRFS_IOC_DEFRAG_RANGE, &args);
}

// The rewrite starts writeback but does not wait for it, so the sync is what makes success mean
// that the data has reached the disk. An empty file skips the rewrite and is still synced.
int compressInPlace(int fd) {
    struct statx sx {};
    if (detail::rawStatx(detail::Target::of(fd), &sx) != 0) return -1;
    if (rewriteCompressed(fd, 0, static_cast<std::int64_t>(sx.stx_size)) != 0) return -1;
    return fullFsync(fd);
}

namespace {

// Sorts one extent into the totals by its flags, which can overlap: a shared, encoded extent of
// 128 KiB adds to dataBytes and encodedBytes and is listed in both shared and encoded. Lengths are
// logical file bytes, not space on disk. Inline data that is not encoded shows only in
// inlineBytes, not in the plain list.
void addExtent(ExtentShares* out, const struct fiemap_extent& e) {
    // Preallocated space holds no data; data still in the page cache
    // counts as plain until it is written.
    if (e.fe_flags & FIEMAP_EXTENT_UNWRITTEN) return;
    const auto length = static_cast<std::int64_t>(e.fe_length);
    out->dataBytes += length;
    if (e.fe_flags & FIEMAP_EXTENT_DATA_INLINE) out->inlineBytes += length;
    if (e.fe_flags & FIEMAP_EXTENT_DELALLOC) out->delallocBytes += length;
    if (e.fe_flags & FIEMAP_EXTENT_SHARED) {
        out->shared.push_back(ByteRange{static_cast<std::int64_t>(e.fe_logical), length});
    }
    if (e.fe_flags & FIEMAP_EXTENT_ENCODED) {
        out->encodedBytes += length;
        out->encoded.push_back(ByteRange{static_cast<std::int64_t>(e.fe_logical), length});
    } else if (!(e.fe_flags & FIEMAP_EXTENT_DATA_INLINE)) {
        out->plain.push_back(ByteRange{static_cast<std::int64_t>(e.fe_logical), length});
    }
}

}  // namespace

// The shares are filled in during the walk, so after a failure out may hold part of the file and
// should not be used.
int extentShares(int fd, ExtentShares* out) {
    *out = ExtentShares{};
    const int walked = detail::forEachExtent(fd, [out](const struct fiemap_extent& e) { addExtent(out, e); });
    return walked < 0 ? -1 : 0;
}

std::int64_t ExtentShares::plainBytes() const {
    std::int64_t total = 0;
    for (const auto& range : plain) total += range.length;
    return total;
}

// A single encoded extent is enough, so a partly compressed file counts as compressed.
bool isNativelyCompressed(const ExtentShares& shares) { return shares.encodedBytes > 0; }

bool mayReadExactDiskBytes() {
    // The tree search asks for CAP_SYS_ADMIN in the effective set.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    // Version 3 splits the capabilities over two 32-bit words; CAP_TO_INDEX picks the word and
    // CAP_TO_MASK the bit. The zero pid in the header means the calling thread.
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
    if (::syscall(SYS_capget, &header, data) != 0) return false;
    return (data[CAP_TO_INDEX(CAP_SYS_ADMIN)].effective & CAP_TO_MASK(CAP_SYS_ADMIN)) != 0;
}

// Adds up the space the file's extents take on disk by searching the subvolume tree for its extent
// items, one buffer at a time. Gives none if any search fails, as it does without the privilege
// checked above, so a partial total is not returned.
std::optional<std::int64_t> exactDiskBytes(int fd) {
    struct statx sx {};
    if (detail::rawStatx(detail::Target::of(fd), &sx) != 0) return std::nullopt;
    constexpr std::size_t bufferSize = 65536;
    // Made of 64-bit words so that the argument structure is aligned; the extra word makes up for
    // the division rounding down.
    std::vector<std::uint64_t> storage((sizeof(struct btrfs_ioctl_search_args_v2) + bufferSize) / 8 + 1);
    auto* args = reinterpret_cast<struct btrfs_ioctl_search_args_v2*>(storage.data());
    std::int64_t total = 0;
    std::set<std::uint64_t> counted;  // an extent referenced by several items counts once
    std::uint64_t nextOffset = 0;
    for (;;) {
        // The kernel puts the number of items found into nr_items, so the key has to be set up
        // afresh for each round.
        std::memset(args, 0, sizeof *args);
        args->key.tree_id = 0;  // the subvolume of the open file
        args->key.min_objectid = args->key.max_objectid = sx.stx_ino;
        args->key.min_type = args->key.max_type = BTRFS_EXTENT_DATA_KEY;
        args->key.min_offset = nextOffset;
        args->key.max_offset = ~0ull;
        // Left at zero, this limit would exclude items written by later transactions.
        args->key.max_transid = ~0ull;
        args->key.nr_items = 4096;
        args->buf_size = bufferSize;
        if (::ioctl(fd, BTRFS_IOC_TREE_SEARCH_V2, args) != 0) return std::nullopt;
        if (args->key.nr_items == 0) break;
        std::size_t at = 0;
        std::uint64_t lastOffset = 0;
        for (std::uint32_t i = 0; i < args->key.nr_items; ++i) {
            struct btrfs_ioctl_search_header header {};
            // Headers follow items of varying length and may be unaligned, so they are copied out
            // rather than read in place.
            std::memcpy(&header, args->buf + at, sizeof header);
            const std::uint8_t* item = args->buf + at + sizeof header;
            // Advanced before the checks below, so that a skipped item does not throw off the
            // position of the next.
            at += sizeof header + header.len;
            lastOffset = header.offset;
            if (header.type != BTRFS_EXTENT_DATA_KEY || header.len <= itemType) continue;
            const std::uint8_t type = item[itemType];
            if (type == BTRFS_FILE_EXTENT_INLINE) {
                // What follows the fixed fields is the data as stored, compressed or not: an item
                // of 121 bytes adds 100.
                total += static_cast<std::int64_t>(header.len - itemInlineData);
            } else if (type == BTRFS_FILE_EXTENT_REG && header.len >= itemRegularSize) {
                const std::uint64_t bytenr = le64(item + itemDiskBytenr);
                if (bytenr == 0) continue;  // a hole
                // This is the size of the whole extent on disk, even when the file refers only to
                // part of it.
                if (counted.insert(bytenr).second) total += static_cast<std::int64_t>(le64(item + itemDiskNumBytes));
            }
        }
        // Adding 1 to the largest offset would wrap to 0 and start the search over.
        if (lastOffset == ~0ull) break;
        nextOffset = lastOffset + 1;
    }
    return total;
}

// Asks from the widest setting to the narrowest: mount options, the path's own attribute, then for
// anything but a directory the attribute of its parent. A path that cannot be examined gives
// false.
bool compressesOnWrite(const std::string& path) {
    struct stat st {};
    struct statfs fs {};
    if (::stat(path.c_str(), &st) != 0 || ::statfs(path.c_str(), &fs) != 0) return false;
    // Only btrfs compresses; elsewhere the attribute means nothing.
    if (static_cast<std::uint32_t>(fs.f_type) != BTRFS_SUPER_MAGIC) return false;
    if (auto options = btrfsMountOptions(path)) {
        if (mountOption(*options, "compress") || mountOption(*options, "compress-force")) return true;
    }
    if (carriesCompressionAttribute(path)) return true;
    if (S_ISDIR(st.st_mode)) return false;
    auto slash = path.find_last_of('/');
    // A bare name has the parent ".", "/a" has "/", and "/x/a" has "/x".
    std::string parent = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    return carriesCompressionAttribute(parent);
}

std::optional<std::array<std::uint8_t, 16>> btrfsFileSystemUUID(int fd) {
    if (!onBtrfs(fd)) return std::nullopt;
    struct btrfs_ioctl_fs_info_args info {};
    if (::ioctl(fd, BTRFS_IOC_FS_INFO, &info) != 0) return std::nullopt;
    std::array<std::uint8_t, 16> out{};
    std::copy(info.fsid, info.fsid + 16, out.begin());
    if (std::all_of(out.begin(), out.end(), [](std::uint8_t b) { return b == 0; })) return std::nullopt;
    return out;
}

std::optional<std::uint64_t> btrfsSubvolumeID(int fd) {
    if (!onBtrfs(fd)) return std::nullopt;
    struct btrfs_ioctl_ino_lookup_args lookup {};
    // Tree 0 stands for the subvolume of fd, and the kernel writes its real id back here. The
    // object id below is that of a subvolume's root directory, so any file in it gives the same
    // answer.
    lookup.treeid = 0;
    lookup.objectid = BTRFS_FIRST_FREE_OBJECTID;
    if (::ioctl(fd, BTRFS_IOC_INO_LOOKUP, &lookup) != 0) return std::nullopt;
    return lookup.treeid;
}

}  // namespace tarnwick::sys

namespace tarnwick::sys::detail {

namespace {

// Guards the map for lookups and inserts only. It is not held across the statfs between them, so
// two threads may both ask about a new device and store the same answer.
std::mutex btrfsDevicesLock;
std::map<std::uint64_t, bool>& btrfsDevices() {
    // Never destroyed: a walk that outlives the engine may still use it while
    // the process exits.
    static auto* devices = new std::map<std::uint64_t, bool>;
    return *devices;
}

}  // namespace

// Tells whether a non-empty regular file has encoded extents, asking for the file system type once
// per device. Failures read as not compressed, and errno is put back on the paths that may change
// it, so callers can use this between a call and its error check. walked is set only when the walk
// returns 0; otherwise it keeps what it held.
bool nativelyCompressed(const Target& t, const struct statx& sx, std::optional<Extents>* walked) {
    if (!S_ISREG(sx.stx_mode) || sx.stx_size == 0) return false;
    const int saved = errno;
    const std::uint64_t dev = devOf(sx);
    std::optional<bool> btrfs;
    {
        std::lock_guard<std::mutex> guard(btrfsDevicesLock);
        auto it = btrfsDevices().find(dev);
        if (it != btrfsDevices().end()) btrfs = it->second;
    }
    if (!btrfs) {
        struct statfs fs {};
        const int rc = t.fd >= 0 ? ::fstatfs(t.fd, &fs) : ::statfs(t.path, &fs);
        if (rc != 0) {
            errno = saved;
            return false;
        }
        btrfs = static_cast<std::uint32_t>(fs.f_type) == BTRFS_SUPER_MAGIC;
        std::lock_guard<std::mutex> guard(btrfsDevicesLock);
        btrfsDevices()[dev] = *btrfs;
    }
    bool compressed = false;
    if (*btrfs) {
        // Opened read-only: no file event, and O_NOATIME where allowed.
        const int fd = t.fd >= 0 ? t.fd : rawOpen(t.path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0);
        if (fd >= 0) {
            ExtentShares shares;
            Extents extents;
            const int rc = forEachExtent(fd, [&](const struct fiemap_extent& e) {
                addExtent(&shares, e);
                if (walked) extents.push_back(e);
            });
            compressed = rc >= 0 && isNativelyCompressed(shares);
            if (walked && rc == 0) *walked = std::move(extents);
            // A descriptor that came with the target belongs to the caller and stays open.
            if (t.fd < 0) ::close(fd);
        }
    }
    errno = saved;
    return compressed;
}

}  // namespace tarnwick::sys::detail

namespace tarnwick::sys::testing {

void setEmulatedCompression(bool enabled) { emulatedCompressionEnabled.store(enabled); }

bool emulatedCompression() { return emulatedCompressionEnabled.load(); }

// No offset lifts the limit, which otherwise stays in force for the whole process.
void stopRewritesAt(std::optional<std::int64_t> offset) { rewriteStop.store(offset.value_or(noStop)); }

void refusePlainRewrites(bool refused) { plainRewritesRefused.store(refused); }

}  // namespace tarnwick::sys::testing
