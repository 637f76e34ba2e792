#pragma once

#include <cstdint>
#include <string>

namespace tarnwick {

// One row of the duplicate map. `path` is the last path the file was seen
// under, kept beside the map so that a check can find the file by its device
// and inode again; empty when none is known.
struct DedupMapRow {
    std::uint64_t dev = 0;  // sys::volumeIdentity, which lasts where device numbers do not
    std::uint64_t ino = 0;
    std::int64_t size = 0;
    std::int64_t seen = 0;
    std::string path;

    bool operator==(const DedupMapRow&) const = default;
};

}  // namespace tarnwick
