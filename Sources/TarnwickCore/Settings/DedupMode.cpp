/*
 * Maps the duplicate finder's modes to their setting texts and back; matching is exact, so "Off"
 * gives none.
 */
#include "Settings/DedupMode.hpp"

namespace tarnwick {

std::string toString(DedupMode mode) {
    switch (mode) {
        case DedupMode::off: return "off";
        case DedupMode::suggest: return "suggest";
        case DedupMode::automatic: return "automatic";
    }
    // Reached only by a value outside the three enumerators.
    return "suggest";
}

std::optional<DedupMode> dedupModeFromString(std::string_view text) {
    if (text == "off") return DedupMode::off;
    if (text == "suggest") return DedupMode::suggest;
    if (text == "automatic") return DedupMode::automatic;
    return std::nullopt;
}

}  // namespace tarnwick
