#pragma once

#include <cstdint>

namespace tarnwick {

// Constants of the churn back-off of files and folder patterns.
struct ChurnPolicy {
    std::int64_t baseSeconds = 86400;     // delay of level 1
    std::int64_t capSeconds = 2764800;    // largest delay (32 days)
    int directoryStrikeLimit = 3;         // strikes from which a folder pattern is put off

    // base × 2^min(max(level − 1, 0), 20), limited to the cap.
    std::int64_t delay(std::int64_t level) const;

    bool operator==(const ChurnPolicy&) const = default;
};

}  // namespace tarnwick
