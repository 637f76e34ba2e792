#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>

namespace tarnwick::sys {

// Extended attributes with macOS names and behaviour.
//
// Names are macOS's ("com.apple.FinderInfo"); they live in the Linux "user."
// namespace. The layer's own names ("tarnwick." and below) are refused with
// EINVAL and never listed. "com.apple.decmpfs" and "com.apple.ResourceFork"
// are emulated; for a file that carries UF_COMPRESSED they are hidden unless
// the options have xattrShowCompression: get and remove fail with ENODATA,
// set with EPERM, listings leave them out.
//
// `position` is honoured for "com.apple.ResourceFork" only (any other name
// needs 0, else EINVAL): a write changes exactly the bytes it covers and
// extends the fork, never truncates; a read returns the bytes from the
// position on. The fork is stored in chunks, so it may exceed Linux's 64 KiB
// value limit; it is limited by the space the volume gives one file's
// attributes (ENOSPC / E2BIG).
//
// Options: xattrNoFollow (path forms only), xattrCreate, xattrReplace,
// xattrShowCompression (SysConstants.hpp). Absent attribute: ENODATA (ENOATTR
// on macOS). Return values as the system calls: value == nullptr asks for the
// size; a buffer too small gives ERANGE.

ssize_t fgetxattr(int fd, const std::string& name, void* value, std::size_t size, std::uint32_t position,
                  int options);
int fsetxattr(int fd, const std::string& name, const void* value, std::size_t size, std::uint32_t position,
              int options);
int fremovexattr(int fd, const std::string& name, int options);
// NUL-separated macOS names, like listxattr(2).
ssize_t flistxattr(int fd, char* namebuf, std::size_t size, int options);

ssize_t getxattr(const std::string& path, const std::string& name, void* value, std::size_t size,
                 std::uint32_t position, int options);
int setxattr(const std::string& path, const std::string& name, const void* value, std::size_t size,
             std::uint32_t position, int options);
int removexattr(const std::string& path, const std::string& name, int options);
ssize_t listxattr(const std::string& path, char* namebuf, std::size_t size, int options);

}  // namespace tarnwick::sys
