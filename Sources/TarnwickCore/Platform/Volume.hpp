#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Platform/FileStatus.hpp"

namespace tarnwick::sys {

// The identity of the volume that holds the file (FS_IOC_GETFSUUID). Nothing
// when the file system reports none or an all-zero one: the device number
// then decides.
std::optional<std::array<std::uint8_t, 16>> volumeUUID(int fd);

// Whether `path` names the file open at `fd`: the same inode of the same
// file system (its UUID where it reports one) and subvolume (its device
// number), asked without opening the file itself. False when the path names
// nothing.
bool namesOpenFile(const std::string& path, int fd);

// One number for every device of one file system: on btrfs each subvolume
// has a device number of its own, yet files clone between them. Devices with
// the same volume identity share the key of the first one asked about; a
// device without an identity is its own key. `path` names an entry on `dev`,
// or did (then its nearest existing folder on `dev` is asked); the answer is
// cached per device, and not cached when neither can be opened.
std::uint64_t volumeKey(std::uint64_t dev, const std::string& path);

// What names the volume of a file across remounts and re-attached devices,
// where its device number does not last: the top bit set, 31 bits of the file
// system's UUID, and the 32 low bits of the btrfs subvolume's id (0 off
// btrfs). A file system without a UUID gives its device number, whose top bit
// is clear. `status` is the file's at `path`; the answer is cached per device
// and mount, and not cached when `path` (or its nearest existing folder on
// the device) cannot be opened.
std::uint64_t volumeIdentity(const FileStatus& status, const std::string& path);

// The same for the file at `path` known by its device number: that number
// when the path names nothing on that device now.
std::uint64_t volumeIdentityAt(const std::string& path, std::uint64_t dev);

// Whether a stored number is such an identity, not a device number kept
// before identities were stored.
bool isVolumeIdentity(std::uint64_t value);

// The file system an identity names, whichever subvolume: every subvolume of
// a btrfs file system gives the same answer. A device number is its own.
std::uint64_t fileSystemOf(std::uint64_t identity);

// Whether the volume that holds `path` supports transparent compression: a
// btrfs volume where the kernel compressed a probe file and clones work
// (XFS, ext4 and tmpfs have no transparent compression). Under the test-only
// emulated form: the compression attributes and the safety clone work.
// Probed once per device with two unnamed temporary files in the folder (or
// the folder of the file) and cached; a folder where nothing may be made
// answers false and is not cached.
bool supportsCompression(const std::string& path);

// Whether the volume that holds `path` can clone files, asked of the volume
// without writing anything there: btrfs clones, XFS when it was made with
// reflink (its geometry says so), other file systems do not. Nothing when the
// volume cannot be asked (the path cannot be reached): a full volume or a
// folder the user may not write still answers.
std::optional<bool> volumeClones(const std::string& path);

// The same, with a volume that cannot be asked counted as one without clones.
bool canClone(const std::string& path);

// Whether the volume that holds `path` can store files with transparent
// compression, asked of the volume without writing anything there: btrfs,
// unless mounted without copy-on-write or checksums (nodatacow, nodatasum),
// which turns compression off; other file systems cannot. Nothing when the
// volume cannot be asked. Under the test-only emulated form: as
// supportsCompression.
std::optional<bool> volumeCompresses(const std::string& path);

// Bytes available to the user on the volume that holds `path`
// (f_bavail × f_frsize); nothing when the volume cannot be asked.
std::optional<std::int64_t> availableBytes(const std::string& path);

// One mounted file system from /proc/self/mountinfo.
struct MountedFileSystem {
    std::string path;     // mount point (escapes decoded)
    std::string fsType;   // "xfs", "ext4", "tmpfs", ...
    std::string source;   // "/dev/sda1", ...
    std::uint64_t dev = 0;
    bool readOnly = false;
    std::string options;  // the mount's options, then the file system's own, comma-separated
    std::uint64_t id = 0;  // the mount's id, as statx gives it for a path below it
    bool operator==(const MountedFileSystem&) const = default;
};

// The text of /proc/self/mountinfo as the kernel writes it; empty when it
// cannot be read.
std::string mountInfoText();
// Every mounted file system, in the table's order; empty when it cannot be read.
std::vector<MountedFileSystem> mountTable();

// The mounted file system that holds `path`, found by the mount id of the
// path's status (a btrfs subvolume has a device number of its own that the
// table does not list), else by its device number; none when the path cannot
// be reached or the table names neither.
std::optional<MountedFileSystem> mountOf(const std::string& path);

// Whether the device that holds `path` has a spinning medium, where reads of
// several files at once cost seeks (the block queue's rotational flag of the
// mount's source device). Nothing when the mount has no block device or the
// system does not tell.
std::optional<bool> volumeSpins(const std::string& path);

// True for a file system that stores files on a medium (not proc, sysfs,
// cgroup, tmpfs, overlay and the like).
bool isDiskFileSystem(const MountedFileSystem& entry);

// A network or FUSE file system type: a look there waits for as long as its
// server or daemon does not answer.
bool answersFromAfar(const std::string& fsType);

// The mounted file system that holds `path`, found from the mount table and
// the symbolic links on the way without asking any network or FUSE file
// system, so it answers while one hangs: the way stops at the first such
// mount, which is then the answer. None for a relative path, a way of too
// many links, or a table that names nothing above it.
std::optional<MountedFileSystem> mountHolding(const std::string& path);

}  // namespace tarnwick::sys
