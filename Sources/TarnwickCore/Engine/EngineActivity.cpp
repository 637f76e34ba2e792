/*
 * Converts engine states to their text names and back, with toString as the one table that serves
 * both directions.
 */
#include "Engine/EngineActivity.hpp"

namespace tarnwick {

std::string toString(EngineActivity activity) {
    switch (activity) {
        case EngineActivity::idle: return "idle";
        case EngineActivity::scanning: return "scanning";
        case EngineActivity::compressing: return "compressing";
        case EngineActivity::paused: return "paused";
    }
    return "idle";
}

std::optional<EngineActivity> engineActivityFromString(std::string_view text) {
    // The states are listed by hand: one left out here would give nullopt for its own name.
    for (auto activity : {EngineActivity::idle, EngineActivity::scanning, EngineActivity::compressing,
                          EngineActivity::paused}) {
        if (toString(activity) == text) return activity;
    }
    return std::nullopt;
}

}  // namespace tarnwick
