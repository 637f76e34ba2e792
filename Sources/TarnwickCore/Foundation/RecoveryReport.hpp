#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarnwick {

// What crash recovery did with one journal entry.
struct RecoveryReport {
    // completed: an interrupted replacement was finished (the copy is the clone).
    enum class Action { discarded, restored, keptUserChange, failed, completed };

    std::string path;                   // the entry's path; the journal folder for a lock failure
    Action action = Action::discarded;
    std::optional<std::string> reason;  // the error's text, for failed only

    bool operator==(const RecoveryReport&) const = default;
};

std::string toString(RecoveryReport::Action action);
std::optional<RecoveryReport::Action> recoveryActionFromString(std::string_view text);

}  // namespace tarnwick
