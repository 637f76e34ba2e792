#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "Settings/ChurnSettings.hpp"
#include "Settings/DedupMode.hpp"
#include "Settings/SettingsRule.hpp"
#include "Settings/UserFolders.hpp"
#include "Settings/WastePatternSetting.hpp"

namespace tarnwick {

class JsonDecoder;
class ScopeProvider;
class WasteCatalogSource;
struct ActiveWasteEntries;

// The whole user configuration: the keys of settings.json, each with its
// default. Passed by copy; every holder works on its own value.
struct Settings {
    static constexpr std::int64_t currentVersion = 7;

    std::int64_t version = currentVersion;
    std::vector<std::string> include = defaultInclude();
    double cooldownHours = 6.0;
    double minAgeDays = 0.0;
    std::string activeHours;
    double ratioThreshold = 0.85;
    std::int64_t minSizeKiB = 16;
    double maxSizeGiB = 4.0;
    std::vector<SettingsRule> rules = defaultRules();
    ChurnSettings churn;
    bool dryRun = true;
    bool paused = false;
    bool welcomeShown = false;
    bool pauseOnBattery = true;
    bool pauseWhenHot = true;
    double idleMinutes = 5.0;
    std::int64_t filesPerMinute = 200;
    std::vector<std::string> wasteDisabled;
    std::vector<WastePatternSetting> wastePatterns;
    DedupMode dedupMode = DedupMode::suggest;
    double dedupMinSizeMiB = 1.0;
    double dedupMinAgeDays = 7.0;
    std::vector<std::string> dedupSourceFolders = defaultDedupSources();
    bool dedupSpotlight = true;
    double dedupRescanDays = 30.0;

    // Strings compare by canonical equivalence, doubles numerically, lists
    // element by element.
    bool operator==(const Settings& other) const;

    // The home folder as the process sees it now.
    static std::vector<std::string> defaultInclude();

    // Built-in rule lists, made once per process from the user's folders as
    // they are at first use: the media folders, the executable and bundle
    // rules, the cloud-synchronised folders (also the default duplicate
    // source folders).
    static const std::vector<SettingsRule>& mediaSkips();
    static const std::vector<SettingsRule>& codeSkips();
    static const std::vector<SettingsRule>& cloudSkips();
    static const std::vector<SettingsRule>& defaultRules();
    static const std::vector<std::string>& defaultDedupSources();
    static const UserFolders& userFolders();

    // The same lists for given folders.
    static std::vector<SettingsRule> mediaSkips(const UserFolders& folders);
    static std::vector<SettingsRule> cloudSkips(const UserFolders& folders);
    static std::vector<SettingsRule> defaultRules(const UserFolders& folders);

    // The support folder followed by "settings.json", worked out on each call.
    static std::string fileURL();

    // cooldownHours in whole seconds, cut toward zero; saturates at the
    // limits of a signed 64-bit integer (0 for not-a-number).
    std::int64_t cooldownSeconds() const;

    // Writes the settings as pretty-printed JSON with sorted keys, atomically:
    // a reader sees the old file or the new one. Creates missing folders.
    void save(const std::string& path) const;

    // Editing operations of the settings window. None saves or validates.
    void addRoot(const std::string& path);
    bool removeRoot(const std::string& path);
    // The provider's default roots replace "include"; none leaves it as it is.
    void resetRoots(const ScopeProvider& provider);
    // The defaults, with the provider's default roots when it has any.
    static Settings newInstall(const ScopeProvider& provider);
    void moveRules(const std::set<std::int64_t>& fromOffsets, std::int64_t toOffset);
    bool replaceRule(std::int64_t at, const SettingsRule& expecting, const SettingsRule& with);
    void removeRule(std::int64_t at);

    // The catalog's entries, then the user's patterns, without the disabled
    // ids. A failing catalog gives its error and the user's entries only.
    ActiveWasteEntries activeWasteEntries(const WasteCatalogSource& catalog) const;

    // Exclusions of cleanup suggestions, kept as path skips at the front of
    // the rules. An item already excluded leaves the settings unchanged.
    Settings excludingWasteItem(const std::string& path) const;
    // None for text that is empty once trimmed or can never match.
    std::optional<Settings> excludingWastePattern(const std::string& text) const;
    // "**/" and the item's last name: that name anywhere. Each byte of the
    // name that is not UTF-8 becomes "?", so that the pattern is text that
    // an editor keeps and still matches the name.
    static std::string suggestedWastePattern(const std::string& path);

    static Settings decode(const JsonDecoder& decoder);
};

// All 25 keys, always; a rule's unset fields are left out.
void to_json(nlohmann::json& out, const Settings& settings);

}  // namespace tarnwick
