#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick {

// The points of a compression (and of a decompression or recovery, where
// they pass the same point) after which FileOperations calls its hook.
enum class OperationStep {
    afterSnapshot,
    afterMutatingMark,
    // Inside a comparison of the file with its clone, after each piece read
    // from the file: another program's write lands while it is read.
    whileComparing,
    afterPayload,
    afterFullSync,
    // After each further round of the kernel's rewrite of a file it left partly done.
    betweenRewriteRounds,
    // Once the kernel's rewrite is over, just before the file's stamp is taken.
    beforeStamp,
    afterTruncate,
    afterFlag,
    afterTimes,
    // Inside the verification's read, after each piece.
    whileVerifying,
    afterVerify,
};

// Every case, in order.
inline constexpr std::array<OperationStep, 12> allOperationSteps = {
    OperationStep::afterSnapshot,
    OperationStep::afterMutatingMark,
    OperationStep::whileComparing,
    OperationStep::afterPayload,
    OperationStep::afterFullSync,
    OperationStep::betweenRewriteRounds,
    OperationStep::beforeStamp,
    OperationStep::afterTruncate,
    OperationStep::afterFlag,
    OperationStep::afterTimes,
    OperationStep::whileVerifying,
    OperationStep::afterVerify,
};

std::string toString(OperationStep step);
std::optional<OperationStep> operationStepFromString(std::string_view text);

}  // namespace tarnwick
