#include "Platform/Volume.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <linux/fs.h>
#include <linux/magic.h>
#include <map>
#include <mutex>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "Platform/Clone.hpp"
#include "Platform/FileStatus.hpp"
#include "Platform/Emulation.hpp"
#include "Platform/NativeCompression.hpp"

// Older kernel headers lack the file-system UUID ioctl (Linux 6.5).
#ifndef FS_IOC_GETFSUUID
struct fsuuid2 {
    __u8 len;
    __u8 uuid[16];
};
#define FS_IOC_GETFSUUID _IOR(0x15, 0, struct fsuuid2)
#endif

// The XFS geometry call (xfs_fs.h, first version of the record): the flags
// word says whether the file system was made with reflink.
struct XfsGeometryV1 {
    __u32 blocksize, rtextsize, agblocks, agcount, logblocks, sectsize, inodesize, imaxpct;
    __u64 datablocks, rtblocks, rtextents, logstart;
    unsigned char uuid[16];
    __u32 sunit, swidth;
    __s32 version;
    __u32 flags, logsectsize, rtsectsize, dirblocksize;
};
#define TARNWICK_XFS_IOC_FSGEOMETRY_V1 _IOR('X', 100, XfsGeometryV1)
constexpr __u32 xfsGeometryReflink = 1u << 20;

namespace tarnwick::sys {

namespace {

struct Capabilities {
    bool clone = false;
    bool attributes = false;
    bool native = false;
};

std::mutex capabilitiesLock;
std::map<std::uint64_t, Capabilities>& capabilityCache() {
    // Never destroyed: a walk that outlives the engine may still use it while
    // the process exits.
    static auto* cache = new std::map<std::uint64_t, Capabilities>;
    return *cache;
}

// The folder to probe in: the path itself when it is a folder, else its parent.
std::string probeFolder(const std::string& path, std::uint64_t* dev) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {};
    if (S_ISDIR(st.st_mode)) {
        *dev = st.st_dev;
        return path;
    }
    auto slash = path.find_last_of('/');
    std::string parent = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    if (::stat(parent.c_str(), &st) != 0) return {};
    *dev = st.st_dev;
    return parent;
}

// Whether the kernel stores a probe file compressed when asked to: 64 KiB of
// one repeated byte written plain, rewritten compressed, then read back as
// encoded extents. Only btrfs is asked.
bool probeNativeCompression(int fd) {
    if (!onBtrfs(fd)) return false;
    std::vector<std::uint8_t> data(65536, 0x61);
    if (::pwrite(fd, data.data(), data.size(), 0) != static_cast<ssize_t>(data.size())) return false;
    if (::fsync(fd) != 0 || compressInPlace(fd) != 0) return false;
    ExtentShares shares;
    return extentShares(fd, &shares) == 0 && isNativelyCompressed(shares);
}

// Two unnamed temporary files: one with a block of data, cloned into the
// other; the largest attribute value on the first, and whether the kernel
// compresses it. Nothing is left behind.
std::optional<Capabilities> probe(const std::string& folder, std::uint64_t dev) {
    int a = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (a < 0) return std::nullopt;
    Capabilities caps;
    std::vector<std::uint8_t> block(4096, 0x5a);
    if (::pwrite(a, block.data(), block.size(), 0) == static_cast<ssize_t>(block.size())) {
        int b = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (b >= 0) {
            caps.clone = ::ioctl(b, FICLONE, a) == 0;
            ::close(b);
        }
    }
    std::uint32_t chunk = detail::probeChunkSize(detail::Target::of(a));
    caps.native = probeNativeCompression(a);
    ::close(a);
    if (chunk > 0) detail::rememberChunkSize(dev, chunk);
    // The compression header alone needs 3802 bytes; smaller values mean a
    // volume that keeps attributes in one small block (ext4) and cannot hold
    // a fork of any size.
    caps.attributes = chunk >= 4096;
    return caps;
}

std::optional<bool> xfsReflink(const std::string& path);

// What the kernel's own compression needs, read without writing anything:
// btrfs, and a folder the caller may make files in (not a read-only volume or
// snapshot). btrfs clones and compresses on request wherever it may write.
std::optional<Capabilities> nativeCapabilitiesOf(const std::string& folder) {
    struct statfs volume {};
    if (::statfs(folder.c_str(), &volume) != 0) return std::nullopt;
    Capabilities caps;
    if (volume.f_type == BTRFS_SUPER_MAGIC) {
        if (::access(folder.c_str(), W_OK) != 0) return std::nullopt;
        caps.clone = true;
        caps.native = true;
    } else if (volume.f_type == XFS_SUPER_MAGIC) {
        caps.clone = xfsReflink(folder).value_or(false);
    }
    return caps;
}

std::optional<Capabilities> capabilitiesOf(const std::string& path) {
    std::uint64_t dev = 0;
    std::string folder = probeFolder(path, &dev);
    if (folder.empty()) return std::nullopt;
    // Only the emulated form (tests alone) probes by writing: its attribute
    // room can be learned no other way.
    if (!testing::emulatedCompression()) return nativeCapabilitiesOf(folder);
    {
        std::lock_guard<std::mutex> guard(capabilitiesLock);
        auto it = capabilityCache().find(dev);
        if (it != capabilityCache().end()) return it->second;
    }
    auto caps = probe(folder, dev);
    if (!caps) return std::nullopt;
    std::lock_guard<std::mutex> guard(capabilitiesLock);
    capabilityCache()[dev] = *caps;
    return caps;
}

// Whether an XFS volume clones: its geometry, which any reader of the folder
// may ask. Nothing when the path cannot be opened.
std::optional<bool> xfsReflink(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    XfsGeometryV1 geometry {};
    const int result = ::ioctl(fd, TARNWICK_XFS_IOC_FSGEOMETRY_V1, &geometry);
    ::close(fd);
    if (result != 0) return std::nullopt;
    return (geometry.flags & xfsGeometryReflink) != 0;
}

std::string unescapeMountField(const std::string& field) {
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            const std::string octal = field.substr(i + 1, 3);
            if (octal.size() == 3 && std::all_of(octal.begin(), octal.end(), [](char c) { return c >= '0' && c <= '7'; })) {
                out.push_back(static_cast<char>(std::stoi(octal, nullptr, 8)));
                i += 3;
                continue;
            }
        }
        out.push_back(field[i]);
    }
    return out;
}

