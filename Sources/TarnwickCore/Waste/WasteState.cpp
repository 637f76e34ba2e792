#include "Waste/WasteState.hpp"

#include "Store/StateStore.hpp"
#include "Waste/TargetedWasteRun.hpp"

namespace tarnwick {

void WasteState::beginPass(StateStore& store) {
    std::lock_guard hold(lock);
    stage = WasteSnapshot{};
    stage->version = WasteSnapshot::currentVersion;
    seen.clear();
    links = std::make_shared<WasteLinkMemory>();
    scanTrashed.clear();
    // A running walk still needs to know what left meanwhile.
    if (!targeted) {
        trashed.clear();
        partial.clear();
    }
    usable = true;
    try {
        store.removeMeta({WasteSnapshot::stageKey});
    } catch (const std::exception&) {
        // The first commit of the pass writes the stage over it.
    }
}

void WasteState::resumePass(StateStore& store) {
    std::lock_guard hold(lock);
    stage = WasteSnapshot::stored(store, WasteSnapshot::stageKey);
    usable = stage.has_value();
    seen.clear();
    links = std::make_shared<WasteLinkMemory>();
    if (!stage) return;
    for (const auto& [_, root] : stage->roots) {
        for (const auto& [id, total] : root.entries) {
            for (const auto& item : total.items) seen.insert(item.key());
        }
    }
}

}  // namespace tarnwick
