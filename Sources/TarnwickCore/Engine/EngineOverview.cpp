#include "Engine/Engine.hpp"
#include "Store/StateStore.hpp"

namespace tarnwick {

EngineSummary Engine::summary() {
    const std::uint64_t generation = store_->metaWrites();
    const Settings current = settings();
    if (auto cached = summaryCache_.lookup(generation, current)) return *cached;

    // The duplicate report and the cleanup report feed these figures once
    // duplicate work and cleanup suggestions exist; until then there is no
    // duplicate report and nothing measured.
    const std::optional<std::int64_t> dedupBytes;
    const bool measured = false;
    const std::vector<EngineSummary::Category> categories;

    const EngineSummary value = EngineSummary::make(dedupBytes, measured, categories);
    summaryCache_.store(generation, current, value);
    return value;
}

}  // namespace tarnwick
