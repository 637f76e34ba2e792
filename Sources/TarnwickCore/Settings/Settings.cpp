/*
 * Builds the default settings, compares settings, carries them to and from JSON, and edits their
 * roots and rules. The default lists are made on first use from the user's folders and then shared
 * by reference for the life of the process. to_json() and decode() must agree on every key, since
 * decode() asks for each one as required; save() goes through to_json() and writes the file. The
 * editing methods change only the object in memory, so a caller that wants to keep an edit must
 * save it.
 */
#include "Settings/Settings.hpp"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "Foundation/PathText.hpp"
#include "Foundation/ScopeProvider.hpp"
#include "Foundation/TarnwickPaths.hpp"
#include "Settings/FileContents.hpp"
#include "Settings/JsonDecoder.hpp"
#include "Settings/JsonText.hpp"
#include "Settings/UnicodeText.hpp"

namespace tarnwick {

namespace {

// Order counts, but Unicode spelling does not: "é" as one character equals "e" followed by a
// combining accent.
bool sameStrings(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (!UnicodeText::canonicallyEqual(a[i], b[i])) return false;
    }
    return true;
}

}  // namespace

std::vector<std::string> Settings::defaultInclude() {
    // Programs live in system folders, which are excluded anyway. A home of
    // "/" (a service's) would be the whole system disk: no root then.
    const std::string home = TarnwickPaths::homeDirectory();
    if (home == "/") return {};
    return {home};
}

std::vector<SettingsRule> Settings::mediaSkips(const UserFolders& folders) {
    return {SettingsRule::skip(folders.music), SettingsRule::skip(folders.videos),
            SettingsRule::skip(folders.pictures)};
}

std::vector<SettingsRule> Settings::cloudSkips(const UserFolders& folders) {
    std::vector<SettingsRule> built;
    for (const auto& folder : folders.cloud) built.push_back(SettingsRule::skip(folder));
    return built;
}

std::vector<SettingsRule> Settings::defaultRules(const UserFolders& folders) {
    std::vector<SettingsRule> built = mediaSkips(folders);
    // codeSkips() returns a reference to one static list, so both calls give iterators into the
    // same vector.
    built.insert(built.end(), codeSkips().begin(), codeSkips().end());
    // This overload returns by value, so the list needs a name: begin() and end() of two separate
    // calls would belong to different vectors.
    const auto cloud = cloudSkips(folders);
    built.insert(built.end(), cloud.begin(), cloud.end());
    return built;
}

// The folders are read on the first call and then kept, so a change to them shows only after a
// restart. Threads that arrive together wait for a single initialisation.
const UserFolders& Settings::userFolders() {
    // Never destroyed: a thread still running while the process exits may use it.
    static const auto& folders = *new UserFolders(UserFolders::current());
    return folders;
}

// Built on the cached folders, while the overload with an argument works on whatever folders it is
// given. The same holds for the cloud and default rules below.
const std::vector<SettingsRule>& Settings::mediaSkips() {
    // Never destroyed: a thread still running while the process exits may use it.
    static const auto& list = *new std::vector<SettingsRule>(mediaSkips(userFolders()));
    return list;
}

const std::vector<SettingsRule>& Settings::codeSkips() {
    // Never destroyed: a thread still running while the process exits may use it.
    static const auto& list = *new std::vector<SettingsRule>([] {
        std::vector<SettingsRule> built;
        // This rule names no path, so it needs the file's mode and cannot prune. Being a skip, it
        // does not stop the path skips after it from pruning.
        SettingsRule executable(SettingsRule::Action::skip);
        executable.executable = true;
        built.push_back(executable);
        for (const char* suffix : {".app", ".framework", ".xpc", ".appex", ".bundle", ".plugin"}) {
            built.push_back(SettingsRule::skip(std::string("**/*") + suffix + "/**"));
        }
        return built;
    }());
    return list;
}

const std::vector<SettingsRule>& Settings::cloudSkips() {
    // Never destroyed: a thread still running while the process exits may use it.
    static const auto& list = *new std::vector<SettingsRule>(cloudSkips(userFolders()));
    return list;
}

const std::vector<SettingsRule>& Settings::defaultRules() {
    // Never destroyed: a thread still running while the process exits may use it.
    static const auto& list = *new std::vector<SettingsRule>(defaultRules(userFolders()));
    return list;
}

// The same cloud folders that cloudSkips() turns into rules, here as plain paths.
const std::vector<std::string>& Settings::defaultDedupSources() {
    // Never destroyed: a thread still running while the process exits may use it.
    static const auto& list = *new std::vector<std::string>(userFolders().cloud);
    return list;
}

std::string Settings::fileURL() {
    return TarnwickPaths::supportDirectory() + "/settings.json";
}

