/*
 * Replaces the include list in a copy of the settings, so the caller's settings stay untouched and
 * the list is never empty.
 */
#include "Settings/GrantSync.hpp"

namespace tarnwick {

std::vector<std::string> GrantSync::include(const std::vector<std::string>& granted) {
    if (granted.empty()) return {placeholderRoot};
    return granted;
}

Settings GrantSync::synced(const Settings& settings, const std::vector<std::string>& granted) {
    Settings out = settings;
    out.include = include(granted);
    return out;
}

}  // namespace tarnwick
