/*
 * Runs no query: it only looks whether some scope is an existing folder and picks one of two
 * answers by that, leaving the size unused.
 */
#include "Foundation/SpotlightIndex.hpp"

#include <sys/stat.h>

#include "Platform/FileStatus.hpp"

namespace tarnwick {

std::optional<std::unordered_set<std::string>> SpotlightIndex::largeFiles(std::int64_t,
                                                                          const std::vector<std::string>& scopes) {
    bool anyFolder = false;
    for (const auto& scope : scopes) {
        sys::FileStatus status;
        if (sys::stat(scope, &status) == 0 && S_ISDIR(status.mode)) anyFolder = true;
    }
    // An empty set is a complete answer, while absent tells the caller that nothing could be
    // asked.
    if (!anyFolder) return std::unordered_set<std::string>{};
    return std::nullopt;
}

}  // namespace tarnwick
