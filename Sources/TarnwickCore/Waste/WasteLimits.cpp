/*
 * Turns an entry's age in days into seconds and into the cutoff time, without signed overflow.
 */
#include "Waste/WasteLimits.hpp"

#include <algorithm>
#include <limits>

namespace tarnwick {

std::int64_t WasteLimits::minimumAgeOf(std::int64_t minAgeDays) {
    constexpr std::int64_t highest = std::numeric_limits<std::int64_t>::max();
    if (minAgeDays > highest / 86400) return highest;
    // Days of 1 or less, negatives included, give 86400 seconds; 7 days give 604800.
    return minAgeDays > 1 ? std::max(minAgeDays * 86400, minimumAge) : minimumAge;
}

std::int64_t WasteLimits::cutoff(std::int64_t now, std::int64_t minAgeDays) {
    constexpr std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
    // Always positive, so lowest + age below cannot overflow.
    const std::int64_t age = minimumAgeOf(minAgeDays);
    // Saturating subtraction: a huge age means "never old enough".
    if (now < lowest + age) return lowest;
    return now - age;
}

}  // namespace tarnwick
