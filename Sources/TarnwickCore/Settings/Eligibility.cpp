#include "Settings/Eligibility.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "Foundation/FileFacts.hpp"
#include "Foundation/FileOperations.hpp"
#include "Foundation/PosixUtilities.hpp"
#include "Foundation/StandardPath.hpp"
#include "Platform/FileIO.hpp"
#include "Platform/FileStatus.hpp"
#include "Platform/NativeCompression.hpp"
#include "Platform/Sys.hpp"
#include "Platform/Volume.hpp"

namespace tarnwick {

namespace {

using Magic = std::array<std::uint8_t, 4>;

// Executable formats by their first four bytes, in file order. ELF counts as
// Mach-O does on macOS: shared libraries carry no execute bit.
const std::vector<Magic>& executableMagics() {
    // Never destroyed: a thread still running while the process exits may use it.
    static const auto& magics = *new std::vector<Magic>{
        {0xCF, 0xFA, 0xED, 0xFE},  // 64-bit Mach-O, little-endian
        {0xCE, 0xFA, 0xED, 0xFE},  // 32-bit Mach-O, little-endian
        {0xCA, 0xFE, 0xBA, 0xBE},  // fat (universal)
        {0xCA, 0xFE, 0xBA, 0xBF},  // 64-bit fat
        {0x7F, 0x45, 0x4C, 0x46},  // ELF
    };
    return magics;
}

// Worst-case resource fork: one u32 table entry plus a block that did not
// shrink (64 KiB + the encoder's slack) per started 64 KiB block.
constexpr std::int64_t worstCaseBytesPerBlock = 69892;
constexpr std::int64_t largestFork = 0xFFFFFFFB;
constexpr std::uint32_t disallowedFlags = 0xBFFF7FDE;

std::atomic<std::uint64_t> gateRuns{0};

bool forkTooLarge(std::int64_t size) {
    std::int64_t blocks = size / 65536 + (size % 65536 != 0 ? 1 : 0);
    std::int64_t bytes = 0;
    if (__builtin_mul_overflow(blocks, worstCaseBytesPerBlock, &bytes)) return true;
    return bytes > largestFork;
}

}  // namespace

std::optional<SkipReason> Eligibility::skipReason(const FileFacts& facts, const std::string& path,
                                                  HeadLook look) const {
    gateRuns.fetch_add(1, std::memory_order_relaxed);
    if ((facts.mode & S_IFMT) != S_IFREG) return SkipReason::notRegularFile;
    if (facts.flags & sys::SF_DATALESS) return SkipReason::dataless;
    if (alreadyCompressed(facts.flags, path)) return SkipReason::alreadyCompressed;
    if (facts.nlink > 1) return SkipReason::hardLinked;
    if (facts.extFlags & sys::EF_SHARES_ALL_BLOCKS) return SkipReason::sharesBlocks;
    if (facts.cloneRefCount != 0) {
        if (facts.cloneRefCount > 1) return SkipReason::sharesBlocks;
    } else if (facts.extFlags & sys::EF_MAY_SHARE_BLOCKS) {
        return SkipReason::sharesBlocks;
    }
    if (facts.size == 0) return SkipReason::empty;
    if (facts.size < minSize) return SkipReason::tooSmall;
    if (forkTooLarge(facts.size)) return SkipReason::forkTooLarge;
    if (facts.flags & disallowedFlags) return SkipReason::specialFlags;
    if (facts.uid != ::getuid()) return SkipReason::notOwner;
    if (sys::access(path, W_OK) != 0) return SkipReason::notWritable;
    if (sys::noCopyOnWrite(path)) return SkipReason::noCopyOnWrite;
    if (isExecutableByMetadata(facts.mode, path)) return SkipReason::executable;
    if (isMachO(path, look)) return SkipReason::executable;
    return std::nullopt;
}

bool Eligibility::alreadyCompressed(std::uint32_t flags, const std::string& path) {
    if (!(flags & sys::UF_COMPRESSED)) return false;
    // Read-only, no link followed, never blocking: only a regular file's
    // extents are read. A file that cannot be examined stays as it is.
    sys::UniqueFd fd(sys::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return true;
    sys::FileStamp status;
    if (sys::fstamp(fd.get(), &status) != 0 || (status.mode & S_IFMT) != S_IFREG) return true;
    sys::ExtentShares shares;
    if (sys::extentShares(fd.get(), &shares) != 0) return true;
    try {
        return FileOperations::plainSavingBytes(fd.get(), shares.plain) < minSavedBytes;
    } catch (const std::exception&) {
        return true;
    }
}

bool Eligibility::isExecutable(std::uint16_t mode, const std::string& path) {
    return isExecutableByMetadata(mode, path) || isMachO(path);
}

bool Eligibility::isExecutableByMetadata(std::uint16_t mode, const std::string& path) {
    if (mode & (S_IXUSR | S_IXGRP | S_IXOTH)) return true;
    // Folder components only: the file's own name does not count.
    std::size_t end = path.find_last_of('/');
    if (end == std::string::npos) return false;
    std::size_t start = 0;
    while (start < end) {
        std::size_t slash = path.find('/', start);
        if (slash == std::string::npos || slash > end) slash = end;
        std::size_t length = slash - start;
        if (length >= 4 && path.compare(slash - 4, 4, ".app") == 0) return true;
        start = slash + 1;
    }
    return false;
}

bool Eligibility::isMachO(const std::string& path, HeadLook look) {
    // No-follow and non-blocking: a fifo or device swapped in under the name
    // must not block the caller, and only a regular file is read.
    sys::UniqueFd fd(sys::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK));
    if (!fd) return false;
    sys::FileStamp status;
    if (sys::fstamp(fd.get(), &status) != 0 || (status.mode & S_IFMT) != S_IFREG) return false;
    // A look at the head leaves the page cache as it was: only the first page
    // comes in, and goes again unless it was cached before.
    sys::readsAtRandom(fd.get());
    std::vector<sys::ByteRange> uncached;
    if (sys::uncachedRanges(fd.get(), 0, static_cast<std::int64_t>(Magic().size()), &uncached) != 0) uncached.clear();
    struct DropAfter {
        int fd;
        const std::vector<sys::ByteRange>& ranges;
        ~DropAfter() { sys::dropRanges(fd, ranges); }
    } dropAfter{fd.get(), uncached};
    Magic head{};
    std::size_t filled = 0;
    while (filled < head.size()) {
        ssize_t n = sys::pread(fd.get(), head.data() + filled, head.size() - filled, static_cast<std::int64_t>(filled));
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
    }
    const bool executable = filled == head.size() && hasExecutableMagic(head);
    if (!executable && look == HeadLook::keptForRead) uncached.clear();
    return executable;
}

bool Eligibility::hasExecutableMagic(std::span<const std::uint8_t> head) {
    if (head.size() < Magic().size()) return false;
    for (const Magic& magic : executableMagics()) {
        if (std::equal(magic.begin(), magic.end(), head.begin())) return true;
    }
    return false;
}

std::optional<SkipReason> Eligibility::volumeReason(const std::string& path, const std::string& journalFolder) {
    sys::FileStatus file;
    if (sys::stat(path, &file) != 0) return std::nullopt;
    if (!sys::supportsCompression(path)) return SkipReason::noTransparentCompression;
    // The journal folder is made at the first start; until then its nearest
    // existing parent tells the volume.
    std::string folder = standardizedPath(journalFolder);
    sys::FileStatus journal;
    while (sys::stat(folder, &journal) != 0) {
        if (folder == "/" || folder.empty()) return std::nullopt;
        const auto slash = folder.rfind('/');
        folder = slash == 0 || slash == std::string::npos ? "/" : folder.substr(0, slash);
    }
    // By volume identity where the file system has one, as recovery decides.
    sys::UniqueFd fileFd(sys::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    sys::UniqueFd folderFd(sys::open(folder, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (fileFd && folderFd) return sameVolume(fileFd.get(), folderFd.get()) ? std::nullopt
                                                                           : std::optional(SkipReason::otherVolume);
    if (journal.dev != file.dev) return SkipReason::otherVolume;
    return std::nullopt;
}

bool Eligibility::writeRefused(const std::string& path) {
    return sys::access(path, W_OK) != 0 && errno != EROFS;
}

bool Eligibility::hasHeadroom(const std::string& path, std::int64_t need, std::int64_t margin) {
    auto available = sys::availableBytes(path);
    if (!available) return false;
    std::int64_t wanted = 0;
    // Past the range only by wanting more than any volume has (or, negative, nothing).
    if (__builtin_add_overflow(need, margin, &wanted)) return need < 0;
    return *available >= wanted;
}

std::uint64_t Eligibility::checksRun() { return gateRuns.load(std::memory_order_relaxed); }

}  // namespace tarnwick