std::int64_t Settings::cooldownSeconds() const {
    // Fractions of a second are dropped: 0.5 hours gives 1800, and 1.0001 hours gives 3600.
    double seconds = std::trunc(cooldownHours * 3600.0);
    // NaN has to go first: it fails both range tests below and would reach the cast, whose result
    // is then undefined.
    if (std::isnan(seconds)) return 0;
    // The limit is 2^63, which a double holds exactly, whereas INT64_MAX is not representable as
    // one. The lower limit itself still fits, hence the strict comparison there.
    if (seconds >= 9223372036854775808.0) return INT64_MAX;
    if (seconds < -9223372036854775808.0) return INT64_MIN;
    return static_cast<std::int64_t>(seconds);
}

// Every new field must be added here as well as in to_json() and decode(); left out here, two
// settings that differ in it would count as equal. Paths, active hours and the disabled waste
// names compare by canonical Unicode form, numbers exactly.
bool Settings::operator==(const Settings& o) const {
    return version == o.version && sameStrings(include, o.include) && cooldownHours == o.cooldownHours &&
           minAgeDays == o.minAgeDays && UnicodeText::canonicallyEqual(activeHours, o.activeHours) &&
           ratioThreshold == o.ratioThreshold && minSizeKiB == o.minSizeKiB && maxSizeGiB == o.maxSizeGiB &&
           rules == o.rules && churn == o.churn && dryRun == o.dryRun && paused == o.paused &&
           welcomeShown == o.welcomeShown && pauseOnBattery == o.pauseOnBattery && pauseWhenHot == o.pauseWhenHot &&
           idleMinutes == o.idleMinutes && filesPerMinute == o.filesPerMinute &&
           sameStrings(wasteDisabled, o.wasteDisabled) && wastePatterns == o.wastePatterns &&
           dedupMode == o.dedupMode && dedupMinSizeMiB == o.dedupMinSizeMiB && dedupMinAgeDays == o.dedupMinAgeDays &&
           sameStrings(dedupSourceFolders, o.dedupSourceFolders) && dedupSpotlight == o.dedupSpotlight &&
           dedupRescanDays == o.dedupRescanDays;
}

namespace {

// Paths carry whatever bytes the file system gave them; JSON text is UTF-8.
nlohmann::json pathList(const std::vector<std::string>& paths) {
    // Starting from an array makes an empty list come out as [] and not as null.
    nlohmann::json list = nlohmann::json::array();
    for (const auto& path : paths) list.push_back(PathText::encoded(path));
    return list;
}

}  // namespace

void to_json(nlohmann::json& out, const Settings& s) {
    out = nlohmann::json::object();
    out["version"] = s.version;
    out["include"] = pathList(s.include);
    out["cooldownHours"] = s.cooldownHours;
    out["minAgeDays"] = s.minAgeDays;
    out["activeHours"] = s.activeHours;
    out["ratioThreshold"] = s.ratioThreshold;
    out["minSizeKiB"] = s.minSizeKiB;
    out["maxSizeGiB"] = s.maxSizeGiB;
    out["rules"] = s.rules;
    out["churn"] = s.churn;
    out["dryRun"] = s.dryRun;
    out["paused"] = s.paused;
    out["welcomeShown"] = s.welcomeShown;
    out["pauseOnBattery"] = s.pauseOnBattery;
    out["pauseWhenHot"] = s.pauseWhenHot;
    out["idleMinutes"] = s.idleMinutes;
    out["filesPerMinute"] = s.filesPerMinute;
    out["wasteDisabled"] = s.wasteDisabled;
    out["wastePatterns"] = s.wastePatterns;
    // The mode is stored as a word, which decode() turns back with dedupModeFromString().
    out["dedupMode"] = toString(s.dedupMode);
    out["dedupMinSizeMiB"] = s.dedupMinSizeMiB;
    out["dedupMinAgeDays"] = s.dedupMinAgeDays;
    out["dedupSourceFolders"] = pathList(s.dedupSourceFolders);
    out["dedupSpotlight"] = s.dedupSpotlight;
    out["dedupRescanDays"] = s.dedupRescanDays;
}

// Fills a local object and returns it only at the end. Each key is asked for with required(), so
// the defaults of Settings do not stand in for keys that the JSON lacks.
Settings Settings::decode(const JsonDecoder& d) {
    Settings s;
    s.version = d.required("version").integer();
    // Path lists are read with filePaths(), the counterpart of the encoding in pathList(), while
    // ordinary text lists use strings().
    s.include = d.required("include").filePaths();
    s.cooldownHours = d.required("cooldownHours").number();
    s.minAgeDays = d.required("minAgeDays").number();
    s.activeHours = d.required("activeHours").string();
    s.ratioThreshold = d.required("ratioThreshold").number();
    s.minSizeKiB = d.required("minSizeKiB").integer();
    s.maxSizeGiB = d.required("maxSizeGiB").number();
    s.rules = d.required("rules").list<SettingsRule>(&SettingsRule::decode);
    s.churn = ChurnSettings::decode(d.required("churn"));
    s.dryRun = d.required("dryRun").boolean();
    s.paused = d.required("paused").boolean();
    s.welcomeShown = d.required("welcomeShown").boolean();
    s.pauseOnBattery = d.required("pauseOnBattery").boolean();
    s.pauseWhenHot = d.required("pauseWhenHot").boolean();
    s.idleMinutes = d.required("idleMinutes").number();
    s.filesPerMinute = d.required("filesPerMinute").integer();
    s.wasteDisabled = d.required("wasteDisabled").strings();
    s.wastePatterns = d.required("wastePatterns").list<WastePatternSetting>(&WastePatternSetting::decode);
    auto mode = d.required("dedupMode");
    auto modeText = mode.string();
    auto parsed = dedupModeFromString(modeText);
    // The next line reads parsed without a test, so it depends on corrupted() not returning.
    if (!parsed) mode.corrupted("\"" + modeText + "\" is not one of \"off\", \"suggest\", \"automatic\"");
    s.dedupMode = *parsed;
    s.dedupMinSizeMiB = d.required("dedupMinSizeMiB").number();
    s.dedupMinAgeDays = d.required("dedupMinAgeDays").number();
    s.dedupSourceFolders = d.required("dedupSourceFolders").filePaths();
    s.dedupSpotlight = d.required("dedupSpotlight").boolean();
    s.dedupRescanDays = d.required("dedupRescanDays").number();
    return s;
}

