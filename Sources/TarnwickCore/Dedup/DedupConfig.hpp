#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Settings/PathPolicy.hpp"

namespace tarnwick {

// The settings snapshot of one map walk or duplicate check.
struct DedupConfig {
    std::vector<std::string> roots;    // include roots of the engine's policy
    std::vector<std::string> sources;  // duplicate source folders, expanded and standardised
    PathPolicy policy;
    std::int64_t minSize = 0;  // bytes
    std::int64_t minAge = 0;   // seconds since a copy's last change
    std::int64_t now = 0;      // seconds since 1970 when the work was set up
};

}  // namespace tarnwick
