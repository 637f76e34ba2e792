/*
 * Converts steps to names and back, with toString as the single list of names: the reverse lookup
 * compares the text with each one, so a step left out of allDedupSteps could be written but not
 * read.
 */
#include "Foundation/DedupStep.hpp"

namespace tarnwick {

std::string toString(DedupStep step) {
    switch (step) {
        case DedupStep::afterEntry: return "afterEntry";
        case DedupStep::afterClone: return "afterClone";
        case DedupStep::whileComparing: return "whileComparing";
        case DedupStep::afterMetadata: return "afterMetadata";
        case DedupStep::beforeSwap: return "beforeSwap";
        case DedupStep::afterSwap: return "afterSwap";
    }
    return {};
}

std::optional<DedupStep> dedupStepFromString(std::string_view text) {
    for (DedupStep step : allDedupSteps) {
        if (toString(step) == text) return step;
    }
    return std::nullopt;
}

}  // namespace tarnwick
