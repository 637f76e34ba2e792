/*
 * Clones files by sharing their blocks, and works out from extent maps how far files share blocks
 * already. clonefile lets the kernel share the data (or copies it when the test switch is on),
 * then copyMetadata adds what belongs to the file besides its data. The clone facts start from
 * forEachExtent, or from a walk that the status read has already made, and cloneFactsOf turns the
 * extents into counts, flags and an identity. shareSameExtents goes the other way and makes two
 * existing files with equal bytes share their storage. Errors travel in errno, so cleanup code
 * saves it before closing descriptors.
 */
#include "Platform/Clone.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <optional>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "Platform/Emulation.hpp"
#include "Platform/FaultInjection.hpp"
#include "Platform/FileTimes.hpp"
#include "Platform/NativeCompression.hpp"
#include "Platform/SysConstants.hpp"

namespace tarnwick::sys {

namespace {

using detail::Target;

std::atomic<bool> cloneByCopyEnabled{false};

// The file system lacks the operation (EOPNOTSUPP) or does not know the ioctl at all (ENOTTY).
// Other errors, such as EXDEV for two volumes, are not covered and reach the caller of clonefile
// unchanged.
bool cannotClone(int error) { return error == EOPNOTSUPP || error == ENOTTY; }

// Copies by explicit offsets, so neither descriptor's file position matters or moves. The file
// ends where pread returns 0, not at a size read beforehand.
int copyData(int from, int to) {
    std::vector<std::uint8_t> buf(1 << 20);
    for (std::int64_t offset = 0;;) {
        ssize_t n = ::pread(from, buf.data(), buf.size(), offset);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) return 0;
        // pwrite may take less than it was given: if 4096 of 10000 bytes are written, the next
        // round writes the other 5904 at offset + 4096.
        for (ssize_t done = 0; done < n;) {
            ssize_t w = ::pwrite(to, buf.data() + done, static_cast<std::size_t>(n - done), offset + done);
            if (w < 0) {
                if (errno == EINTR) continue;
                return -1;
            }
            done += w;
        }
        offset += n;
    }
}

// What a macOS clone carries besides the data: every user attribute (the
// layer's emulated compression state and flags among them), mode without
// set-id bits, owner, modification and access times (birth and added only in
// the emulated form); then the file is flushed (unless the caller flushes
// later), and only then
// made immutable or append-only where the source is.
int copyMetadata(int srcFd, const struct statx& sx, int dstFd, int flags) {
    const Target src = Target::of(srcFd);
    const Target dst = Target::of(dstFd);
    auto names = detail::rawNames(src);
    if (!names) return -1;
    for (const auto& name : *names) {
        if (name.rfind("user.", 0) != 0 || name == detail::probeName) continue;
        auto value = detail::rawGetAll(src, name.c_str());
        if (!value) {
            if (errno == ENODATA) continue;  // removed meanwhile
            return -1;
        }
        if (detail::rawSet(dst, name.c_str(), value->data(), value->size(), 0) != 0) return -1;
    }

    FileTimes times;
    if (getTimes(srcFd, &times) != 0) return -1;
    // Linux cannot set the clone's birth time: only the emulated form records it.
    if (testing::emulatedCompression()) {
        // Reads the clone's record back and changes two fields of it, so that the rest of the
        // record is kept.
        detail::MetaRecord meta;
        if (detail::readMeta(dst, &meta) != 0) return -1;
        meta.birth = times.birth;
        meta.added = times.added;
        if (detail::writeMeta(dst, meta) != 0) return -1;
    }

    if (!(flags & CLONE_NOOWNERCOPY)) {
        // Without the privilege to give a file away the clone stays the caller's.
        if (::fchown(dstFd, sx.stx_uid, sx.stx_gid) != 0 && errno != EPERM) return -1;
    }
    // The file was created with 0600, so other users get access only from here on. A source mode
    // of 04755 becomes 0755; the sticky bit is kept.
    if (::fchmod(dstFd, sx.stx_mode & 07777 & ~(S_ISUID | S_ISGID)) != 0) return -1;

    struct timespec ts[2];
    ts[0].tv_sec = times.accessed.sec;
    ts[0].tv_nsec = times.accessed.nsec;
    ts[1].tv_sec = times.modified.sec;
    ts[1].tv_nsec = times.modified.nsec;
    // The dates come after the data, because writing would move the modification time again, and
    // before the flush, so that fsync covers them too.
    if (::futimens(dstFd, ts) != 0) return -1;
    if (!(flags & CLONE_NOFLUSH) && ::fsync(dstFd) != 0) return -1;

    // An attribute bit means something only where the file system also sets it in the mask. The
    // flags come last because an immutable file would refuse the changes of mode, owner and dates
    // above.
    const auto attrs = sx.stx_attributes & sx.stx_attributes_mask;
    const bool immutable = attrs & STATX_ATTR_IMMUTABLE;
    const bool append = attrs & STATX_ATTR_APPEND;
    const bool nodump = attrs & STATX_ATTR_NODUMP;
    if ((immutable || append || nodump) && detail::setRealFlags(dstFd, immutable, append, nodump) != 0) return -1;
    return 0;
}

// Folds the eight bytes of value into hash, lowest byte first. The result depends on the order of
// the calls, so the same numbers in another order normally give another hash; the multiplication
// wraps modulo 2^64.
std::uint64_t mix(std::uint64_t hash, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) {
        hash ^= (value >> (8 * i)) & 0xff;
        hash *= 0x100000001b3ull;
    }
    return hash;
}

}  // namespace

