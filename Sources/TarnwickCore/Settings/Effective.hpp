#pragma once

#include <cstdint>
#include <optional>

namespace tarnwick {

// The values in force for one file: the deciding rule (absent when none
// matched), whether it skips, and the thresholds.
struct Effective {
    std::optional<std::int64_t> rule;
    bool skip = false;
    double cooldownHours = 0;
    double minAgeDays = 0;
    double ratioThreshold = 0;
    bool ownThreshold = false;

    bool operator==(const Effective&) const = default;

    // cooldownHours in whole seconds, the fraction dropped; clamped to the
    // range of a signed 64-bit integer (0 for not-a-number).
    std::int64_t cooldownSeconds() const;

    // hotAt + cooldownSeconds when the file was seen hot, else mtime +
    // cooldownSeconds; saturating instead of overflowing.
    std::int64_t cooldownReadyAt(std::int64_t mtime, std::optional<std::int64_t> hotAt) const;

    static std::int64_t secondsOfHours(double hours);
};

}  // namespace tarnwick
