#include "Engine/Engine.hpp"
#include "Store/StateStore.hpp"

namespace tarnwick {

EngineSummary Engine::summary() {
    const std::uint64_t generation = store_->metaWrites();
    const Settings current = settings();
    if (auto cached = summaryCache_.lookup(generation, current)) return *cached;

    // The cleanup report feeds these figures once cleanup suggestions exist;
    // until then nothing is measured.
    std::optional<std::int64_t> dedupBytes;
    if (auto report = dedupReport()) dedupBytes = report->bytes;
    const bool measured = false;
    const std::vector<EngineSummary::Category> categories;

    const EngineSummary value = EngineSummary::make(dedupBytes, measured, categories);
    summaryCache_.store(generation, current, value);
    return value;
}

}  // namespace tarnwick
