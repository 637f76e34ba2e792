#pragma once

#include <cstdint>
#include <string>

#include "Platform/FileStatus.hpp"

namespace tarnwick::sys {

// What a write, a deletion or a rename moves, read with a single status
// call: the same figures fstat and lstat give, without the attribute record
// and extent map they also read. Meant for the checks a guarded operation
// makes again and again between its steps.
struct FileStamp {
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    std::uint32_t mode = 0;
    std::uint64_t nlink = 0;
    // The logical length, as FileStatus::size; a file that reads as empty is
    // read in full, since the emulated form keeps its length elsewhere.
    std::int64_t size = 0;
    std::int64_t dataForkSize = 0;
    Timespec modified;
    Timespec changed;
    bool operator==(const FileStamp&) const = default;
};

// Each returns 0, or -1 with errno set, like fstat and lstat.
int fstamp(int fd, FileStamp* out);
int lstamp(const std::string& path, FileStamp* out);

}  // namespace tarnwick::sys
