#pragma once

#include <string>
#include <vector>

#include "Settings/Settings.hpp"

namespace tarnwick {

// The include list of the settings derived from the granted folders.
class GrantSync {
public:
    GrantSync() = delete;

    // The include list's only entry when no folder is granted: a root that
    // does not exist, so nothing is watched.
    static constexpr const char* placeholderRoot = "/.tarnwick-no-granted-folder";

    static std::vector<std::string> include(const std::vector<std::string>& granted);
    static Settings synced(const Settings& settings, const std::vector<std::string>& granted);
};

}  // namespace tarnwick
