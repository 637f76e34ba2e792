#include "Engine/OpenFileCache.hpp"

namespace tarnwick {

std::unordered_set<std::string> OpenFileCache::paths(const OpenFileProbe& probe, double now) {
    // Held across the probe: a second caller waits for this reading instead
    // of listing every process's files again.
    std::lock_guard hold(lock_);
    if (cache_ && now - cache_->readAt < maxAge && now >= cache_->readAt) return cache_->paths;
    cache_ = Snapshot{now, probe.snapshot()};
    return cache_->paths;
}

}  // namespace tarnwick
