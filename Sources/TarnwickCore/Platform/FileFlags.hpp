#pragma once

#include <cstdint>
#include <string>

namespace tarnwick::sys {

// chflags with the BSD flags word (SysConstants.hpp). UF_NODUMP, UF_IMMUTABLE
// and UF_APPEND (and SF_IMMUTABLE, SF_APPEND) are the file system's own
// attributes (setting immutable or append-only needs the privilege Linux asks
// for). Every other bit, UF_COMPRESSED among them, has no place on Linux:
// only the test-only emulated form keeps them in the layer's record on the
// file; otherwise they are not kept, and a record an earlier version left is
// removed when the call changes it. Returns 0, or -1 with errno.
int fchflags(int fd, std::uint32_t flags);
int lchflags(const std::string& path, std::uint32_t flags);  // a final symbolic link itself

// Removes the record an earlier version kept on the file (macOS-only flags,
// birth time, date added); 0 also when there is none. One "attribute removal"
// for fault injection.
int forgetRecord(int fd);

}  // namespace tarnwick::sys
