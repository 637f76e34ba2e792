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
    afterMetadata,
    afterSwap,
};

// Every case, in order.
inline constexpr std::array<DedupStep, 4> allDedupSteps = {
    DedupStep::afterEntry,
    DedupStep::afterClone,
    DedupStep::afterMetadata,
    DedupStep::afterSwap,
};

std::string toString(DedupStep step);
std::optional<DedupStep> dedupStepFromString(std::string_view text);

}  // namespace tarnwick
