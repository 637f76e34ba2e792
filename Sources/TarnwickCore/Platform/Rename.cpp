#include "Platform/Rename.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>

#include "Platform/FaultInjection.hpp"
#include "Platform/SysConstants.hpp"

namespace tarnwick::sys {

int rename(const std::string& from, const std::string& to) {
    if (detail::injectedFault(FaultKind::rename)) return -1;
    return ::rename(from.c_str(), to.c_str());
}

int renamex(const std::string& from, const std::string& to, unsigned flags) {
    if (detail::injectedFault(FaultKind::rename)) return -1;
    unsigned linuxFlags = 0;
    if (flags & ~(RENAME_SWAP | RENAME_EXCL)) {
        errno = EINVAL;
        return -1;
    }
    if ((flags & RENAME_SWAP) && (flags & RENAME_EXCL)) {
        errno = EINVAL;
        return -1;
    }
    if (flags & RENAME_SWAP) linuxFlags = RENAME_EXCHANGE;
    if (flags & RENAME_EXCL) linuxFlags = RENAME_NOREPLACE;
    return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), linuxFlags);
}

}  // namespace tarnwick::sys
