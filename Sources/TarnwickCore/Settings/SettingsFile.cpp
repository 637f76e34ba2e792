/*
 * Turns the bytes of settings.json into a checked Settings value. A quick scan looks for a newer
 * version, then the JSON is parsed while the long lists are decoded element by element and set
 * aside; the remaining tree is checked for unknown keys, laid over the defaults and decoded
 * together with those lists. Rules made from "exclude" go in front, the result is validated, and
 * built-in rules chosen by the file's version are added last. The checks of single rules and of
 * the active hours stand apart from reading, so other code can run them on an edit.
 */
#include "Settings/SettingsFile.hpp"

#include <any>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string_view>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "Foundation/Glob.hpp"
#include "Foundation/PrintableText.hpp"
#include "Foundation/StandardPath.hpp"
#include "Platform/PosixError.hpp"
#include "Settings/DecodingError.hpp"
#include "Settings/FileContents.hpp"
#include "Settings/JsonDecoder.hpp"
#include "Settings/JsonText.hpp"
#include "Settings/UnicodeText.hpp"
#include "Waste/WasteMatcher.hpp"

namespace tarnwick {

namespace {

using Json = nlohmann::json;

// The default settings as a JSON object: the source of the allowed keys and
// of every value a file leaves out.
Json dictionary(const Settings& settings) {
    Json tree = JsonText::parse(JsonText::dump(Json(settings), false));
    return tree.is_object() ? tree : Json::object();
}

std::string versionText(const Json& value) {
    if (value.is_number()) return JsonText::numberText(value);
    return value.dump();
}

std::int64_t fileVersion(const Json& root) {
    auto it = root.find("version");
    // A file without the key counts as version 1, which limits it to v1Keys() and makes
    // parseQuoting treat it as the oldest format.
    if (it == root.end()) return 1;
    const Json& v = *it;
    bool ok = false;
    std::int64_t version = 0;
    if (v.is_number_integer()) {
        version = v.get<std::int64_t>();
        ok = true;
    } else if (v.is_number_unsigned()) {
        ok = v.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX);
        if (ok) version = static_cast<std::int64_t>(v.get<std::uint64_t>());
    } else if (v.is_number_float()) {
        double d = v.get<double>();
        // 7.0 passes as 7 and 6.5 fails; not-a-number fails too, as it equals nothing. The upper
        // bound is exclusive because 2^63 is a double but no longer an int64, and casting it would
        // be undefined.
        ok = std::trunc(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0;
        if (ok) version = static_cast<std::int64_t>(d);
    }
    if (!ok || version < 1) {
        throw SettingsError("key \"version\": unsupported value " + versionText(v) +
                            ", expected a whole number from 1");
    }
    return version;
}

bool allowed(const std::vector<std::string>& keys, const std::string& key) {
    for (const auto& k : keys) {
        if (k == key) return true;
    }
    return false;
}

// Keys come out of a JSON object in ascending byte order, which is the order
// in which the first unknown key is named.
void checkKeys(const Json& object, const std::vector<std::string>& keys, const std::string& prefix,
               std::int64_t version, std::vector<std::string>& warnings) {
    for (const auto& [key, value] : object.items()) {
        (void)value;
        if (allowed(keys, key)) continue;
        // Version 7 or lower ends here at the first unknown key. A file of version 8 gets one
        // warning per key and goes on loading.
        if (version <= Settings::currentVersion) throw SettingsError("unknown key \"" + prefix + key + "\"");
        warnings.push_back("unknown key \"" + prefix + key + "\" ignored (file version " + std::to_string(version) +
                           ")");
    }
}

std::vector<std::string> objectKeys(const Json& object) {
    std::vector<std::string> out;
    for (const auto& [key, value] : object.items()) {
        (void)value;
        out.push_back(key);
    }
    return out;
}

// What an "exclude" list yields: skip rules in the order of its entries, and a warning for each
// entry that makes no rule.
struct Legacy {
    std::vector<SettingsRule> rules;
    std::vector<std::string> warnings;
};

Legacy legacyRules(const Json& value) {
    const std::string listError = "key \"exclude\": expected a list of strings";
    if (!value.is_array()) throw SettingsError(listError);
    for (const auto& entry : value) {
        if (!entry.is_string()) throw SettingsError(listError);
    }
    Legacy out;
    for (const auto& element : value) {
        const auto& entry = element.get_ref<const std::string&>();
        if (entry.empty()) throw SettingsError("\"exclude\" entries must not be empty");
        // Asked first, so an absolute entry that counts as a pattern is kept as written and not
        // standardized as a path.
        if (Glob::isGlob(entry)) {
            if (auto problem = Glob::problem(entry)) throw SettingsError("\"exclude\": " + *problem);
            out.rules.push_back(SettingsRule::skip(entry));
        } else if (entry.front() == '/') {
            out.rules.push_back(SettingsRule::skip(standardizedPath(entry)));
        } else if (entry.rfind("~/", 0) == 0) {
            out.rules.push_back(SettingsRule::skip(entry));
        } else {
            out.warnings.push_back("\"exclude\" entry \"" + entry +
                                   "\" is neither an absolute path nor a pattern: it never matched, so no rule was made");
        }
    }
    return out;
}

// Infinity would satisfy x >= 0, hence the separate test for a finite value. Zero passes this one
// and fails finiteAboveZero.
bool finiteAtLeastZero(double x) { return std::isfinite(x) && x >= 0; }
bool finiteAboveZero(double x) { return std::isfinite(x) && x > 0; }

// Text that is not UTF-8 can reach a settings value but can never be written
// to settings.json; saying so here keeps the user's edit from failing later at
// the write. Paths (roots, globs, duplicate sources) are written in a form
// that holds any bytes, as the file system gives them.
void textProblems(const Settings& s, std::vector<std::string>& problems) {
    auto check = [&](const std::string& text, const std::string& where) {
        if (!UnicodeText::isValidUTF8(text)) problems.push_back("\"" + where + "\" is not valid UTF-8 text");
    };
    auto checkList = [&](const std::vector<std::string>& list, const std::string& where) {
        for (std::size_t i = 0; i < list.size(); ++i) check(list[i], where + "[" + std::to_string(i) + "]");
    };
    check(s.activeHours, "activeHours");
    for (std::size_t i = 0; i < s.rules.size(); ++i) {
        const auto& rule = s.rules[i];
        std::string where = "rules[" + std::to_string(i) + "]";
        if (rule.extensions) checkList(*rule.extensions, where + ".extensions");
    }
    checkList(s.wasteDisabled, "wasteDisabled");
    for (std::size_t i = 0; i < s.wastePatterns.size(); ++i) {
        const auto& p = s.wastePatterns[i];
        std::string where = "wastePatterns[" + std::to_string(i) + "]";
        check(p.pattern, where + ".pattern");
        check(p.kind, where + ".kind");
        if (p.category) check(*p.category, where + ".category");
    }
}

// Exactly two characters: "07" gives 7, "+7" gives 7 as well, and "7" or "-7" gives nothing.
std::optional<std::int64_t> twoDigits(const std::string& field) {
    if (field.size() != 2) return std::nullopt;
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (field[0] == '+' && digit(field[1])) return field[1] - '0';
    if (digit(field[0]) && digit(field[1])) return (field[0] - '0') * 10 + (field[1] - '0');
    return std::nullopt;
}

// Empty fields count, so "22:00-" splits at the dash into "22:00" and "". A caller that demands
// two fields thus sees a stray separator instead of losing it.
std::vector<std::string> splitKeepingEmpty(const std::string& text, char separator) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        auto at = text.find(separator, start);
        if (at == std::string::npos) {
            out.push_back(text.substr(start));
            return out;
        }
        out.push_back(text.substr(start, at - start));
        start = at + 1;
    }
}

