/*
 * Builds the engine's summary from the duplicate and waste reports and caches it by the store's
 * meta write count and the settings.
 */
#include "Engine/Engine.hpp"
#include "Store/StateStore.hpp"

namespace tarnwick {

EngineSummary Engine::summary() {
    // Taken before the reports are read: a write during the work then leaves the value filed under
    // the older count.
    const std::uint64_t generation = store_->metaWrites();
    const Settings current = settings();
    if (auto cached = summaryCache_.lookup(generation, current)) return *cached;

    std::optional<std::int64_t> dedupBytes;
    if (auto report = dedupReport()) dedupBytes = report->bytes;
    const WasteReport waste = wasteReport(10);
    const bool measured = waste.scanAt || waste.targetedAt;
    std::vector<EngineSummary::Category> categories;
    for (const auto& category : waste.categories) categories.push_back({category.bytes, category.toolBytes});

    const EngineSummary value = EngineSummary::make(dedupBytes, measured, categories);
    summaryCache_.store(generation, current, value);
    return value;
}

}  // namespace tarnwick
