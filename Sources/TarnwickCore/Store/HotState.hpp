#pragma once

#include <cstdint>

namespace tarnwick {

// The queue columns of one hot row: when it became hot, not before when, and
// its failed read attempts.
struct HotState {
    std::int64_t hotAt = 0;
    std::int64_t deferUntil = 0;
    std::int64_t attempts = 0;

    bool operator==(const HotState&) const = default;
};

}  // namespace tarnwick
