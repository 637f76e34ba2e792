/*
 * Gives restore steps their names and reads them back by trying each entry of allRestoreSteps, so
 * a step left out of that array would have no way back.
 */
#include "Foundation/RestoreStep.hpp"

namespace tarnwick {

std::string toString(RestoreStep step) {
    switch (step) {
        case RestoreStep::afterXattrRemoval: return "afterXattrRemoval";
        case RestoreStep::afterTruncate: return "afterTruncate";
        case RestoreStep::afterCopyChunk: return "afterCopyChunk";
    }
    return {};
}

std::optional<RestoreStep> restoreStepFromString(std::string_view text) {
    for (RestoreStep step : allRestoreSteps) {
        if (toString(step) == text) return step;
    }
    return std::nullopt;
}

}  // namespace tarnwick
