#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>

#include "Foundation/OpenFileProbe.hpp"

namespace tarnwick {

// The paths open in other processes, read from the probe at most once per
// maxAge seconds. Read by the engine queue and by synchronous callers on other
// threads, so it keeps its own lock.
class OpenFileCache {
public:
    static constexpr double maxAge = 30;

    // The cached set when it is younger than maxAge at `now`, else a fresh one.
    std::unordered_set<std::string> paths(const OpenFileProbe& probe, double now);

private:
    struct Snapshot {
        double readAt = 0;
        std::unordered_set<std::string> paths;
    };

    std::mutex lock_;
    std::optional<Snapshot> cache_;
};

}  // namespace tarnwick
