#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tarnwick {

// The outcome of moving chosen suggestions to the Trash. A partly moved
// item is in both lists.
struct WasteMoveResult {
    struct Moved {
        std::string path;
        std::int64_t bytes = 0;
        std::int64_t files = 0;
        bool operator==(const Moved&) const = default;
    };
    struct Skipped {
        std::string path;
        std::string reason;
        bool operator==(const Skipped&) const = default;
    };

    std::vector<Moved> moved;
    std::vector<Skipped> skipped;

    bool operator==(const WasteMoveResult&) const = default;

    std::int64_t movedBytes() const;
    // "Moved N item(s) to the Trash (SIZE)." and " Skipped N." when any was.
    std::string summary() const;
};

}  // namespace tarnwick
