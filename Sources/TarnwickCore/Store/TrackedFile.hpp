#pragma once

#include <cstdint>
#include <string>

#include "Store/FileState.hpp"

namespace tarnwick {

// One file as the hot-queue reads see it. Times are seconds since 1970.
struct TrackedFile {
    std::string path;
    FileState state = FileState::hot;
    std::int64_t hotAt = 0;
    std::int64_t backoffUntil = 0;
    int backoffLevel = 0;
    std::int64_t savedBytes = 0;

    bool operator==(const TrackedFile&) const = default;
};

}  // namespace tarnwick
