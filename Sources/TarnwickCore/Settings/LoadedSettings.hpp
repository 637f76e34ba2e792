#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "Settings/Settings.hpp"

namespace tarnwick {

// The result of reading settings.json.
struct LoadedSettings {
    // After defaults, legacy rules, validation and the built-in upgrade;
    // its version is always the current one.
    Settings settings;
    // Top-level keys the file set (not "version" or "exclude"), "churn.<key>"
    // for each key inside "churn", and "rules" when "exclude" made rules.
    std::set<std::string> fileKeys;
    // The version the file declares; 1 when it has none.
    std::int64_t fileVersion = 1;
    // Problems that did not stop the reading, in the order found.
    std::vector<std::string> warnings;

    bool migrated() const { return fileVersion < 2; }
    bool isNewer() const { return fileVersion > Settings::currentVersion; }

    bool operator==(const LoadedSettings&) const = default;
};

}  // namespace tarnwick