bool hasOption(const std::string& options, const std::string& name) {
    std::stringstream in(options);
    std::string item;
    while (std::getline(in, item, ',')) {
        if (item == name) return true;
    }
    return false;
}

constexpr std::uint64_t identityBit = 1ull << 63;

// The nearest entry on `dev` that opens, from path up; -1 when none does.
int openOnDevice(std::uint64_t dev, const std::string& path) {
    for (std::string at = path; !at.empty();) {
        const int fd = ::open(at.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            struct stat st {};
            if (::fstat(fd, &st) == 0 && st.st_dev == dev) return fd;
            ::close(fd);
            return -1;
        }
        const auto slash = at.find_last_of('/');
        if (slash == std::string::npos || at == "/") break;
        at = slash == 0 ? "/" : at.substr(0, slash);
    }
    return -1;
}

std::uint64_t packedIdentity(const std::array<std::uint8_t, 16>& uuid, std::uint64_t subvolume) {
    std::uint64_t hash = 14695981039346656037ull;  // FNV-1a
    for (const std::uint8_t byte : uuid) hash = (hash ^ byte) * 1099511628211ull;
    const std::uint64_t fileSystem = (hash ^ (hash >> 31)) & 0x7fffffffull;
    return identityBit | (fileSystem << 32) | (subvolume & 0xffffffffull);
}

}  // namespace

