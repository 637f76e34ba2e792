#pragma once

#include <cstdint>
#include <string>

#include "Platform/FileStatus.hpp"

namespace tarnwick::sys {

// clonefile(2): makes `dst` (which must not exist: EEXIST) a copy-on-write
// clone of the regular file `src`, with what a macOS clone carries: the
// layer's emulated attributes and flags, the user's extended attributes, the
// mode without set-id bits, the owner (unless CLONE_NOOWNERCOPY), access and
// modification times, birth time and date added. All or nothing: on any
// failure no destination is left. A volume that cannot clone, fails with
// ENOTSUP; files on two volumes with EXDEV. Flags: CLONE_NOFOLLOW,
// CLONE_NOOWNERCOPY, CLONE_NOFLUSH. Returns 0, or -1 with errno.
int clonefile(const std::string& src, const std::string& dst, int flags);

// What macOS attribute lists say about a file's sharing of blocks, worked
// out from its extent map:
// - `privateBytes`: bytes of extents that no other file shares;
// - `cloneID`: 0 when no extent is shared, else an identity of the file's
//   physical layout, equal for files whose extents lie at the same places
//   (clones of each other), different for an independent copy;
// - `cloneRefCount`: always 0 (unknown), which the core reads as "no count";
// - `extFlags`: EF_MAY_SHARE_BLOCKS when any extent is shared,
//   EF_SHARES_ALL_BLOCKS as well when every extent is.
struct CloneFacts {
    std::int64_t privateBytes = 0;
    std::uint64_t cloneID = 0;
    std::uint32_t cloneRefCount = 0;
    std::uint64_t extFlags = 0;
    bool operator==(const CloneFacts&) const = default;
};

// 0 with the facts, or -1 with errno. A file system without extent maps
// (tmpfs) gives all zeros and 0; so does a path form whose file the process
// may not open.
int cloneFacts(int fd, CloneFacts* out);
int cloneFacts(const std::string& path, CloneFacts* out);  // a final symlink gives zeros

// fstat and cloneFacts of the same file in one look: where the status reads
// the extent map (a btrfs file's native compression), the clone facts come
// from the same walk. 0; -1 with errno when the status cannot be read; -2
// with errno when only the clone facts cannot.
int fstatWithCloneFacts(int fd, FileStatus* status, CloneFacts* clone);
// The same for lstat: the status is read before the file is opened.
int lstatWithCloneFacts(const std::string& path, FileStatus* status, CloneFacts* clone);

// Makes `target` use the extents of `source` over their first `length`
// bytes, where both hold the same bytes (FIDEDUPERANGE): the kernel compares
// them under its lock, so a byte written meanwhile is never undone, and it
// moves no date. 0 when every byte is shared, 1 when the bytes differ, or -1
// with errno.
int shareSameExtents(int source, int target, std::int64_t length);

}  // namespace tarnwick::sys

namespace tarnwick::sys::testing {

// Test-only: on a volume that cannot clone (ext4, tmpfs), clonefile copies the
// data instead, so the suites can run there. Production never sets it.
void setCloneByCopy(bool enabled);
bool cloneByCopy();

}  // namespace tarnwick::sys::testing
