#include "Platform/FileFlags.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Platform/Emulation.hpp"
#include "Platform/FaultInjection.hpp"
#include "Platform/NativeCompression.hpp"
#include "Platform/SysConstants.hpp"

namespace tarnwick::sys {

namespace {

using detail::Target;
using detail::fail;
using detail::MetaRecord;

int changeFlags(const Target& t, int fd, std::uint32_t flags) {
    struct statx sx {};
    if (detail::rawStatx(t, &sx) != 0) return -1;
    const auto attrs = sx.stx_attributes & sx.stx_attributes_mask;
    const bool hadImmutable = attrs & STATX_ATTR_IMMUTABLE;
    const bool hadAppend = attrs & STATX_ATTR_APPEND;
    const bool hadNodump = attrs & STATX_ATTR_NODUMP;
    const bool immutable = flags & (UF_IMMUTABLE | SF_IMMUTABLE);
    const bool append = flags & (UF_APPEND | SF_APPEND);
    const bool nodump = flags & UF_NODUMP;
    const bool realChanges = immutable != hadImmutable || append != hadAppend || nodump != hadNodump;

    detail::MetaRecord meta;
    const bool carriesRecord = S_ISREG(sx.stx_mode) || S_ISDIR(sx.stx_mode);
    if (carriesRecord && detail::readMeta(t, &meta) != 0) return -1;
    detail::MetaRecord updated = meta;
    // The record keeps the macOS-only bits, and which kind of immutable or
    // append-only flag the caller chose; dataless cannot be set.
    updated.flags = flags & ~(detail::realFlagBits | SF_DATALESS);
    // A file with data in its data fork is compressed only by the kernel
    // (its extents say so); recording the bit would let it come back after a
    // later truncate.
    if (sx.stx_size > 0) updated.flags &= ~UF_COMPRESSED;
    // Production keeps no macOS-only state on the file: Linux has no place
    // for those bits, and a record an earlier version left goes at its first
    // change.
    if (!testing::emulatedCompression()) updated = MetaRecord{};
    const bool recordChanges = updated != meta;
    if (recordChanges && !carriesRecord) return fail(EOPNOTSUPP);

    const bool locked = hadImmutable || hadAppend;
    const bool lift = locked && recordChanges;
    if ((realChanges || lift) && fd < 0) return fail(EOPNOTSUPP);
    // The file system refuses attribute writes to an immutable or append-only
    // file: lift those for the record's write, and set them last.
    if (lift && detail::setRealFlags(fd, false, false, hadNodump) != 0) return -1;
    if (recordChanges && detail::writeMeta(t, updated) != 0) {
        int saved = errno;
        if (lift) detail::setRealFlags(fd, hadImmutable, hadAppend, hadNodump);
        return fail(saved);
    }
    if ((realChanges || lift) && detail::setRealFlags(fd, immutable, append, nodump) != 0) return -1;
    return 0;
}

}  // namespace

int forgetRecord(int fd) {
    if (detail::injectedFault(FaultKind::attributeRemove)) return -1;
    if (detail::rawRemove(Target::of(fd), detail::metaName) == 0 || errno == ENODATA) return 0;
    return -1;
}

int fchflags(int fd, std::uint32_t flags) {
    if (detail::injectedFault(FaultKind::flagChange)) return -1;
    return changeFlags(Target::of(fd), fd, flags);
}

int lchflags(const std::string& path, std::uint32_t flags) {
    if (detail::injectedFault(FaultKind::flagChange)) return -1;
    // The file system's own flags need a descriptor; a symbolic link has none
    // to give (O_NOFOLLOW refuses it), and it cannot carry them anyway.
    int fd = detail::rawOpen(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0);
    if (fd < 0 && errno != ELOOP) return -1;
    int rc = changeFlags(Target::at(path, false), fd, flags);
    int saved = errno;
    if (fd >= 0) ::close(fd);
    errno = saved;
    return rc;
}

}  // namespace tarnwick::sys
