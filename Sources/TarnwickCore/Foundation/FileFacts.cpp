/*
 * Turns one combined status and clone query into a FileFacts value, then answers questions from
 * the stored fields alone. Both read overloads pass the result code and the two raw records to
 * factsOf, which throws on failure and otherwise builds the snapshot. The answers are therefore as
 * old as that read; sameStamp and unchangedAt compare it with a later look.
 */
#include "Foundation/FileFacts.hpp"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <sys/stat.h>

#include "Platform/Clone.hpp"
#include "Platform/FileStatus.hpp"
#include "Platform/PosixError.hpp"
#include "Platform/SysConstants.hpp"

namespace tarnwick {

namespace {

TimeStamp timeStamp(const sys::Timespec& t) { return TimeStamp{t.sec, t.nsec}; }

FileFacts fromStatus(const sys::FileStatus& st) {
    FileFacts f;
    f.dev = st.dev;
    f.ino = st.ino;
    f.size = st.size;
    f.mtimeSec = st.modified.sec;
    f.mtimeNsec = st.modified.nsec;
    f.ctimeSec = st.changed.sec;
    f.ctimeNsec = st.changed.nsec;
    f.atimeSec = st.accessed.sec;
    f.atimeNsec = st.accessed.nsec;
    // A plain cast would wrap: 70000 links would become 4464, while the clamp gives 65535.
    f.nlink = static_cast<std::uint16_t>(std::min<std::uint64_t>(st.nlink, std::numeric_limits<std::uint16_t>::max()));
    f.mode = static_cast<std::uint16_t>(st.mode);
    f.uid = st.uid;
    f.flags = st.flags;
    f.physicalBytes = st.blocks * 512;
    // Until the dates are read, the status record stands in, with the change
    // time as the date added (what non-regular objects keep).
    f.dates = FileDates{timeStamp(st.birth), timeStamp(st.modified), timeStamp(st.accessed), timeStamp(st.changed)};
    return f;
}

// The dates as FileDates::read gives them, from the same status read.
FileDates datesOf(const sys::FileStatus& st) {
    return FileDates{timeStamp(st.birth), timeStamp(st.modified), timeStamp(st.accessed), timeStamp(st.added)};
}

void fillCloneFacts(FileFacts& f, const sys::CloneFacts& c) {
    f.privateBytes = c.privateBytes;
    f.cloneID = c.cloneID;
    f.extFlags = c.extFlags;
    f.cloneRefCount = c.cloneRefCount;
}

}  // namespace

namespace {

// The facts of one look at the file: `rc` as the platform's combined call gives it.
FileFacts factsOf(int rc, const sys::FileStatus& st, const sys::CloneFacts& clone, const std::string& statusStep) {
    // -1 has to be tested first, since the next test matches it too and would blame the clone
    // step.
    if (rc == -1) throw PosixError(statusStep, errno);
    if (rc < 0) throw PosixError("getattrlist clone info", errno);
    FileFacts f = fromStatus(st);
    // Other objects leave here with the change time as their date added and all clone fields 0.
    if (!f.isRegular()) return f;
    f.dates = datesOf(st);
    fillCloneFacts(f, clone);
    return f;
}

}  // namespace

FileFacts FileFacts::read(const std::string& path) {
    sys::FileStatus st;
    sys::CloneFacts clone;
    const int rc = sys::lstatWithCloneFacts(path, &st, &clone);
    return factsOf(rc, st, clone, "lstat " + path);
}

FileFacts FileFacts::read(int fd) {
    sys::FileStatus st;
    sys::CloneFacts clone;
    const int rc = sys::fstatWithCloneFacts(fd, &st, &clone);
    return factsOf(rc, st, clone, "fstat");
}

// The type bits need an equality test: a socket's 0140000 contains the regular file's 0100000.
bool FileFacts::isRegular() const { return (mode & S_IFMT) == S_IFREG; }

bool FileFacts::isCompressed() const { return (flags & sys::UF_COMPRESSED) != 0; }

bool FileFacts::isDataless() const { return (flags & sys::SF_DATALESS) != 0; }

bool FileFacts::sharesBlocks() const {
    if (extFlags & sys::EF_SHARES_ALL_BLOCKS) return true;
    // A known count outranks the "may share" flag: 1 means not shared even with the flag set, 2
    // means shared. Only 0, not read, falls through to the flag.
    if (cloneRefCount != 0) return cloneRefCount != 1;
    return (extFlags & sys::EF_MAY_SHARE_BLOCKS) != 0;
}

std::int64_t FileFacts::reclaimableBytes() const {
    // Without either flag privateBytes is not consulted, because an unread 0 would make the
    // minimum 0.
    if ((extFlags & (sys::EF_MAY_SHARE_BLOCKS | sys::EF_SHARES_ALL_BLOCKS)) == 0) return physicalBytes;
    return std::min(physicalBytes, privateBytes);
}

std::int64_t FileFacts::dataBytes() const {
    constexpr std::int64_t block = 4096;
    // Near the 64-bit maximum the rounding would overflow, so such a size stays as it is.
    // Otherwise 5000 becomes 9095 / 4096 * 4096 = 8192.
    const std::int64_t whole = size > std::numeric_limits<std::int64_t>::max() - block ? size : (size + block - 1) / block * block;
    return std::min(physicalBytes, whole);
}

bool FileFacts::sameFile(const FileFacts& other) const { return dev == other.dev && ino == other.ino; }

bool FileFacts::sameStamp(const FileFacts& other) const {
    return sameFile(other) && size == other.size && mtimeSec == other.mtimeSec &&
           mtimeNsec == other.mtimeNsec;
}

// The access time is left out, so a mere read passes; compressLocked compares the dates separately
// for that.
bool FileFacts::unchangedAt(const sys::FileStamp& now) const {
    return now.dev == dev && now.ino == ino && now.size == size && now.modified.sec == mtimeSec &&
           now.modified.nsec == mtimeNsec && now.changed.sec == ctimeSec && now.changed.nsec == ctimeNsec;
}

}  // namespace tarnwick
