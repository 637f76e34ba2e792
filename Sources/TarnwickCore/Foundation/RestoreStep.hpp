#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick {

// The points of a rewrite from the clone after which the restore hook runs.
enum class RestoreStep {
    afterXattrRemoval,
    afterTruncate,
    afterCopyChunk,
};

// Every case, in order.
inline constexpr std::array<RestoreStep, 3> allRestoreSteps = {
    RestoreStep::afterXattrRemoval,
    RestoreStep::afterTruncate,
    RestoreStep::afterCopyChunk,
};

std::string toString(RestoreStep step);
std::optional<RestoreStep> restoreStepFromString(std::string_view text);

}  // namespace tarnwick
