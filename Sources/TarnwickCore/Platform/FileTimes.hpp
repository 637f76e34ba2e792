#pragma once

#include <cstdint>
#include <string>

#include "Platform/FileStatus.hpp"

namespace tarnwick::sys {

// The four dates that macOS attribute lists read and write.
//
// Linux can set neither a birth time nor a date added. Both read as the file
// system's birth time (the modification time where the file system has
// none), never as the change time: every attribute write moves the change
// time. Only the test-only emulated form keeps set values in the layer's
// record on the file; a record an earlier version left is still read until
// the file's next compression or decompression removes it. Modification and
// access times are the file system's own.
struct FileTimes {
    Timespec birth;
    Timespec modified;
    Timespec accessed;
    Timespec added;
    bool operator==(const FileTimes&) const = default;
};

// Each returns 0, or -1 with errno. Path forms act on a final symbolic link
// itself (FSOPT_NOFOLLOW); Linux keeps no user attributes on symbolic links,
// so setting birth or added time on one fails with EPERM.
int getTimes(int fd, FileTimes* out);
int getTimes(const std::string& path, FileTimes* out);

// The three separate writes of a macOS attribute-list date update; each is
// one "date write" for fault injection. Outside the emulated form, setting a
// birth or added time other than the one the file has fails with EOPNOTSUPP
// and writes nothing.
int setBirthTime(int fd, Timespec birth);
int setBirthTime(const std::string& path, Timespec birth);
int setAddedTime(int fd, Timespec added);
int setAddedTime(const std::string& path, Timespec added);
int setModifiedAndAccessed(int fd, Timespec modified, Timespec accessed);

// Now, in nanoseconds since 1970, by the clock the kernel stamps change times
// with (the coarse real-time clock): a file changed after this call never has
// an earlier change time.
std::int64_t fileChangeClockNow();
int setModifiedAndAccessed(const std::string& path, Timespec modified, Timespec accessed);

}  // namespace tarnwick::sys
