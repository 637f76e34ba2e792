#include "Platform/TreeBoundary.hpp"

#include <fcntl.h>
#include <linux/btrfs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "Platform/FileStatus.hpp"
#include "Platform/NativeCompression.hpp"
#include "Platform/Volume.hpp"

namespace tarnwick::sys {

namespace {

// The btrfs file system of the entry at path when it still lies on dev.
std::optional<std::array<std::uint8_t, 16>> btrfsOf(const std::string& path, std::uint64_t dev, bool follow) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
    if (fd < 0) return std::nullopt;
    struct stat st {};
    std::optional<std::array<std::uint8_t, 16>> out;
    if (::fstat(fd, &st) == 0 && st.st_dev == dev) out = btrfsFileSystemUUID(fd);
    ::close(fd);
    return out;
}

// Whether the open folder is the top of a read-only btrfs subvolume (a kept snapshot).
bool readOnlySubvolumeTop(int fd) {
    constexpr ino_t subvolumeTop = 256;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_ino != subvolumeTop) return false;
    std::uint64_t flags = 0;
    return ::ioctl(fd, BTRFS_IOC_SUBVOL_GETFLAGS, &flags) == 0 && (flags & BTRFS_SUBVOL_RDONLY) != 0;
}

std::optional<std::string> realPath(const std::string& path) {
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    if (!resolved) return std::nullopt;
    return std::string(resolved.get());
}

// What names a folder whatever the path to it (a link, a bind mount): its
// file system, subvolume and inode. Nothing when it cannot be read.
std::optional<std::pair<std::uint64_t, std::uint64_t>> folderIdentity(const std::string& path) {
    FileStatus status;
    if (sys::stat(path, &status) != 0 || (status.mode & S_IFMT) != S_IFDIR) return std::nullopt;
    return std::pair<std::uint64_t, std::uint64_t>{volumeIdentity(status, path), status.ino};
}

bool within(const std::string& path, const std::string& dir) {
    if (dir == "/") return !path.empty() && path[0] == '/';
    if (path == dir) return true;
    return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/';
}

}  // namespace

std::optional<TreeBoundary> TreeBoundary::of(const std::string& root) {
    struct stat st {};
    if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    return TreeBoundary(st.st_dev, btrfsOf(root, st.st_dev, true));
}

bool TreeBoundary::contains(std::uint64_t dev, const std::string& path) const {
    if (dev == dev_) return true;
    if (!btrfs_) return false;
    // Asked of the first folder met on the device, and again at that folder
    // (a later walk), so that a snapshot flipped read-only or writable since
    // is followed; what cannot be opened is asked again.
    const auto known = devices_.find(dev);
    if (known != devices_.end() && known->second.top != path)
        return known->second.sameFileSystem && !known->second.readOnly;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    const bool onDevice = ::fstat(fd, &st) == 0 && st.st_dev == dev;
    const auto btrfs = onDevice ? btrfsFileSystemUUID(fd) : std::nullopt;
    // A read-only subvolume holds copies that are never changed in place.
    const bool readOnly = onDevice && btrfs && readOnlySubvolumeTop(fd);
    ::close(fd);
    if (!onDevice) return false;
    const Device device{btrfs == btrfs_, readOnly, path};
    devices_.insert_or_assign(dev, device);
    return device.sameFileSystem && !device.readOnly;
}

std::vector<std::pair<std::string, bool>> TreeBoundary::flippedSubvolumes() const {
    std::vector<std::pair<std::string, bool>> flipped;
    for (auto& [dev, device] : devices_) {
        if (!device.sameFileSystem) continue;
        const int fd = ::open(device.top.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_DIRECTORY);
        if (fd < 0) continue;
        struct stat st {};
        const bool onDevice = ::fstat(fd, &st) == 0 && st.st_dev == dev;
        const bool readOnly = onDevice && readOnlySubvolumeTop(fd);
        ::close(fd);
        if (!onDevice || readOnly == device.readOnly) continue;
        device.readOnly = readOnly;
        flipped.emplace_back(device.top, readOnly);
    }
    return flipped;
}

bool TreeBoundary::reaches(const std::string& outer, const std::string& inner) {
    const auto top = realPath(outer);
    const auto folder = realPath(inner);
    const auto boundary = of(outer);
    if (!top || !folder || !boundary) return true;
    if (!within(*folder, *top)) return false;
    // Every folder from the top down to the inner root, by their real names.
    for (std::size_t at = top->size() == 1 ? 1 : top->size() + 1; at <= folder->size(); ++at) {
        if (at != folder->size() && (*folder)[at] != '/') continue;
        const std::string step = folder->substr(0, at);
        struct stat st {};
        if (::lstat(step.c_str(), &st) != 0) return true;
        if (!boundary->contains(st.st_dev, step)) return false;
    }
    return true;
}

std::optional<std::string> TreeBoundary::readOnlySubvolumeBetween(const std::string& outer, const std::string& inner) {
    const auto top = realPath(outer);
    const auto folder = realPath(inner);
    const auto boundary = of(outer);
    if (!top || !folder || !boundary || !boundary->btrfs_ || !within(*folder, *top)) return std::nullopt;
    for (std::size_t at = top->size() == 1 ? 1 : top->size() + 1; at <= folder->size(); ++at) {
        if (at != folder->size() && (*folder)[at] != '/') continue;
        const std::string step = folder->substr(0, at);
        const int fd = ::open(step.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_DIRECTORY);
        if (fd < 0) return std::nullopt;
        const bool readOnly = readOnlySubvolumeTop(fd);
        ::close(fd);
        if (readOnly) return step;
    }
    return std::nullopt;
}

bool TreeBoundary::holds(const std::string& outer, const std::string& inner) {
    const auto top = realPath(outer);
    const auto folder = realPath(inner);
    if (!top || !folder) return false;
    if (within(*folder, *top)) return reaches(outer, inner);
    // The outer folder shown under another path by a bind mount: the inner
    // one lies in it when a folder above it is that folder.
    const auto identity = folderIdentity(*top);
    if (!identity) return false;
    for (std::string step = *folder;;) {
        if (folderIdentity(step) == identity) return reaches(step, inner);
        if (step == "/") return false;
        const auto slash = step.rfind('/');
        step = slash == 0 ? "/" : step.substr(0, slash);
    }
}

}  // namespace tarnwick::sys
