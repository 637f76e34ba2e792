/*
 * Hands renames to the kernel unless an injected fault makes them fail first; the path form with
 * flags goes through the folder form.
 */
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

int renamexAt(int fromFolder, const std::string& fromName, int toFolder, const std::string& toName, unsigned flags) {
    if (detail::injectedFault(FaultKind::rename)) return -1;
    // Refused here because the mapping below would silently drop what it does not know: both flags
    // at once would become a plain exchange, and an unknown bit an ordinary, replacing rename.
    if ((flags & ~(RENAME_SWAP | RENAME_EXCL)) || ((flags & RENAME_SWAP) && (flags & RENAME_EXCL))) {
        errno = EINVAL;
        return -1;
    }
    const unsigned linuxFlags = (flags & RENAME_SWAP) ? RENAME_EXCHANGE : (flags & RENAME_EXCL) ? RENAME_NOREPLACE : 0;
    return ::renameat2(fromFolder, fromName.c_str(), toFolder, toName.c_str(), linuxFlags);
}

int renamex(const std::string& from, const std::string& to, unsigned flags) {
    return renamexAt(AT_FDCWD, from, AT_FDCWD, to, flags);
}

}  // namespace tarnwick::sys
