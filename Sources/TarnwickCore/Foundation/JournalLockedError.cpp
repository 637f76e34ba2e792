#include "Foundation/JournalLockedError.hpp"

#include <optional>

namespace tarnwick {

namespace {

std::string programName(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// What the holder is, from its command line: the app, `tarnwick watch`, or
// another command of the tool (with its first option, such as --replace).
// Nothing for a process that is neither.
std::optional<std::string> holderName(const std::vector<std::string>& words, bool* runsOn) {
    if (words.empty()) return std::nullopt;
    const std::string program = programName(words[0]);
    *runsOn = true;
    if (program == "tarnwick-app") return "the app";
    if (program != "tarnwick" || words.size() < 2) return std::nullopt;
    if (words[1] == "watch") return "`tarnwick watch`";
    *runsOn = false;
    std::string command = "`tarnwick " + words[1];
    if (words.size() > 2 && words[2].starts_with("--")) command += " " + words[2];
    return command + "`";
}

std::string lockedText(const std::string& directory, const std::vector<std::string>& holder) {
    bool runsOn = true;
    const auto name = holderName(holder, &runsOn);
    if (!name) {
        return "another Tarnwick process (the app or `tarnwick watch`) is using the journal at " + directory +
               "; stop it first";
    }
    return "another Tarnwick process (" + *name + ") is using the journal at " + directory +
           (runsOn ? "; stop it first" : "; try again when it has ended");
}

}  // namespace

JournalLockedError::JournalLockedError(std::string directory, const std::vector<std::string>& holder)
    : TarnwickError(lockedText(directory, holder)), directory_(std::move(directory)) {}

}  // namespace tarnwick
