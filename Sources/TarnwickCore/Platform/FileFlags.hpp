#pragma once

#include <cstdint>
#include <string>

namespace tarnwick::sys {

// chflags with the BSD flags word (SysConstants.hpp). UF_NODUMP, UF_IMMUTABLE
// and UF_APPEND (and SF_IMMUTABLE, SF_APPEND) are the file system's own
// attributes (setting immutable or append-only needs the privilege Linux asks
// for); every other bit, UF_COMPRESSED among them, is kept in the layer's
// record on the file. Returns 0, or -1 with errno.
int fchflags(int fd, std::uint32_t flags);
int lchflags(const std::string& path, std::uint32_t flags);  // a final symbolic link itself

}  // namespace tarnwick::sys