int clonefile(const std::string& src, const std::string& dst, int flags) {
    if (detail::injectedFault(FaultKind::clone)) return -1;
    if (flags & ~(CLONE_NOFOLLOW | CLONE_NOOWNERCOPY | CLONE_NOFLUSH)) {
        errno = EINVAL;
        return -1;
    }
    int srcFd = detail::rawOpen(src.c_str(), O_RDONLY | ((flags & CLONE_NOFOLLOW) ? O_NOFOLLOW : 0), 0);
    if (srcFd < 0) return -1;
    struct statx sx {};
    if (detail::rawStatx(Target::of(srcFd), &sx) != 0 || !S_ISREG(sx.stx_mode)) {
        int saved = S_ISREG(sx.stx_mode) ? errno : (S_ISDIR(sx.stx_mode) ? EISDIR : ENOTSUP);
        ::close(srcFd);
        errno = saved;
        return -1;
    }
    // O_EXCL makes an existing destination, even a dangling symlink, fail with EEXIST before
    // failWith exists, so that file is not unlinked.
    int dstFd = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (dstFd < 0) {
        int saved = errno;
        ::close(srcFd);
        errno = saved;
        return -1;
    }
    // A macOS clone is all or nothing: any failure removes the half-made file.
    auto failWith = [&](int error) {
        ::close(dstFd);
        ::unlink(dst.c_str());
        ::close(srcFd);
        errno = error;
        return -1;
    };
    // FICLONE shares the whole file in one step. The copy is tried only where cloning is
    // impossible, not after errors such as a full disk.
    if (::ioctl(dstFd, FICLONE, srcFd) != 0) {
        int error = errno;
        if (!cannotClone(error)) return failWith(error);
        if (!cloneByCopyEnabled.load()) return failWith(ENOTSUP);
        if (copyData(srcFd, dstFd) != 0) return failWith(errno);
    }
    // errno is passed by value, so the close and unlink calls inside failWith cannot change the
    // error that is reported.
    if (copyMetadata(srcFd, sx, dstFd, flags) != 0) return failWith(errno);
    ::close(dstFd);
    ::close(srcFd);
    return 0;
}

namespace {

// The clone facts of a file whose extent map was walked.
CloneFacts cloneFactsOf(const detail::Extents& extents) {
    // A shared extent of 4096 bytes and an unshared one of 8192 give privateBytes 8192,
    // EF_MAY_SHARE_BLOCKS without EF_SHARES_ALL_BLOCKS, and a cloneID. A file without extents
    // keeps all zeros.
    CloneFacts out;
    bool anyShared = false;
    bool allShared = true;
    std::uint64_t layout = 0xcbf29ce484222325ull;
    for (const struct fiemap_extent& e : extents) {
        const bool shared = e.fe_flags & FIEMAP_EXTENT_SHARED;
        if (shared) anyShared = true;
        else {
            allShared = false;
            out.privateBytes += static_cast<std::int64_t>(e.fe_length);
        }
        layout = mix(mix(mix(layout, e.fe_logical), e.fe_physical), e.fe_length);
    }
    if (anyShared) {
        out.extFlags |= EF_MAY_SHARE_BLOCKS;
        if (!extents.empty() && allShared) out.extFlags |= EF_SHARES_ALL_BLOCKS;
        // 0 is reserved for "nothing shared", so a hash that happens to be 0 becomes 1.
        out.cloneID = layout == 0 ? 1 : layout;
    }
    return out;
}

// A regular file whose clone facts the process may not know: it may not open it.
bool unknownFacts(int error) { return error == EACCES || error == EPERM || error == ELOOP; }

}  // namespace

// The extents are collected first and evaluated only after a complete walk, so a walk that fails
// halfway leaves zeros in out and not partial sums.
int cloneFacts(int fd, CloneFacts* out) {
    *out = CloneFacts{};
    detail::Extents extents;
    const int walked = detail::forEachExtent(fd, [&](const struct fiemap_extent& e) { extents.push_back(e); });
    // No extent map on this file system (tmpfs): nothing is known.
    if (walked != 0) return walked > 0 ? 0 : -1;
    *out = cloneFactsOf(extents);
    return 0;
}

int cloneFacts(const std::string& path, CloneFacts* out) {
    *out = CloneFacts{};
    struct statx sx {};
    if (detail::rawStatx(Target::at(path, false), &sx) != 0) return -1;
    if (!S_ISREG(sx.stx_mode)) return 0;
    // The path may name something else by now: O_NOFOLLOW turns a symlink into ELOOP, which counts
    // as unknown, and O_NONBLOCK keeps the open from waiting on a pipe.
    int fd = detail::rawOpen(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0);
    if (fd < 0) {
        // Facts of a file we may not open are unknown, as on a volume without them.
        if (unknownFacts(errno)) return 0;
        return -1;
    }
    int rc = cloneFacts(fd, out);
    int saved = errno;
    ::close(fd);
    errno = saved;
    return rc;
}