void Settings::save(const std::string& path) const {
    // The folder may not exist before the first save, so it is created ahead of the write.
    FileContents::createFolders(FileContents::parentFolder(path));
    nlohmann::json tree = *this;
    std::string text = JsonText::dump(tree, true);
    text.push_back('\n');
    // The span only points at the bytes of text, which therefore has to outlive this call.
    FileContents::writeAtomically(
        path, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

void Settings::addRoot(const std::string& path) {
    // The empty test must come first, as front() needs at least one character. Relative paths and
    // unexpanded "~/" paths are ignored without a word to the caller.
    if (path.empty() || path.front() != '/') return;
    for (const auto& existing : include) {
        // Only an equal path counts as a duplicate; a folder below an existing root is still
        // added.
        if (UnicodeText::canonicallyEqual(existing, path)) return;
    }
    include.push_back(path);
}

bool Settings::removeRoot(const std::string& path) {
    // A sole root is never removed, so this call cannot leave the list empty by taking the last
    // one.
    if (include.size() < 2) return false;
    auto equal = [&](const std::string& entry) { return UnicodeText::canonicallyEqual(entry, path); };
    auto it = std::remove_if(include.begin(), include.end(), equal);
    // When nothing matched, remove_if has moved nothing and the list is still as it was.
    if (it == include.end()) return false;
    include.erase(it, include.end());
    return true;
}

void Settings::resetRoots(const ScopeProvider& provider) {
    auto roots = provider.defaultRoots();
    // A provider without roots leaves the present list in place rather than clearing it.
    if (!roots.empty()) include = std::move(roots);
}

Settings Settings::newInstall(const ScopeProvider& provider) {
    Settings settings;
    settings.resetRoots(provider);
    return settings;
}

// toOffset is a gap in the list as it stands before the move. With rules A B C D, offsets 0 and 2
// and toOffset 4, A and C are taken out, B D remains, and 4 minus 2 puts them at 2: B D A C. The
// set is sorted, so moved rules keep their order among themselves; offsets outside the list are
// dropped.
void Settings::moveRules(const std::set<std::int64_t>& fromOffsets, std::int64_t toOffset) {
    const auto count = static_cast<std::int64_t>(rules.size());
    std::vector<std::int64_t> kept;
    for (auto offset : fromOffsets) {
        if (offset >= 0 && offset < count) kept.push_back(offset);
    }
    if (kept.empty()) return;
    std::vector<SettingsRule> taken;
    std::int64_t before = 0;
    for (auto offset : kept) {
        taken.push_back(rules[static_cast<std::size_t>(offset)]);
        // Each rule taken from in front of the target shifts the insertion point down by one.
        if (offset < toOffset) ++before;
    }
    // Erasing from the back keeps the smaller offsets still to come valid.
    for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
        rules.erase(rules.begin() + *it);
    }
    // A target past the end appends, and a negative one inserts at the front.
    std::int64_t at = std::clamp<std::int64_t>(toOffset - before, 0, static_cast<std::int64_t>(rules.size()));
    rules.insert(rules.begin() + at, taken.begin(), taken.end());
}

bool Settings::replaceRule(std::int64_t at, const SettingsRule& expecting, const SettingsRule& with) {
    if (at < 0 || at >= static_cast<std::int64_t>(rules.size())) return false;
    auto& slot = rules[static_cast<std::size_t>(at)];
    // The caller passes the rule it believes to be at this index. If the list has changed since,
    // the rules differ and nothing is overwritten.
    if (!(slot == expecting)) return false;
    slot = with;
    return true;
}

// An index outside the list is ignored. Removal moves all later rules up one place, so indices
// held from before, including those from a RuleSet, no longer fit.
void Settings::removeRule(std::int64_t at) {
    if (at < 0 || at >= static_cast<std::int64_t>(rules.size())) return;
    rules.erase(rules.begin() + at);
}

}  // namespace tarnwick
