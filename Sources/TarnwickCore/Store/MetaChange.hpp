#pragma once

#include <string>
#include <utility>
#include <vector>

namespace tarnwick {

// Writes to the meta table that are applied together, in one transaction.
struct MetaChange {
    std::vector<std::pair<std::string, std::string>> upserts;
    std::vector<std::string> deletes;

    bool operator==(const MetaChange&) const = default;
};

}  // namespace tarnwick