std::optional<std::int64_t> clockTime(const std::string& text) {
    auto fields = splitKeepingEmpty(text, ':');
    if (fields.size() != 2) return std::nullopt;
    auto hour = twoDigits(fields[0]);
    auto minute = twoDigits(fields[1]);
    // Hours run from 0 to 23, so "24:00" is refused. "22:30" gives 22 * 60 + 30 = 1350, and the
    // largest result is 1439.
    if (!hour || !minute || *hour > 23 || *minute > 59) return std::nullopt;
    return *hour * 60 + *minute;
}

// Whether the top-level "version" may name a version newer than this
// program's, looked up in the bytes before they are read as JSON: a newer
// file turns unknown keys into warnings, all of which must then be kept.
bool versionMayBeNewer(std::span<const std::uint8_t> bytes) {
    // Not a parser: it follows nesting and steps over strings, so that brackets inside them do not
    // count. When in doubt it answers true, which costs only memory, because fileVersion later
    // decides from the parsed tree whether unknown keys are errors or warnings.
    std::size_t depth = 0;
    for (std::size_t at = 0; at < bytes.size(); ++at) {
        const std::uint8_t byte = bytes[at];
        if (byte == '"') {
            const std::size_t start = ++at;
            bool escaped = false;
            while (at < bytes.size() && bytes[at] != '"') {
                // The byte after a backslash is stepped over with it, so an escaped quote does not
                // end the string.
                if (bytes[at] == '\\') {
                    escaped = true;
                    ++at;
                }
                ++at;
            }
            // Here "at" stands on the closing quote, or past the end for an unclosed string. Only
            // depth 1 can hold a top-level key, and the colon test below tells a key from a string
            // value.
            if (depth != 1 || at >= bytes.size()) continue;
            std::size_t next = at + 1;
            while (next < bytes.size() && std::isspace(bytes[next])) ++next;
            if (next >= bytes.size() || bytes[next] != ':') continue;
            // A key spelled with escapes may be "version" too.
            if (escaped) return true;
            if (std::string_view(reinterpret_cast<const char*>(bytes.data() + start), at - start) != "version") continue;
            ++next;
            while (next < bytes.size() && std::isspace(bytes[next])) ++next;
            std::string number;
            while (next < bytes.size() && std::strchr("+-.0123456789eE", bytes[next]) && number.size() < 40)
                number += static_cast<char>(bytes[next++]);
            char* end = nullptr;
            const double version = std::strtod(number.c_str(), &end);
            // No number at all, as in "version": null, or one that strtod cannot read to its end
            // counts as maybe newer. strtod also takes 1e1 as 10.
            if (number.empty() || *end != '\0') return true;
            if (version > static_cast<double>(Settings::currentVersion)) return true;
        } else if (byte == '{' || byte == '[') {
            ++depth;
        } else if ((byte == '}' || byte == ']') && depth > 0) {
            --depth;
        }
    }
    return false;
}

