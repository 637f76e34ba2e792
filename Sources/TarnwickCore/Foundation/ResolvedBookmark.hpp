#pragma once

#include <string>

namespace tarnwick {

// Where a bookmark led: the standardised path, and whether it should be made
// again (it still resolved, but to another file than the one it recorded).
struct ResolvedBookmark {
    std::string path;
    bool isStale = false;

    bool operator==(const ResolvedBookmark&) const = default;
};

}  // namespace tarnwick