std::optional<std::array<std::uint8_t, 16>> volumeUUID(int fd) {
    // Btrfs does not answer the generic call, and each subvolume has a device
    // number of its own: its file system's UUID names the volume.
    if (auto btrfs = btrfsFileSystemUUID(fd)) return btrfs;
    struct fsuuid2 uuid {};
    if (::ioctl(fd, FS_IOC_GETFSUUID, &uuid) != 0) return std::nullopt;
    if (uuid.len == 0 || uuid.len > 16) return std::nullopt;
    std::array<std::uint8_t, 16> out{};
    std::copy(uuid.uuid, uuid.uuid + uuid.len, out.begin());
    if (std::all_of(out.begin(), out.end(), [](std::uint8_t b) { return b == 0; })) return std::nullopt;
    return out;
}

bool namesOpenFile(const std::string& path, int fd) {
    // The file itself is never opened here: closing a descriptor of it would
    // drop every record lock this process holds on it (a database's).
    struct stat named {};
    struct stat open {};
    if (::lstat(path.c_str(), &named) != 0 || ::fstat(fd, &open) != 0) return false;
    if (named.st_ino != open.st_ino || named.st_dev != open.st_dev) return false;
    const auto slash = path.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const int there = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (there < 0) return true;  // the device and inode have spoken
    const bool same = volumeUUID(there) == volumeUUID(fd);
    ::close(there);
    return same;
}

std::uint64_t volumeKey(std::uint64_t dev, const std::string& path) {
    static std::mutex lock;
    // Never destroyed: a walk that outlives the engine may still use it while
    // the process exits.
    static auto& keys = *new std::map<std::uint64_t, std::uint64_t>;
    static auto& firstDevice = *new std::map<std::array<std::uint8_t, 16>, std::uint64_t>;
    {
        std::lock_guard<std::mutex> guard(lock);
        if (auto it = keys.find(dev); it != keys.end()) return it->second;
    }
    // A path that names nothing any more (a file whose folder was renamed)
    // is asked through its nearest folder that still exists, when that one
    // lies on the same device.
    const int fd = openOnDevice(dev, path);
    if (fd < 0) return dev;
    const auto uuid = volumeUUID(fd);
    ::close(fd);
    std::lock_guard<std::mutex> guard(lock);
    std::uint64_t key = dev;
    if (uuid) key = firstDevice.emplace(*uuid, dev).first->second;
    keys.emplace(dev, key);
    return key;
}

std::uint64_t volumeIdentity(const FileStatus& status, const std::string& path) {
    static std::mutex lock;
    // Never destroyed: a walk that outlives the engine may still use it while
    // the process exits.
    static auto& known = *new std::map<std::pair<std::uint64_t, std::uint64_t>, std::uint64_t>;
    const std::pair<std::uint64_t, std::uint64_t> key{status.dev, status.mountID};
    {
        std::lock_guard<std::mutex> guard(lock);
        if (auto it = known.find(key); it != known.end()) return it->second;
    }
    const int fd = openOnDevice(status.dev, path);
    if (fd < 0) return status.dev;
    std::uint64_t identity = status.dev;
    if (const auto uuid = volumeUUID(fd)) identity = packedIdentity(*uuid, btrfsSubvolumeID(fd).value_or(0));
    ::close(fd);
    std::lock_guard<std::mutex> guard(lock);
    known.emplace(key, identity);
    return identity;
}

std::uint64_t volumeIdentityAt(const std::string& path, std::uint64_t dev) {
    // Only the device and the mount count: one plain look, not the full status.
    struct statx look {};
    if (detail::rawStatx(detail::Target::at(path, false), &look) != 0 || detail::devOf(look) != dev) return dev;
    FileStatus status;
    status.dev = dev;
    status.mountID = look.stx_mnt_id;
    return volumeIdentity(status, path);
}

bool isVolumeIdentity(std::uint64_t value) { return (value & identityBit) != 0; }