// The long lists of the top-level object, read element by element so that a
// list of millions never stands in memory as a tree: each element is decoded
// as soon as it is read, as Settings::decode decodes that key, and its keys
// are checked as checkKeys would. What is kept is what the settings keep,
// until the first element that fails, after which nothing more is decoded.
class ListReadings {
public:
    explicit ListReadings(bool keepEveryUnknownKey) : keepEveryUnknownKey_(keepEveryUnknownKey) {}

    static bool takes(const std::string& key) {
        return key == "include" || key == "rules" || key == "wasteDisabled" || key == "wastePatterns" ||
               key == "dedupSourceFolders";
    }

    void element(const std::string& key, std::size_t index, const Json& value) {
        JsonDecoder::ReadAhead& ahead = aheads_[key];
        // Comes before the test for a failure, so unknown keys are found even in elements after
        // one that could not be decoded. parseQuoting reports them ahead of the decoding error.
        if (key == "rules" || key == "wastePatterns") noteUnknownKeys(key, index, value);
        if (ahead.failure) return;
        try {
            const JsonDecoder decoder(value, CodingPath{key, static_cast<std::int64_t>(index)});
            if (key == "rules") {
                add(ahead, SettingsRule::decode(decoder));
            } else if (key == "wastePatterns") {
                add(ahead, WastePatternSetting::decode(decoder));
            } else if (key == "wasteDisabled") {
                add(ahead, decoder.string());
            } else {
                add(ahead, decoder.filePath());
            }
        } catch (...) {
            // Kept instead of thrown, so the parser reads on to the end; a syntax error or unknown
            // key further on is then reported first.
            ahead.failure = std::current_exception();
            ahead.values.reset();  // never read
        }
    }

