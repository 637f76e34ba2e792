/*
 * Turns the cooldown from hours into whole seconds and adds it to a file's start time, clamping at
 * the 64-bit limits.
 */
#include "Settings/Effective.hpp"

#include <cmath>
#include <limits>

namespace tarnwick {

std::int64_t Effective::secondsOfHours(double hours) {
    // 1.5 hours gives 5400; 0.0001 hours is 0.36 seconds and gives 0.
    double seconds = std::trunc(hours * 3600.0);
    if (std::isnan(seconds)) return 0;
    // 2^63 is exactly representable; anything at or beyond it does not fit.
    constexpr double limit = 9223372036854775808.0;
    if (seconds >= limit) return std::numeric_limits<std::int64_t>::max();
    // Strictly less, because -2^63 itself still fits.
    if (seconds < -limit) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(seconds);
}

std::int64_t Effective::cooldownSeconds() const { return secondsOfHours(cooldownHours); }

std::int64_t Effective::cooldownReadyAt(std::int64_t mtime, std::optional<std::int64_t> hotAt) const {
    std::int64_t base = hotAt ? *hotAt : mtime;
    std::int64_t sum = 0;
    // The cooldown's sign tells which end was passed; a cooldown of 0 cannot overflow.
    if (__builtin_add_overflow(base, cooldownSeconds(), &sum))
        return cooldownSeconds() > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    return sum;
}

}  // namespace tarnwick
