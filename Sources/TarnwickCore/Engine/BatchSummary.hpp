#pragma once

#include <cstdint>

namespace tarnwick {

// The counts of one tick or batch. examined is the sum of the next four.
struct BatchSummary {
    std::int64_t examined = 0;
    std::int64_t compressed = 0;
    std::int64_t estimated = 0;
    std::int64_t skipped = 0;
    std::int64_t deferred = 0;
    std::int64_t savedBytes = 0;  // saved by compression plus estimated in dry run
    // Outside dry run: estimated for files on volumes that cannot compress,
    // never counted as saved.
    std::int64_t estimatedBytes = 0;

    bool operator==(const BatchSummary&) const = default;
};

}  // namespace tarnwick