    // The first key of the list's objects that no object of it may hold
    // ("rules[3].name"), and every such key in order when they were kept.
    const std::optional<std::string>& firstUnknownKey(const std::string& key) const {
        static const auto& none = *new std::optional<std::string>;
        auto it = firstUnknown_.find(key);
        return it == firstUnknown_.end() ? none : it->second;
    }
    const std::vector<std::string>& unknownKeys(const std::string& key) { return unknown_[key]; }

    JsonDecoder::ReadAheads& aheads() { return aheads_; }

private:
    template <class T>
    static void add(JsonDecoder::ReadAhead& ahead, T&& value) {
        using Value = std::decay_t<T>;
        // The first value fixes the type inside the any. Since element() decodes a given key to
        // one type throughout, the cast below fits; a key decoded to two types would throw
        // std::bad_any_cast.
        if (!ahead.values.has_value()) ahead.values = std::vector<Value>();
        std::any_cast<std::vector<Value>&>(ahead.values).push_back(std::forward<T>(value));
    }

    void noteUnknownKeys(const std::string& key, std::size_t index, const Json& value) {
        if (!value.is_object()) return;
        const auto& keys = key == "rules" ? SettingsRule::keys() : WastePatternSetting::keys();
        for (const auto& [name, ignored] : value.items()) {
            (void)ignored;
            if (allowed(keys, name)) continue;
            std::string text = key + "[" + std::to_string(index) + "]." + name;
            if (!firstUnknown_[key]) firstUnknown_[key] = text;
            // One text per list is enough for an error; the full set is gathered only when the
            // file may be newer and needs a warning for each key.
            if (!keepEveryUnknownKey_) return;
            unknown_[key].push_back(std::move(text));
        }
    }

    bool keepEveryUnknownKey_;
    JsonDecoder::ReadAheads aheads_;
    std::map<std::string, std::optional<std::string>> firstUnknown_;
    std::map<std::string, std::vector<std::string>> unknown_;
};

}  // namespace

const std::vector<std::string>& SettingsFile::v1Keys() {
    // Never destroyed: a thread still running while the process exits may use it.
    static const auto& keys = *new std::vector<std::string>{"include",    "exclude", "cooldownHours", "ratioThreshold",
                                                            "minSizeKiB", "dryRun",  "paused"};
    return keys;
}

