/*
 * Gives recovery actions their names and finds the action for a name by comparing it with what
 * toString returns, so each spelling stands in one place.
 */
#include "Foundation/RecoveryReport.hpp"

namespace tarnwick {

std::string toString(RecoveryReport::Action action) {
    switch (action) {
        case RecoveryReport::Action::discarded: return "discarded";
        case RecoveryReport::Action::restored: return "restored";
        case RecoveryReport::Action::keptUserChange: return "keptUserChange";
        case RecoveryReport::Action::failed: return "failed";
        case RecoveryReport::Action::completed: return "completed";
    }
    return {};
}

std::optional<RecoveryReport::Action> recoveryActionFromString(std::string_view text) {
    // An action added to the enum must be added here too, or its name could be written but not
    // read back.
    for (auto action : {RecoveryReport::Action::discarded, RecoveryReport::Action::restored,
                        RecoveryReport::Action::keptUserChange, RecoveryReport::Action::failed,
                        RecoveryReport::Action::completed}) {
        if (toString(action) == text) return action;
    }
    return std::nullopt;
}

}  // namespace tarnwick
