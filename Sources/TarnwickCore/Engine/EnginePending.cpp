// Stand-ins until the engine's replacement and cleanup work land; each is
// removed by the change that builds the real call.
#include "Engine/Engine.hpp"

namespace tarnwick {

WasteReport Engine::wasteReport(std::size_t) { return {}; }

void Engine::refreshWaste() {}

WasteMoveResult Engine::moveWaste(const std::vector<WasteReportItem>& items, bool, TrashPort&) {
    WasteMoveResult result;
    for (const auto& item : items) result.skipped.push_back({item.path, "moving is not available"});
    return result;
}

WasteReport Engine::collectWasteNow(bool, const std::function<void(std::int64_t)>&) { return {}; }

}  // namespace tarnwick
