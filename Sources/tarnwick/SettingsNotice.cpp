/*
 * Prints a single warning when the settings source holds an error, passing the error text through
 * PrintableText::escaped before it reaches standard error.
 */
#include "SettingsNotice.hpp"

#include <cstdio>

#include "Foundation/PrintableText.hpp"
#include "Settings/SettingsSource.hpp"

namespace tarnwick::cli {

void SettingsNotice::report(const std::string& command, const SettingsSource& source) {
    if (auto error = source.lastError()) {
        std::fprintf(stderr, "tarnwick %s: settings.json invalid, using defaults: %s\n", command.c_str(),
                     PrintableText::escaped(*error).c_str());
    }
}

}  // namespace tarnwick::cli
