/*
 * Projects the time left by scaling elapsed seconds by remaining over completed weight.
 */
#include "Dedup/DedupComparisonEstimate.hpp"

#include <cmath>

namespace tarnwick {

std::optional<int> DedupComparisonEstimate::minutesLeft() const {
    if (samples < 3 || elapsed < 5.0 || remaining <= 0 || completed <= 0) return std::nullopt;
    const double minutes = remaining * elapsed / completed / 60;
    if (minutes < 1 || minutes >= 60) return std::nullopt;
    // 59.7 passes the range check and rounds to 60.
    return static_cast<int>(std::round(minutes));
}

}  // namespace tarnwick
