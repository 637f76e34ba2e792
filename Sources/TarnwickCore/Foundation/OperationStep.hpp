#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick {

// The points of a compression after which FileOperations calls its hook.
enum class OperationStep {
    afterSnapshot,
    afterMutatingMark,
    afterPayload,
    afterFullSync,
    afterTruncate,
    afterFlag,
    afterTimes,
    afterVerify,
};

// Every case, in order.
inline constexpr std::array<OperationStep, 8> allOperationSteps = {
    OperationStep::afterSnapshot,
    OperationStep::afterMutatingMark,
    OperationStep::afterPayload,
    OperationStep::afterFullSync,
    OperationStep::afterTruncate,
    OperationStep::afterFlag,
    OperationStep::afterTimes,
    OperationStep::afterVerify,
};

std::string toString(OperationStep step);
std::optional<OperationStep> operationStepFromString(std::string_view text);

}  // namespace tarnwick