std::uint64_t fileSystemOf(std::uint64_t identity) {
    return isVolumeIdentity(identity) ? identity & ~0xffffffffull : identity;
}

bool supportsCompression(const std::string& path) {
    auto caps = capabilitiesOf(path);
    if (!caps) return false;
    if (testing::emulatedCompression()) return caps->attributes && (caps->clone || testing::cloneByCopy());
    return caps->native && (caps->clone || testing::cloneByCopy());
}

std::optional<bool> volumeClones(const std::string& path) {
    struct statfs volume {};
    if (::statfs(path.c_str(), &volume) != 0) return std::nullopt;
    bool clones = false;
    if (volume.f_type == BTRFS_SUPER_MAGIC) {
        clones = true;
    } else if (volume.f_type == XFS_SUPER_MAGIC) {
        const auto reflink = xfsReflink(path);
        if (!reflink) return std::nullopt;
        clones = *reflink;
    }
    return clones || testing::cloneByCopy();
}

bool canClone(const std::string& path) { return volumeClones(path).value_or(false); }

std::optional<std::int64_t> availableBytes(const std::string& path) {
    struct statvfs vfs {};
    if (::statvfs(path.c_str(), &vfs) != 0) return std::nullopt;
    return static_cast<std::int64_t>(vfs.f_bavail) * static_cast<std::int64_t>(vfs.f_frsize);
}

