#include "Store/ChurnPolicy.hpp"

#include <algorithm>
#include <limits>

namespace tarnwick {

std::int64_t ChurnPolicy::delay(std::int64_t level) const {
    const std::int64_t shift = std::min<std::int64_t>(std::max<std::int64_t>(level - 1, 0), 20);
    const std::int64_t factor = std::int64_t{1} << shift;
    // A very large base must not overflow into a short or negative delay.
    std::int64_t shifted;
    if (baseSeconds > 0 && baseSeconds > std::numeric_limits<std::int64_t>::max() / factor) {
        shifted = std::numeric_limits<std::int64_t>::max();
    } else {
        shifted = baseSeconds * factor;
    }
    return std::min(shifted, capSeconds);
}

}  // namespace tarnwick
