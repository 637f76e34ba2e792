#pragma once

#include <cstdint>
#include <string>

namespace tarnwick {

// Counts for people: thousands grouped with commas, as the English locale
// writes them, whatever the process locale is.
class CountFormatter {
public:
    static std::string grouped(std::int64_t value);
};

}  // namespace tarnwick