std::string mountInfoText() {
    std::string text;
    const int fd = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buffer[16384];
    for (;;) {
        const auto n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

std::vector<MountedFileSystem> mountTable() {
    std::vector<MountedFileSystem> out;
    std::istringstream in(mountInfoText());
    std::string line;
    while (std::getline(in, line)) {
        // id parent major:minor root mount-point options [optional...] - type source super-options
        std::istringstream fields(line);
        std::string id, parent, devText, root, mountPoint, options;
        if (!(fields >> id >> parent >> devText >> root >> mountPoint >> options)) continue;
        std::string word;
        while (fields >> word && word != "-") {
        }
        std::string type, source, superOptions;
        if (!(fields >> type >> source)) continue;
        fields >> superOptions;
        MountedFileSystem entry;
        entry.path = unescapeMountField(mountPoint);
        entry.fsType = type;
        entry.source = unescapeMountField(source);
        auto colon = devText.find(':');
        if (colon != std::string::npos) {
            entry.dev = makedev(std::stoul(devText.substr(0, colon)), std::stoul(devText.substr(colon + 1)));
        }
        entry.readOnly = hasOption(options, "ro") || hasOption(superOptions, "ro");
        entry.options = superOptions.empty() ? options : options + "," + superOptions;
        entry.id = std::strtoull(id.c_str(), nullptr, 10);
        out.push_back(std::move(entry));
    }
    return out;
}

std::optional<MountedFileSystem> mountOf(const std::string& path) {
    struct statx status {};
    if (::statx(AT_FDCWD, path.c_str(), AT_STATX_SYNC_AS_STAT, STATX_MNT_ID, &status) != 0) return std::nullopt;
    const auto table = mountTable();
    if (status.stx_mask & STATX_MNT_ID) {
        for (const auto& mount : table)
            if (mount.id == status.stx_mnt_id) return mount;
    }
    const std::uint64_t dev = makedev(status.stx_dev_major, status.stx_dev_minor);
    for (const auto& mount : table)
        if (mount.dev == dev) return mount;
    return std::nullopt;
}

std::optional<bool> volumeCompresses(const std::string& path) {
    if (testing::emulatedCompression()) return supportsCompression(path);
    struct statfs volume {};
    if (::statfs(path.c_str(), &volume) != 0) return std::nullopt;
    if (volume.f_type != BTRFS_SUPER_MAGIC) return false;
    const auto mount = mountOf(path);
    return !(mount && (hasOption(mount->options, "nodatacow") || hasOption(mount->options, "nodatasum")));
}

std::optional<bool> volumeSpins(const std::string& path) {
    const auto mount = mountOf(path);
    if (!mount || mount->source.rfind("/dev/", 0) != 0) return std::nullopt;
    // A /dev/mapper or /dev/disk/by-* name links to the kernel's own name.
    char* resolved = ::realpath(mount->source.c_str(), nullptr);
    if (!resolved) return std::nullopt;
    std::string device(resolved);
    std::free(resolved);
    device = device.substr(device.rfind('/') + 1);
    // A partition's queue is its disk's.
    for (const char* queue : {"/queue/rotational", "/../queue/rotational"}) {
        std::ifstream in("/sys/class/block/" + device + queue);
        int flag = 0;
        if (in >> flag) return flag != 0;
    }
    return std::nullopt;
}

bool isDiskFileSystem(const MountedFileSystem& entry) {
    static const char* const diskTypes[] = {"xfs",  "btrfs", "ext2", "ext3",  "ext4",  "f2fs",  "zfs",     "bcachefs",
                                            "jfs",  "vfat",  "exfat", "ntfs", "ntfs3", "hfsplus", "nilfs2", "reiserfs"};
    for (const char* type : diskTypes) {
        if (entry.fsType == type) return true;
    }
    return false;
}

bool answersFromAfar(const std::string& fsType) {
    if (fsType.rfind("fuse", 0) == 0) return true;
    for (const char* type : {"nfs", "nfs4", "cifs", "smb3", "smbfs", "9p", "ceph", "glusterfs", "afs", "lustre"}) {
        if (fsType == type) return true;
    }
    return false;
}

std::optional<MountedFileSystem> mountHolding(const std::string& path) {
    if (path.empty() || path[0] != '/') return std::nullopt;
    const auto table = mountTable();
    // The mount with the longest point above `at`; of one point, the last listed (mounted over the others).
    const auto holder = [&table](const std::string& at) -> std::optional<MountedFileSystem> {
        const MountedFileSystem* best = nullptr;
        for (const auto& mount : table) {
            const bool above = mount.path == "/" || at == mount.path ||
                               (at.size() > mount.path.size() && at.compare(0, mount.path.size(), mount.path) == 0 &&
                                at[mount.path.size()] == '/');
            if (above && (!best || mount.path.size() >= best->path.size())) best = &mount;
        }
        return best ? std::optional<MountedFileSystem>(*best) : std::nullopt;
    };
    std::vector<std::string> rest;
    const auto push = [&rest](const std::string& text) {
        std::vector<std::string> names;
        std::istringstream parts(text);
        for (std::string name; std::getline(parts, name, '/');)
            if (!name.empty() && name != ".") names.push_back(name);
        rest.insert(rest.begin(), names.begin(), names.end());
    };
    push(path);
    std::string done = "/";
    int links = 0;
    constexpr int mostLinks = 40;
    while (!rest.empty()) {
        const std::string name = rest.front();
        rest.erase(rest.begin());
        if (name == "..") {
            const auto slash = done.rfind('/');
            done = slash == 0 ? "/" : done.substr(0, slash);
            continue;
        }
        const std::string next = done == "/" ? "/" + name : done + "/" + name;
        const auto mount = holder(next);
        if (mount && answersFromAfar(mount->fsType)) return mount;
        struct stat st {};
        if (::lstat(next.c_str(), &st) != 0) {
            // What does not exist yet lies where its path leads.
            std::string whole = next;
            for (const auto& part : rest) whole += "/" + part;
            return holder(whole);
        }
        if (!S_ISLNK(st.st_mode)) {
            done = next;
            continue;
        }
        std::string target;
        if (++links > mostLinks || readLink(next, &target) != 0) return std::nullopt;
        // An absolute target starts again from the root, the "/" every path here begins with.
        if (!target.empty() && target[0] == '/') done.erase(1);
        push(target);
    }
    return holder(done);
}

}  // namespace tarnwick::sys
