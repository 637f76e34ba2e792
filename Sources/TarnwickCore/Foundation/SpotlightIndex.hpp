#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace tarnwick {

// The files of at least a size that the system's file index knows in given
// folders, for the duplicate finder. Linux keeps no such index: once there
// is a folder to ask about, the query cannot run.
class SpotlightIndex {
public:
    SpotlightIndex() = delete;

    // The empty set when none of the scopes is an existing folder (nothing
    // to ask); absent when the query cannot run.
    static std::optional<std::unordered_set<std::string>> largeFiles(std::int64_t minSize,
                                                                     const std::vector<std::string>& scopes);
};

}  // namespace tarnwick
