#pragma once

#include <cstdint>

namespace tarnwick {

// The database's page count and free-list page count.
struct PageStats {
    std::int64_t pages = 0;
    std::int64_t free = 0;

    bool operator==(const PageStats&) const = default;
};

}  // namespace tarnwick
