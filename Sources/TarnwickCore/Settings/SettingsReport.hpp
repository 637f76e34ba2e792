#pragma once

#include <string>
#include <vector>

#include "Settings/LoadedSettings.hpp"

namespace tarnwick {

// Settings as text for a command-line front end: every setting with its value
// and where it came from, or a one-line verdict on a settings file.
class SettingsReport {
public:
    SettingsReport() = delete;

    // One line per setting, "name = value  (file|default)", keys in order.
    // Throws EncodingError when the settings cannot be written as JSON.
    // read is false when no file was read (none, or an invalid one): then
    // "version" is a default like every other setting.
    static std::vector<std::string> show(const LoadedSettings& loaded, bool read = true);

    // "ok: <path> ..." with warnings of a newer file on further lines. Throws
    // SettingsError when the file cannot be read or read as settings.
    static std::string check(const std::string& path);
};

}  // namespace tarnwick
