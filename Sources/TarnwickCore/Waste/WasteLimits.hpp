#pragma once

#include <cstddef>
#include <cstdint>

namespace tarnwick {

// The constants that the cleanup measuring, snapshots and report share.
struct WasteLimits {
    // No suggestion is younger than a day, whatever an entry's age says.
    static constexpr std::int64_t minimumAge = 86400;
    // Items kept per entry in a snapshot and shown per category.
    static constexpr std::size_t topItems = 10;
    // Files with several names remembered per measurement (and per item).
    static constexpr std::size_t maxLinkMemory = 100000;

    // now minus the entry's age (at least minimumAge). An age so large that
    // its seconds do not fit saturates, so the cutoff lies before every time.
    // The entry's age in seconds, at least minimumAge; saturates.
    static std::int64_t minimumAgeOf(std::int64_t minAgeDays);
    static std::int64_t cutoff(std::int64_t now, std::int64_t minAgeDays);
};

}  // namespace tarnwick
