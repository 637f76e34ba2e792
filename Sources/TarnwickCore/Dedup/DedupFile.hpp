#pragma once

#include <cstdint>
#include <string>

namespace tarnwick {

// One file of a duplicate group.
struct DedupFile {
    std::string path;
    std::int64_t size = 0;
    std::int64_t birth = 0;  // seconds since 1970
    std::int64_t mtime = 0;  // seconds since 1970
    bool inSource = false;   // lies in a duplicate source folder
    std::int64_t bytes = 0;  // reclaimable bytes

    bool operator==(const DedupFile&) const = default;
};

}  // namespace tarnwick
