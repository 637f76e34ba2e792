#pragma once

#include <cstdint>
#include <string>

namespace tarnwick {

// A copy that cannot be replaced, and why.
struct DedupBlocked {
    std::string path;
    std::string source;
    std::int64_t bytes = 0;
    std::string reason;

    bool operator==(const DedupBlocked&) const = default;
};

}  // namespace tarnwick
