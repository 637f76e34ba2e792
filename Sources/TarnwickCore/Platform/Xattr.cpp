/*
 * Serves extended attribute calls in the macOS manner on top of Linux ones, for an open descriptor
 * or for a path. Each public call turns its file into a Target and hands it to the helper for
 * reading, writing, removing or listing. The first three sort the name into a kind: plain names go
 * to a prefixed Linux attribute, while the compression header and the resource fork go to storage
 * kept under the layer's own names. Listing runs the same mapping backwards, so the two directions
 * must change together.
 */
#include "Platform/Xattr.hpp"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <sys/xattr.h>

#include "Platform/Emulation.hpp"
#include "Platform/FaultInjection.hpp"
#include "Platform/SysConstants.hpp"

namespace tarnwick::sys {

namespace {

using detail::Target;
using detail::fail;

enum class Kind { decmpfs, resourceFork, plain };

// Exact, case-sensitive matches only; any other spelling is treated as a plain attribute.
Kind kindOf(const std::string& name) {
    if (name == decmpfsXattrName) return Kind::decmpfs;
    if (name == resourceForkXattrName) return Kind::resourceFork;
    return Kind::plain;
}

// macOS names live in the Linux user namespace; the layer's own part of it is
// out of reach.
bool reserved(const std::string& name) { return name.empty() || name.rfind("tarnwick.", 0) == 0; }

// For example "color" is stored as "user.color"; listAttrs cuts the same five characters off
// again.
std::string linuxName(const std::string& name) { return "user." + name; }

// Translates only the two options that decide whether the attribute may exist already. Following
// links is settled earlier, in pathTarget.
int linuxFlags(int options) {
    int flags = 0;
    if (options & xattrCreate) flags |= XATTR_CREATE;
    if (options & xattrReplace) flags |= XATTR_REPLACE;
    return flags;
}

// As on macOS, the compression attributes of a compressed file are out of
// sight unless the caller asks for them.
int hidden(const Target& t, int options, bool* out) {
    *out = false;
    if (options & xattrShowCompression) return 0;
    struct statx sx {};
    if (detail::rawStatx(t, &sx) != 0) return -1;
    // Only an empty regular file can count as compressed, so for anything else the metadata record
    // is not read and nothing is hidden.
    if (!S_ISREG(sx.stx_mode) || sx.stx_size != 0) return 0;
    detail::MetaRecord meta;
    if (detail::readMeta(t, &meta) != 0) return -1;
    *out = (meta.flags & UF_COMPRESSED) != 0;
    return 0;
}

ssize_t getAttr(const Target& t, const std::string& name, void* value, std::size_t size, std::uint32_t position,
                int options) {
    if (reserved(name)) return fail(EINVAL);
    const Kind kind = kindOf(name);
    // Only the resource fork can be addressed from an offset; the other kinds are read and written
    // whole.
    if (kind != Kind::resourceFork && position != 0) return fail(EINVAL);
    if (kind == Kind::plain) return detail::rawGet(t, linuxName(name).c_str(), value, size);
    bool isHidden = false;
    if (hidden(t, options, &isHidden) != 0) return -1;
    if (isHidden) return fail(ENODATA);
    if (kind == Kind::decmpfs) return detail::rawGet(t, detail::decmpfsName, value, size);
    detail::ForkRecord record;
    if (detail::readForkRecord(t, &record) != 0) return -1;
    // A null buffer asks for the size: the answer is the whole fork's length, whatever the
    // position.
    if (value == nullptr) return static_cast<ssize_t>(record.length);
    return detail::forkRead(t, record, position, value, size);
}

int setAttr(const Target& t, const std::string& name, const void* value, std::size_t size, std::uint32_t position,
            int options) {
    // Comes before every check, so an injected failure leaves the file untouched.
    if (detail::injectedFault(FaultKind::attributeWrite)) return -1;
    if (reserved(name)) return fail(EINVAL);
    if ((options & xattrCreate) && (options & xattrReplace)) return fail(EINVAL);
    const Kind kind = kindOf(name);
    if (kind != Kind::resourceFork && position != 0) return fail(EINVAL);
    if (kind == Kind::plain) return detail::rawSet(t, linuxName(name).c_str(), value, size, linuxFlags(options));
    bool isHidden = false;
    if (hidden(t, options, &isHidden) != 0) return -1;
    // Reading or removing a hidden attribute reports it as absent, but a write is refused
    // outright.
    if (isHidden) return fail(EPERM);
    if (kind == Kind::decmpfs) return detail::rawSet(t, detail::decmpfsName, value, size, linuxFlags(options));
    // The options go on untranslated, since the fork is not written as one Linux attribute here.
    return detail::forkWrite(t, position, value, size, options);
}

int removeAttr(const Target& t, const std::string& name, int options) {
    if (detail::injectedFault(FaultKind::attributeRemove)) return -1;
    if (reserved(name)) return fail(EINVAL);
    const Kind kind = kindOf(name);
    if (kind == Kind::plain) return detail::rawRemove(t, linuxName(name).c_str());
    bool isHidden = false;
    if (hidden(t, options, &isHidden) != 0) return -1;
    if (isHidden) return fail(ENODATA);
    if (kind == Kind::decmpfs) return detail::rawRemove(t, detail::decmpfsName);
    return detail::forkRemove(t);
}

ssize_t listAttrs(const Target& t, char* namebuf, std::size_t size, int options) {
    auto names = detail::rawNames(t);
    if (!names) return -1;
    bool isHidden = false;
    if (hidden(t, options, &isHidden) != 0) return -1;
    std::string out;
    for (const auto& raw : *names) {
        if (raw == detail::decmpfsName) {
            if (!isHidden) out.append(decmpfsXattrName).push_back('\0');
        } else if (raw == detail::forkRecordName) {
            // The fork's record stands for the fork in the list, under its macOS name.
            if (!isHidden) out.append(resourceForkXattrName).push_back('\0');
        } else if (raw.rfind("user.", 0) == 0 && raw.rfind(detail::ownPrefix, 0) != 0) {
            // "user.color" becomes "color" and a terminating zero, 6 bytes. Names outside the user
            // namespace, and the layer's other own names, match no branch and are left out.
            out.append(raw, 5).push_back('\0');
        }
    }
    if (namebuf == nullptr) return static_cast<ssize_t>(out.size());
    // Nothing is copied unless the whole list fits. A size of 0 with a real buffer is no size
    // query: it fails unless the list is empty.
    if (out.size() > size) return fail(ERANGE);
    std::memcpy(namebuf, out.data(), out.size());
    return static_cast<ssize_t>(out.size());
}

// Links are followed unless the caller asks otherwise.
Target pathTarget(const std::string& path, int options) { return Target::at(path, !(options & xattrNoFollow)); }

}  // namespace

ssize_t fgetxattr(int fd, const std::string& name, void* value, std::size_t size, std::uint32_t position,
                  int options) {
    // A descriptor already names its file, so there is no link left to decide about and the option
    // is refused.
    if (options & xattrNoFollow) return fail(EINVAL);
    return getAttr(Target::of(fd), name, value, size, position, options);
}

int fsetxattr(int fd, const std::string& name, const void* value, std::size_t size, std::uint32_t position,
              int options) {
    if (options & xattrNoFollow) return fail(EINVAL);
    return setAttr(Target::of(fd), name, value, size, position, options);
}

int fremovexattr(int fd, const std::string& name, int options) {
    if (options & xattrNoFollow) return fail(EINVAL);
    return removeAttr(Target::of(fd), name, options);
}

ssize_t flistxattr(int fd, char* namebuf, std::size_t size, int options) {
    if (options & xattrNoFollow) return fail(EINVAL);
    return listAttrs(Target::of(fd), namebuf, size, options);
}

ssize_t getxattr(const std::string& path, const std::string& name, void* value, std::size_t size,
                 std::uint32_t position, int options) {
    return getAttr(pathTarget(path, options), name, value, size, position, options);
}

int setxattr(const std::string& path, const std::string& name, const void* value, std::size_t size,
             std::uint32_t position, int options) {
    return setAttr(pathTarget(path, options), name, value, size, position, options);
}

int removexattr(const std::string& path, const std::string& name, int options) {
    return removeAttr(pathTarget(path, options), name, options);
}

ssize_t listxattr(const std::string& path, char* namebuf, std::size_t size, int options) {
    return listAttrs(pathTarget(path, options), namebuf, size, options);
}

}  // namespace tarnwick::sys
