#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Settings/LoadedSettings.hpp"
#include "Settings/Settings.hpp"

namespace tarnwick {

// The one owner of settings.json in a running program: the last valid
// settings read from it, change detection by content, and the guard that
// tells a save whether it would overwrite something the user has not seen.
class SettingsSource {
public:
    // Why saving now would lose something.
    struct SaveBlocker {
        enum class Kind { invalid, newerVersion, changedOnDisk };

        Kind kind = Kind::changedOnDisk;
        std::string text;          // invalid: the text of the failed reading
        std::int64_t version = 0;  // newerVersion: the file's version

        static SaveBlocker invalid(std::string text) { return {Kind::invalid, std::move(text), 0}; }
        static SaveBlocker newerVersion(std::int64_t version) { return {Kind::newerVersion, {}, version}; }
        static SaveBlocker changedOnDisk() { return {Kind::changedOnDisk, {}, 0}; }

        bool operator==(const SaveBlocker&) const = default;
    };

    using LogHook = std::function<void(const std::string&)>;
    using Parser = std::function<LoadedSettings(std::span<const std::uint8_t>)>;
    using RootsProvider = std::function<std::vector<std::string>()>;

    // What the source reaches outside itself; tests replace them.
    struct Services {
        Parser parse;               // SettingsFile::parse when empty
        RootsProvider defaultRoots;  // DefaultScope::roots when empty
    };

    // Reads the file once. Never fails: a missing or invalid file leaves the
    // defaults in force (with the default roots when there is no file).
    explicit SettingsSource(std::string url, Services services = {});
    SettingsSource(const SettingsSource&) = delete;
    SettingsSource& operator=(const SettingsSource&) = delete;

    Settings current() const;
    std::optional<std::string> lastError() const;
    std::optional<std::int64_t> newerVersion() const;
    const std::string& url() const { return url_; }

    // Receives warnings and the text of an invalid file. Replaced once, by the
    // owner, before any other thread uses the source; not locked.
    LogHook log = [](const std::string&) {};

    // The new settings when the file holds new valid content, else nothing.
    // A parse that was asked to stop (JsonText::Stopped) passes through.
    std::optional<Settings> refresh();

    std::optional<SaveBlocker> saveBlocker() const;

    // Copies the file to "<name>.bak" beside it, replacing an older copy.
    // Does nothing when there is no file; throws PosixError when the copy fails.
    void backUp() const;

private:
    std::string url_;
    Parser parse_;
    mutable std::mutex lock_;
    Settings current_;
    std::optional<std::string> error_;
    std::optional<std::vector<std::uint8_t>> lastData_;
    std::optional<std::int64_t> newerVersion_;
    // Counts the contents stored in lastData_; a parse may store its result
    // only while its content is still the latest one.
    std::uint64_t generation_ = 0;
};

std::string toString(SettingsSource::SaveBlocker::Kind kind);

}  // namespace tarnwick
