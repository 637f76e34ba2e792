// Stand-ins until the engine's replacement and cleanup work land; each is
// removed by the change that builds the real call.
#include "Engine/Engine.hpp"

namespace tarnwick {

std::vector<DedupResult> Engine::replaceDuplicates(const std::vector<DedupPair>& pairs, bool) {
    std::vector<DedupResult> results;
    for (const auto& pair : pairs)
        results.push_back({pair.copy, pair.source, DedupOutcome::skipped("replacement is not available")});
    return results;
}

WasteReport Engine::wasteReport(std::size_t) { return {}; }

void Engine::refreshWaste() {}

WasteMoveResult Engine::moveWaste(const std::vector<WasteReportItem>& items, bool, TrashPort&) {
    WasteMoveResult result;
    for (const auto& item : items) result.skipped.push_back({item.path, "moving is not available"});
    return result;
}

WasteReport Engine::collectWasteNow(bool, const std::function<void(std::int64_t)>&) { return {}; }

}  // namespace tarnwick
