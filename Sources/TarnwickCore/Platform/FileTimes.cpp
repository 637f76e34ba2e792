/*
 * Reads and sets a file's dates from two places: statx for what the file system keeps, and a
 * record on the file for birth and added dates. readTimes merges both, with recorded values
 * winning. writeRecordedTime serves the birth and added setters, and outside the emulated form it
 * calls readTimes merely to compare. writeFsTimes passes modification and access times to the
 * kernel. Descriptor and path forms share these helpers.
 */
#include "Platform/FileTimes.hpp"

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>

#include "Platform/Emulation.hpp"
#include "Platform/FaultInjection.hpp"
#include "Platform/NativeCompression.hpp"

namespace tarnwick::sys {

namespace {

using detail::Target;

int readTimes(const Target& t, FileTimes* out) {
    struct statx sx {};
    if (detail::rawStatx(t, &sx) != 0) return -1;
    detail::MetaRecord meta;
    // Symbolic links and special files carry no user attributes, so no record is read for them and
    // both dates fall back to fsBirth.
    if ((S_ISREG(sx.stx_mode) || S_ISDIR(sx.stx_mode)) && detail::readMeta(t, &meta) != 0) return -1;
    FileTimes times;
    times.modified = detail::toTimespec(sx.stx_mtime);
    times.accessed = detail::toTimespec(sx.stx_atime);
    // Never the change time: every attribute write moves it.
    const Timespec fsBirth = (sx.stx_mask & STATX_BTIME) ? detail::toTimespec(sx.stx_btime) : times.modified;
    times.birth = meta.birth.value_or(fsBirth);
    times.added = meta.added.value_or(fsBirth);
    *out = times;
    return 0;
}

enum class Which { birth, added };

int writeRecordedTime(const Target& t, Which which, Timespec value) {
    if (detail::injectedFault(FaultKind::dateWrite)) return -1;
    // Checked ahead of the split by mode, so both forms refuse 1,000,000,000 ns alike; 999,999,999
    // is the last accepted value.
    if (value.nsec < 0 || value.nsec >= 1'000'000'000) {
        errno = EINVAL;
        return -1;
    }
    if (!testing::emulatedCompression()) {
        // Linux cannot set a birth time or a date added, and production writes
        // no record of its own: the file keeps the dates it has.
        FileTimes now;
        if (readTimes(t, &now) != 0) return -1;
        const Timespec current = which == Which::birth ? now.birth : now.added;
        // Writing back the date a file already has succeeds without a write. The match is exact: 5
        // s 0 ns against 5 s 1 ns is refused.
        return value == current ? 0 : detail::fail(EOPNOTSUPP);
    }
    detail::MetaRecord meta;
    // The record holds both dates, so it is read first; writing a fresh one would lose the date
    // not being set.
    if (detail::readMeta(t, &meta) != 0) return -1;
    if (which == Which::birth) meta.birth = value;
    else meta.added = value;
    return detail::writeMeta(t, meta);
}

int writeFsTimes(int dirfd, const char* path, int atFlags, Timespec modified, Timespec accessed) {
    if (detail::injectedFault(FaultKind::dateWrite)) return -1;
    struct timespec ts[2];
    // The kernel takes the access time first and the modification time second, the reverse of the
    // parameters here.
    ts[0].tv_sec = accessed.sec;
    ts[0].tv_nsec = accessed.nsec;
    ts[1].tv_sec = modified.sec;
    ts[1].tv_nsec = modified.nsec;
    if (path == nullptr) return ::futimens(dirfd, ts);
    return ::utimensat(dirfd, path, ts, atFlags);
}

}  // namespace

int getTimes(int fd, FileTimes* out) { return readTimes(Target::of(fd), out); }

int getTimes(const std::string& path, FileTimes* out) { return readTimes(Target::at(path, false), out); }

int setBirthTime(int fd, Timespec birth) { return writeRecordedTime(Target::of(fd), Which::birth, birth); }

int setBirthTime(const std::string& path, Timespec birth) {
    return writeRecordedTime(Target::at(path, false), Which::birth, birth);
}

int setAddedTime(int fd, Timespec added) { return writeRecordedTime(Target::of(fd), Which::added, added); }

int setAddedTime(const std::string& path, Timespec added) {
    return writeRecordedTime(Target::at(path, false), Which::added, added);
}

int setModifiedAndAccessed(int fd, Timespec modified, Timespec accessed) {
    return writeFsTimes(fd, nullptr, 0, modified, accessed);
}

int setModifiedAndAccessed(const std::string& path, Timespec modified, Timespec accessed) {
    return writeFsTimes(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, modified, accessed);
}

std::int64_t fileChangeClockNow() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

}  // namespace tarnwick::sys
