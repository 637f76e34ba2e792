/*
 * Takes its findings from SettingsFile, so the settings window judges a rule or a schedule exactly
 * as the file reader does.
 */
#include "Settings/SettingsChecks.hpp"

#include "Settings/SettingsFile.hpp"
#include "Settings/UnicodeText.hpp"

namespace tarnwick {

std::vector<std::string> SettingsChecks::ruleProblems(const SettingsRule& rule) {
    std::vector<std::string> out;
    for (const auto& problem : SettingsFile::ruleProblems(rule, "")) {
        // The prefix is empty, so ".glob must not be empty" is cut to "glob must not be empty".
        auto start = problem.find_first_not_of(".: ");
        out.push_back(UnicodeText::upperFirst(start == std::string::npos ? std::string() : problem.substr(start)));
    }
    return out;
}

std::optional<std::string> SettingsChecks::activeHoursProblem(const std::string& text) {
    if (text.empty() || SettingsFile::activeWindow(text)) return std::nullopt;
    return "Use HH:MM-HH:MM with two different times, for example 22:00-06:00.";
}

}  // namespace tarnwick
