#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "Settings/LoadedSettings.hpp"
#include "Settings/Settings.hpp"
#include "Settings/SettingsError.hpp"

namespace tarnwick {

// Reading and validating settings.json: every format version, legacy keys,
// defaults for what a file leaves out, and one sentence per problem.
class SettingsFile {
public:
    SettingsFile() = delete;

    // Minutes since midnight, start then end.
    using Window = std::pair<std::int64_t, std::int64_t>;

    // Throws SettingsError; a fault of the JSON layer that is not about the
    // file's content (an EncodingError) passes through unchanged. The long
    // lists are decoded as they are read, so the file never stands in memory
    // as a whole tree. When stopRequested answers true (it is asked every few
    // thousand values) the reading ends with JsonText::Stopped.
    static LoadedSettings parse(std::span<const std::uint8_t> bytes, const std::function<bool()>& stopRequested = {});
    static LoadedSettings parse(const std::string& text);

    // parse of the file's bytes; an unreadable file is
    // "cannot read <path>: <system description>".
    static LoadedSettings load(const std::string& path);

    // Throws one SettingsError with every problem joined by "; ".
    static void validate(const Settings& settings);

    // The problems of one rule, each the prefix followed by its text.
    static std::vector<std::string> ruleProblems(const SettingsRule& rule, const std::string& prefix);

    // "HH:MM-HH:MM" with two different ends; nothing for any other text.
    static std::optional<Window> activeWindow(const std::string& text);

    // The keys a version-1 file may hold besides "version".
    static const std::vector<std::string>& v1Keys();

private:
    // parse with the file's text quoted as it is.
    static LoadedSettings parseQuoting(std::span<const std::uint8_t> bytes, const std::function<bool()>& stopRequested);
};

}  // namespace tarnwick
