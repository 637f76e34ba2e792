#pragma once

#include <cstdint>
#include <string>

namespace tarnwick {

// One file's dry-run estimate, with what tells whether the file changed since.
struct EstimatedFile {
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    std::int64_t size = 0;
    std::int64_t mtimeNs = 0;  // modification time, nanoseconds since 1970
    std::int64_t bytes = 0;    // the estimated saving
    // Where it was estimated: what stays when a safe save or a new mount
    // gives the file another inode or device number.
    std::string path{};

    bool operator==(const EstimatedFile&) const = default;
};

}  // namespace tarnwick