LoadedSettings SettingsFile::parse(const std::string& text) {
    return parse(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

LoadedSettings SettingsFile::parse(std::span<const std::uint8_t> bytes, const std::function<bool()>& stopRequested) {
    // Warnings quote keys and values of the file, as errors do; they must
    // print as one line whatever the file holds.
    LoadedSettings loaded = parseQuoting(bytes, stopRequested);
    for (auto& warning : loaded.warnings) warning = PrintableText::escaped(warning);
    return loaded;
}

LoadedSettings SettingsFile::parseQuoting(std::span<const std::uint8_t> bytes,
                                          const std::function<bool()>& stopRequested) {
    // Needed before parsing: elements are checked as they are read, and the "version" key may
    // stand after the lists in the file.
    ListReadings lists(versionMayBeNewer(bytes));
    JsonText::Streamed streamed;
    streamed.takes = &ListReadings::takes;
    streamed.element = [&lists](const std::string& key, std::size_t index, Json& element) {
        lists.element(key, index, element);
    };
    streamed.stopRequested = stopRequested;
    Json root;
    try {
        root = JsonText::parse(bytes, streamed);
    } catch (const JsonText::SyntaxError& e) {
        throw SettingsError(std::string("not valid JSON: ") + e.what());
    }
    if (!root.is_object()) throw SettingsError("the top level must be a JSON object");

    LoadedSettings loaded;
    // Read before the other checks, since it decides between error and warning, which keys are
    // allowed, and which built-in rules are added.
    loaded.fileVersion = fileVersion(root);
    const auto version = loaded.fileVersion;

    Json defaults = dictionary(Settings());
    auto topKeys = objectKeys(defaults);
    // Settings has no such member, so the defaults do not list it; without this line every file
    // with "exclude" would be refused or warned about.
    topKeys.push_back("exclude");
    std::vector<std::string> churnKeys;
    if (auto churn = defaults.find("churn"); churn != defaults.end() && churn->is_object()) {
        churnKeys = objectKeys(*churn);
    }
    checkKeys(root, topKeys, "", version, loaded.warnings);
    if (auto churn = root.find("churn"); churn != root.end() && churn->is_object()) {
        checkKeys(*churn, churnKeys, "churn.", version, loaded.warnings);
    }
    // The objects of the two lists of objects were checked as they were read.
    for (const char* list : {"rules", "wastePatterns"}) {
        const auto& first = lists.firstUnknownKey(list);
        if (!first) continue;
        if (version <= Settings::currentVersion) throw SettingsError("unknown key \"" + *first + "\"");
        for (const auto& key : lists.unknownKeys(list))
            loaded.warnings.push_back("unknown key \"" + key + "\" ignored (file version " + std::to_string(version) +
                                      ")");
    }

    if (version == 1) {
        // Keys outside the current set have been refused above, so what fails here is a known key
        // that the first format lacks: "dedupMode" in a file without "version" gives the error
        // that it needs version 2.
        for (const auto& key : objectKeys(root)) {
            if (key == "version") continue;
            if (!allowed(v1Keys(), key)) throw SettingsError("key \"" + key + "\" needs \"version\": 2");
        }
    }

    Legacy legacy;
    if (auto exclude = root.find("exclude"); exclude != root.end()) {
        legacy = legacyRules(*exclude);
        loaded.warnings.insert(loaded.warnings.end(), legacy.warnings.begin(), legacy.warnings.end());
    }

    Json merged = defaults;
    for (const auto& [key, value] : root.items()) {
        // Neither goes into the tree: "version" is set after the loop and "exclude" has become
        // rules.
        if (key == "version" || key == "exclude") continue;
        loaded.fileKeys.insert(key);
        auto slot = merged.find(key);
        // Churn is merged key by key: a file with only "baseDays" in it keeps the other churn
        // defaults, and both "churn" and "churn.baseDays" are recorded. Other keys replace their
        // default whole.
        if (key == "churn" && value.is_object() && slot != merged.end() && slot->is_object()) {
            for (const auto& [churnKey, churnValue] : value.items()) {
                (*slot)[churnKey] = churnValue;
                loaded.fileKeys.insert("churn." + churnKey);
            }
        } else {
            merged[key] = value;
        }
    }
    // The settings in memory are in the current format; the version found in the file survives in
    // loaded.fileVersion.
    merged["version"] = Settings::currentVersion;

    Settings settings;
    try {
        settings = Settings::decode(JsonDecoder(merged, lists.aheads()));
    } catch (const DecodingError& e) {
        throw SettingsError(e.what());
    }

    // A version 1 file with one usable "exclude" entry ends up with that rule followed by the
    // default rules. Marking "rules" as present in the file also lets the step after validation
    // run for it.
    if (!legacy.rules.empty()) {
        auto rules = legacy.rules;
        rules.insert(rules.end(), settings.rules.begin(), settings.rules.end());
        settings.rules = std::move(rules);
        loaded.fileKeys.insert("rules");
    }

    // Runs before built-in rules are inserted, so an index such as rules[2] in a message is not
    // shifted by them.
    validate(settings);

    // A file that brought no rules has already taken the default ones and is left alone.
    if (version < Settings::currentVersion && loaded.fileKeys.count("rules")) {
        std::vector<const std::vector<SettingsRule>*> offered;
        // Versions 1 and 2 are offered all three lists, 3 the last two, 4 only the cloud list, and
        // 5 and 6 none.
        if (version <= 2) offered = {&Settings::mediaSkips(), &Settings::codeSkips(), &Settings::cloudSkips()};
        else if (version == 3) offered = {&Settings::codeSkips(), &Settings::cloudSkips()};
        else if (version == 4) offered = {&Settings::cloudSkips()};
        std::vector<SettingsRule> missing;
        for (const auto* list : offered) {
            for (const auto& rule : *list) {
                bool present = false;
                for (const auto& existing : settings.rules) {
                    // Only an equal rule counts as present: one the user has changed no longer
                    // matches, and the built-in form is added beside it.
                    if (existing == rule) {
                        present = true;
                        break;
                    }
                }
                if (!present) missing.push_back(rule);
            }
        }
        // Order afterwards: legacy rules, added rules, then the rest. With 2 legacy rules and 1
        // missing one, the insertion is at index 2 and the rule that stood there moves to 3.
        settings.rules.insert(settings.rules.begin() + static_cast<std::ptrdiff_t>(legacy.rules.size()),
                              missing.begin(), missing.end());
    }

    loaded.settings = std::move(settings);
    return loaded;
}

LoadedSettings SettingsFile::load(const std::string& path) {
    std::vector<std::uint8_t> bytes;
    try {
        bytes = FileContents::read(path);
    } catch (const PosixError& e) {
        throw SettingsError("cannot read " + path + ": " + FileContents::failureText(e));
    }
    return parse(bytes);
}

// Each text begins with its own joint, a dot, a space or a colon, so that "rules[3]" gives
// "rules[3].glob must not be empty". SettingsChecks passes an empty prefix and strips that joint,
// so a new message must keep to this form.
std::vector<std::string> SettingsFile::ruleProblems(const SettingsRule& rule, const std::string& prefix) {
    std::vector<std::string> out;
    if (rule.glob && rule.glob->empty()) out.push_back(prefix + ".glob must not be empty");
    if (rule.glob) {
        if (auto problem = Glob::problem(*rule.glob)) out.push_back(prefix + ".glob: " + *problem);
    }
    if (rule.extensions) {
        bool bad = rule.extensions->empty();
        for (const auto& e : *rule.extensions) bad = bad || e.empty();
        if (bad) out.push_back(prefix + ".extensions must be a list of non-empty strings");
    }
    if ((rule.minSizeKiB && *rule.minSizeKiB < 0) || (rule.maxSizeKiB && *rule.maxSizeKiB < 0)) {
        out.push_back(prefix + " sizes must be 0 or more");
    }
    // An unset minimum counts as 0, so a lone maximum of -1 gives this message besides the one
    // above. Equal sizes pass.
    if (rule.maxSizeKiB && *rule.maxSizeKiB < rule.minSizeKiB.value_or(0)) {
        out.push_back(prefix + ".minSizeKiB must not exceed maxSizeKiB");
    }
    // The range is negated as a whole: not-a-number fails every comparison, so it is reported,
    // where testing for <= 0 or > 1 would let it through.
    if (rule.ratioThreshold && !(*rule.ratioThreshold > 0 && *rule.ratioThreshold <= 1)) {
        out.push_back(prefix + ".ratioThreshold must be above 0 and at most 1");
    }
    if ((rule.cooldownHours && !(*rule.cooldownHours >= 0)) || (rule.minAgeDays && !(*rule.minAgeDays >= 0))) {
        out.push_back(prefix + " cooldownHours and minAgeDays must be 0 or more");
    }
    // What counts is that a field is set, whatever its value: a rule of another action with
    // cooldownHours 0 is reported as well.
    if (rule.action != SettingsRule::Action::compress && (rule.cooldownHours || rule.ratioThreshold || rule.minAgeDays)) {
        out.push_back(prefix + ": only a compress rule may set cooldownHours, minAgeDays or ratioThreshold");
    }
    return out;
}

// Problems are collected, not thrown one by one, so the user sees them together; a check added
// here must push to the list before the joining below.
void SettingsFile::validate(const Settings& s) {
    std::vector<std::string> problems;
    if (s.include.empty()) problems.push_back("\"include\" must list at least one root");
    for (const auto& root : s.include) {
        if (root.empty() || root.front() != '/') {
            problems.push_back("\"include\" entries must be absolute paths");
            // One message stands for the whole list, however many entries are wrong.
            break;
        }
    }
    if (!finiteAtLeastZero(s.cooldownHours)) problems.push_back("\"cooldownHours\" must be 0 or more");
    if (!finiteAtLeastZero(s.minAgeDays)) problems.push_back("\"minAgeDays\" must be 0 or more");
    if (!s.activeHours.empty() && !activeWindow(s.activeHours)) {
        problems.push_back("\"activeHours\" must be empty or HH:MM-HH:MM with different ends");
    }
    if (!(s.ratioThreshold > 0 && s.ratioThreshold <= 1)) {
        problems.push_back("\"ratioThreshold\" must be above 0 and at most 1");
    }
    if (s.minSizeKiB < 0) problems.push_back("\"minSizeKiB\" must be 0 or more");
    if (!finiteAboveZero(s.maxSizeGiB)) problems.push_back("\"maxSizeGiB\" must be above 0");
    if (!finiteAtLeastZero(s.idleMinutes)) problems.push_back("\"idleMinutes\" must be 0 or more");
    if (s.filesPerMinute < 1) problems.push_back("\"filesPerMinute\" must be 1 or more");
    if (!(s.churn.baseDays > 0)) problems.push_back("\"churn.baseDays\" must be above 0");
    if (!(s.churn.baseDays <= s.churn.capDays)) problems.push_back("\"churn.capDays\" must be at least \"churn.baseDays\"");
    if (s.churn.directoryStrikes < 1) problems.push_back("\"churn.directoryStrikes\" must be 1 or more");
    for (std::size_t i = 0; i < s.rules.size(); ++i) {
        auto found = ruleProblems(s.rules[i], "rules[" + std::to_string(i) + "]");
        problems.insert(problems.end(), found.begin(), found.end());
    }
    if (!finiteAboveZero(s.dedupMinSizeMiB)) problems.push_back("\"dedupMinSizeMiB\" must be above 0");
    if (!finiteAtLeastZero(s.dedupMinAgeDays)) problems.push_back("\"dedupMinAgeDays\" must be 0 or more");
    if (!finiteAtLeastZero(s.dedupRescanDays)) problems.push_back("\"dedupRescanDays\" must be 0 or more");
    for (const auto& folder : s.dedupSourceFolders) {
        // rfind from position 0 can match only at the start, so this is a prefix test; "~" alone
        // is refused.
        if (folder.rfind("/", 0) != 0 && folder.rfind("~/", 0) != 0) {
            problems.push_back("\"dedupSourceFolders\" entries must start with / or ~/");
            break;
        }
    }
    for (std::size_t i = 0; i < s.wastePatterns.size(); ++i) {
        auto found = WasteMatcher::problems(s.wastePatterns[i], "wastePatterns[" + std::to_string(i) + "]");
        problems.insert(problems.end(), found.begin(), found.end());
    }
    textProblems(s, problems);
    if (problems.empty()) return;
    std::string message;
    for (const auto& problem : problems) {
        if (!message.empty()) message += "; ";
        message += problem;
    }
    throw SettingsError(message);
}

std::optional<SettingsFile::Window> SettingsFile::activeWindow(const std::string& text) {
    auto ends = splitKeepingEmpty(text, '-');
    if (ends.size() != 2) return std::nullopt;
    auto start = clockTime(ends[0]);
    auto end = clockTime(ends[1]);
    // Only equal ends are refused. "22:00-06:00" gives 1320 and 360, so a start after its end is
    // valid and whoever uses the window must allow for one that passes midnight.
    if (!start || !end || *start == *end) return std::nullopt;
    return Window{*start, *end};
}

}  // namespace tarnwick