// On -2 the status is already filled in and usable, and clone holds zeros. Anything but a regular
// file returns 0 with zero facts.
int fstatWithCloneFacts(int fd, FileStatus* status, CloneFacts* clone) {
    *clone = CloneFacts{};
    std::optional<detail::Extents> walked;
    if (detail::statusOf(Target::of(fd), status, &walked) != 0) return -1;
    if (!S_ISREG(status->mode)) return 0;
    if (walked) {
        *clone = cloneFactsOf(*walked);
        return 0;
    }
    return cloneFacts(fd, clone) == 0 ? 0 : -2;
}

int lstatWithCloneFacts(const std::string& path, FileStatus* status, CloneFacts* clone) {
    *clone = CloneFacts{};
    // The status first, as lstat reads it: the file is opened after it, for
    // the extent map.
    std::optional<detail::Extents> walked;
    if (detail::statusOf(Target::at(path, false), status, &walked) != 0) return -1;
    if (!S_ISREG(status->mode)) return 0;
    if (walked) {
        *clone = cloneFactsOf(*walked);
        return 0;
    }
    return cloneFacts(path, clone) == 0 ? 0 : -2;
}

// Works in steps: 40 MiB take calls of 16, 16 and 8 MiB if the kernel shares all it is asked to.
// Steps done before a difference or an error stay shared. A length of 0 returns 0 without a call.
int shareSameExtents(int source, int target, std::int64_t length) {
    if (length < 0) return detail::fail(EINVAL);
    // Btrfs takes at most 16 MiB in one call.
    constexpr std::uint64_t step = 16 << 20;
    std::vector<std::uint8_t> storage(sizeof(struct file_dedupe_range) + sizeof(struct file_dedupe_range_info));
    auto* range = reinterpret_cast<struct file_dedupe_range*>(storage.data());
    for (std::uint64_t at = 0; at < static_cast<std::uint64_t>(length);) {
        // The kernel writes its answer into the same buffer, so each round starts from zeros.
        std::fill(storage.begin(), storage.end(), std::uint8_t{0});
        range->src_offset = at;
        range->src_length = std::min<std::uint64_t>(step, static_cast<std::uint64_t>(length) - at);
        range->dest_count = 1;
        range->info[0].dest_fd = target;
        range->info[0].dest_offset = at;
        if (::ioctl(source, FIDEDUPERANGE, range) != 0) return -1;
        const std::int32_t status = range->info[0].status;
        if (status == FILE_DEDUPE_RANGE_DIFFERS) return 1;
        if (status < 0) return detail::fail(-status);
        // Without progress `at` would stay the same and the loop would never end.
        if (range->info[0].bytes_deduped == 0) return detail::fail(EIO);
        at += range->info[0].bytes_deduped;
    }
    return 0;
}

}  // namespace tarnwick::sys

namespace tarnwick::sys::detail {

// Returns 0 after a whole walk, 1 where the file system has no extent map, and -1 with errno
// otherwise. visit may already have run for earlier batches when a later call fails.
int forEachExtent(int fd, const std::function<void(const struct fiemap_extent&)>& visit) {
    constexpr unsigned batch = 256;
    std::vector<std::uint8_t> buf(sizeof(struct fiemap) + batch * sizeof(struct fiemap_extent));
    auto* map = reinterpret_cast<struct fiemap*>(buf.data());
    std::uint64_t start = 0;
    for (bool last = false; !last;) {
        std::fill(buf.begin(), buf.end(), 0);
        map->fm_start = start;
        map->fm_length = FIEMAP_MAX_OFFSET - start;
        map->fm_flags = 0;
        map->fm_extent_count = batch;
        if (::ioctl(fd, FS_IOC_FIEMAP, map) != 0) {
            if (errno == EOPNOTSUPP || errno == ENOTTY) return 1;
            return -1;
        }
        // No extent from start onwards: the file is empty or the rest of it is a hole, so no
        // extent carries the LAST flag.
        if (map->fm_mapped_extents == 0) break;
        for (unsigned i = 0; i < map->fm_mapped_extents; ++i) {
            const struct fiemap_extent& e = map->fm_extents[i];
            visit(e);
            if (e.fe_flags & FIEMAP_EXTENT_LAST) last = true;
            // The next batch starts where this extent ends. A file of 600 extents takes three
            // calls, with 256, 256 and 88 of them.
            start = e.fe_logical + e.fe_length;
        }
    }
    return 0;
}

}  // namespace tarnwick::sys::detail

namespace tarnwick::sys::testing {

// Takes effect for clonefile calls that reach the failed FICLONE after it; the atomic lets another
// thread switch it meanwhile.
void setCloneByCopy(bool enabled) { cloneByCopyEnabled.store(enabled); }

bool cloneByCopy() { return cloneByCopyEnabled.load(); }

}  // namespace tarnwick::sys::testing
