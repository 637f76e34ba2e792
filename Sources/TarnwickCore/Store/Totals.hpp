#pragma once

#include <cstdint>

namespace tarnwick {

// The store's counts for the popover.
struct Totals {
    int hot = 0;                       // rows of the hot queue
    int queued = 0;                    // "estimate_count"
    int compressed = 0;                // tracked rows in state 0
    int skipped = 0;                   // "skipped_count"
    std::int64_t savedBytes = 0;       // saved bytes of the tracked rows (a churned row: what it still saves)
    std::int64_t estimatedBytes = 0;   // "estimate_bytes"

    bool operator==(const Totals&) const = default;
};

}  // namespace tarnwick
