/*
 * Keeps one engine summary under a mutex and returns it only while generation and settings both
 * equal those it was stored with; each store replaces it.
 */
#include "Engine/SummaryCache.hpp"

namespace tarnwick {

std::optional<EngineSummary> SummaryCache::lookup(std::uint64_t generation, const Settings& settings) const {
    std::lock_guard hold(lock_);
    if (key_ && value_ && key_->generation == generation && key_->settings == settings) return value_;
    return std::nullopt;
}

void SummaryCache::store(std::uint64_t generation, Settings settings, EngineSummary value) {
    std::lock_guard hold(lock_);
    key_ = Key{generation, std::move(settings)};
    value_ = value;
}

}  // namespace tarnwick
