#pragma once

#include <string>

namespace tarnwick {

// One copy to replace by a clone of its source; both absolute paths.
struct DedupPair {
    std::string copy;
    std::string source;

    bool operator==(const DedupPair&) const = default;
};

}  // namespace tarnwick
