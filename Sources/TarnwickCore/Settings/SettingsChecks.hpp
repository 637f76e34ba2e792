#pragma once

#include <optional>
#include <string>
#include <vector>

#include "Settings/SettingsRule.hpp"

namespace tarnwick {

// The rule and schedule checks worded as sentences for the settings window.
class SettingsChecks {
public:
    SettingsChecks() = delete;

    static std::vector<std::string> ruleProblems(const SettingsRule& rule);

    // Nothing for the empty text or a valid window.
    static std::optional<std::string> activeHoursProblem(const std::string& text);
};

}  // namespace tarnwick
