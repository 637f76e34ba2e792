#pragma once

#include <string>

#include "Dedup/DedupOutcome.hpp"

namespace tarnwick {

// The answer for one pair of a replacement.
struct DedupResult {
    std::string copy;
    std::string source;
    DedupOutcome outcome;

    bool operator==(const DedupResult&) const = default;
};

}  // namespace tarnwick
