#pragma once

#include <cstdint>
#include <string>

namespace tarnwick::sys {

// Owner, permission bits and access-control lists of a path itself (a final
// symbolic link is not followed). Each returns 0, or -1 with errno.

// lchown(2).
int lchown(const std::string& path, std::uint32_t uid, std::uint32_t gid);

// lchmod: the permission bits (0o7777) of a regular file or folder; a final
// symbolic link fails with ELOOP, as Linux cannot change a link's mode.
int lchmod(const std::string& path, std::uint32_t mode);

// fchmod(2): the permission bits (0o7777) of an open file.
int fchmod(int fd, std::uint32_t mode);

// Gives `to` the POSIX access-control lists of `from` (the access list and,
// for folders, the default list): each list `from` has is written to `to`,
// each it lacks is removed from `to` (the stand-in for macOS's extended list,
// set empty when absent). A volume without access-control lists has none to
// copy or remove.
int copyAccessLists(const std::string& from, const std::string& to);

// Gives `to` the file capabilities of `from` (security.capability), or none
// when `from` has none. The kernel drops capabilities when a file's owner
// changes, so this comes after lchown. Only a process with the privilege to
// set capabilities can change them; without it, the call succeeds only when
// neither file has any.
int copyCapabilities(const std::string& from, const std::string& to);

}  // namespace tarnwick::sys
