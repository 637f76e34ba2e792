#pragma once

#include <string>

namespace tarnwick {
class SettingsSource;
}

namespace tarnwick::cli {

// What a command says when settings.json could not be taken in: the settings
// in force are then the defaults (in dry run), and the user must know it.
class SettingsNotice {
public:
    SettingsNotice() = delete;

    // "tarnwick <command>: settings.json invalid, using defaults: <why>" on
    // standard error when the source's reading failed; nothing otherwise.
    static void report(const std::string& command, const SettingsSource& source);
};

}  // namespace tarnwick::cli
