/*
 * Gives each hook point a stable name and finds the point again from that name, by comparing with
 * the printed form of each listed step.
 */
#include "Foundation/OperationStep.hpp"

namespace tarnwick {

std::string toString(OperationStep step) {
    switch (step) {
        case OperationStep::afterSnapshot: return "afterSnapshot";
        case OperationStep::afterMutatingMark: return "afterMutatingMark";
        case OperationStep::afterPayload: return "afterPayload";
        case OperationStep::afterFullSync: return "afterFullSync";
        case OperationStep::whileComparing: return "whileComparing";
        case OperationStep::betweenRewriteRounds: return "betweenRewriteRounds";
        case OperationStep::beforeStamp: return "beforeStamp";
        case OperationStep::afterTruncate: return "afterTruncate";
        case OperationStep::afterFlag: return "afterFlag";
        case OperationStep::afterTimes: return "afterTimes";
        case OperationStep::whileVerifying: return "whileVerifying";
        case OperationStep::afterVerify: return "afterVerify";
    }
    return {};
}

std::optional<OperationStep> operationStepFromString(std::string_view text) {
    // A new step needs an enum value, a place in allOperationSteps and a case above. Without the
    // place it cannot be parsed; without the case it prints as empty text, and empty input would
    // then match it.
    for (OperationStep step : allOperationSteps) {
        if (toString(step) == text) return step;
    }
    return std::nullopt;
}

}  // namespace tarnwick
