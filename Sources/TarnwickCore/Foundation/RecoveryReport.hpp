#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarnwick {

// What crash recovery did with one journal entry.
struct RecoveryReport {
    enum class Action { discarded, restored, keptUserChange, failed };

    std::string path;                   // the entry's path; the journal folder for a lock failure
    Action action = Action::discarded;
    std::optional<std::string> reason;  // the error's text, for failed only

    bool operator==(const RecoveryReport&) const = default;
};

std::string toString(RecoveryReport::Action action);
std::optional<RecoveryReport::Action> recoveryActionFromString(std::string_view text);

}  // namespace tarnwick
