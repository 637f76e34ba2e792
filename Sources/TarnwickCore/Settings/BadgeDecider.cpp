/*
 * Answers a badge question from the cache while the answer is fresh, else from the scope in memory
 * and then the compressed flag. One mutex guards the scope, its compiled globs and the cache;
 * shouldBadge lets go of it for the flag read and takes it again to store the answer. cachedAnswer
 * looks at the cache alone and never reloads the scope.
 */
#include "Settings/BadgeDecider.hpp"

#include <time.h>

#include <limits>
#include <optional>

#include "Foundation/TarnwickPaths.hpp"

namespace tarnwick {

double BadgeDecider::uptime() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Minus infinity as the last check time makes the first reload due whatever the clock says.
BadgeDecider::BadgeDecider(std::shared_ptr<BadgeScopeStore> store, std::shared_ptr<CompressionFlagReader> flags, Now now)
    : store_(std::move(store)),
      flags_(std::move(flags)),
      now_(now ? std::move(now) : Now(&BadgeDecider::uptime)),
      scopeCheckedAt_(-std::numeric_limits<double>::infinity()) {}

void BadgeDecider::reloadScopeIfChanged() {
    double t = now_();
    if (t - scopeCheckedAt_ < recheckInterval) return;
    scopeCheckedAt_ = t;
    std::optional<sys::Timespec> stamp = store_->stamp();
    // Both sides start as none, so while no stamp can be read the scope stays empty and nothing is
    // badged.
    if (stamp == scopeStamp_) return;
    scopeStamp_ = stamp;
    scope_ = store_->read().value_or(BadgeScope());
    globs_.clear();
    globs_.reserve(scope_.excludeGlobs.size());
    const std::optional<std::string> linkedHome = TarnwickPaths::linkedHomeTarget();
    for (const std::string& pattern : scope_.excludeGlobs) {
        globs_.emplace_back(pattern);
        if (linkedHome && pattern.starts_with("~/")) globs_.emplace_back(pattern, *linkedHome);
    }
    // These answers were worked out from the scope just replaced.
    cache_.clear();
}

std::vector<std::string> BadgeDecider::roots() {
    std::lock_guard<std::mutex> guard(lock_);
    reloadScopeIfChanged();
    return scope_.include;
}

bool BadgeDecider::shouldBadge(const std::string& path) {
    double t = 0;
    bool inScope = false;
    {
        std::lock_guard<std::mutex> guard(lock_);
        t = now_();
        // Before the cache lookup, because a changed scope empties the cache.
        reloadScopeIfChanged();
        if (auto found = cache_.find(path); found != cache_.end() && t - found->second.at < ttl)
            return found->second.badge;
        inScope = scope_.contains(path, globs_);
    }
    // The only step that touches the disk runs outside the lock, so a slow
    // disk does not hold up other requests.
    bool badge = inScope && flags_->isCompressed(path);
    std::lock_guard<std::mutex> guard(lock_);
    // Emptied whole at 4096 entries, which bounds the memory without tracking age or use.
    if (cache_.size() >= cacheLimit) cache_.clear();
    // Stamped with the time taken before the flag read, so a slow read shortens the answer's life.
    cache_[path] = Answer{badge, t};
    return badge;
}

std::optional<bool> BadgeDecider::cachedAnswer(const std::string& path) {
    std::unique_lock<std::mutex> guard(lock_, std::try_to_lock);
    if (!guard.owns_lock()) return std::nullopt;
    auto found = cache_.find(path);
    if (found == cache_.end() || now_() - found->second.at >= ttl) return std::nullopt;
    return found->second.badge;
}

}  // namespace tarnwick
