#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tarnwick {

// What crash recovery did with one journal entry.
struct RecoveryReport {
    // completed: an interrupted replacement was finished (the copy is the
    // clone), or an interrupted compression was found done and verified.
    enum class Action { discarded, restored, keptUserChange, failed, completed };

    RecoveryReport() = default;
    RecoveryReport(std::string atPath, Action did, std::optional<std::string> why,
                   std::optional<std::string> copy = std::nullopt)
        : path(std::move(atPath)), action(did), reason(std::move(why)), keptCopy(std::move(copy)) {}

    std::string path;                   // the entry's path; the journal folder for a lock failure
    Action action = Action::discarded;
    std::optional<std::string> reason;  // the error's text, for failed only
    // Where the earlier version was kept beside the file, when it holds bytes
    // the file no longer has.
    std::optional<std::string> keptCopy;

    bool operator==(const RecoveryReport&) const = default;
};

std::string toString(RecoveryReport::Action action);
std::optional<RecoveryReport::Action> recoveryActionFromString(std::string_view text);

}  // namespace tarnwick
