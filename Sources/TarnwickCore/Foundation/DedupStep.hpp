#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick {

// The points of a duplicate replacement after which FileOperations' dedup hook runs.
enum class DedupStep {
    afterEntry,
    afterClone,
    // Inside the comparison of the copy with the clone, after each piece.
    whileComparing,
    afterMetadata,
    // Once every check passed, just before the swap.
    beforeSwap,
    afterSwap,
};

// Every case, in order.
inline constexpr std::array<DedupStep, 6> allDedupSteps = {
    DedupStep::afterEntry,
    DedupStep::afterClone,
    DedupStep::whileComparing,
    DedupStep::afterMetadata,
    DedupStep::beforeSwap,
    DedupStep::afterSwap,
};

std::string toString(DedupStep step);
std::optional<DedupStep> dedupStepFromString(std::string_view text);

}  // namespace tarnwick
