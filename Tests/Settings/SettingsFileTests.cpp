/*
 * Reads, checks and writes the settings file, and pins the exact text of what is refused. Parsing
 * turns bytes into settings of the current version, along with the file's own version, the keys it
 * named and the warnings; a refusal arrives as one settings error. Older versions get the built-in
 * rules they lack, while newer ones may hold unknown keys. Validation gathers its problems in a
 * fixed order. Further tests cover paths of arbitrary bytes, requests to stop, and content or file
 * types that could mislead or block the reader.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

#include "Foundation/PathText.hpp"
#include "Settings/FileContents.hpp"
#include "Settings/JsonText.hpp"
#include "Settings/SettingsChecks.hpp"
#include "Settings/SettingsFile.hpp"
#include "Support/TestVolumes.hpp"

namespace tarnwick {
namespace {

using test::ScopedEnv;
using test::TempDir;

// Order is kept and duplicates stay, so the expected lists below also fix where upgraded rules are
// inserted.
std::vector<SettingsRule> joined(std::initializer_list<std::vector<SettingsRule>> lists) {
    std::vector<SettingsRule> out;
    for (const auto& list : lists) out.insert(out.end(), list.begin(), list.end());
    return out;
}

SettingsRule compressMov() {
    SettingsRule rule(SettingsRule::Action::compress);
    rule.extensions = std::vector<std::string>{"mov"};
    rule.cooldownHours = 48;
    return rule;
}

// One row of the big table. A row with an error text is compared by that text alone; in a row
// without one, version, keys, warnings and settings are all compared.
struct FileCase {
    const char* name;
    std::string bytes;
    std::string error;  // empty: the file reads
    std::int64_t version = 0;
    std::set<std::string> keys;
    std::vector<std::string> warnings;
    std::function<void(Settings&)> expect;  // applied to the defaults
};

// Shared by the rows in which an old exclude entry is dropped with a warning instead of failing
// the file.
const std::string neverMatched(const std::string& entry) {
    return "\"exclude\" entry \"" + entry +
           "\" is neither an absolute path nor a pattern: it never matched, so no rule was made";
}

// The version, keys and warnings of a failing row are placeholders that the loop does not look at.
FileCase fails(const char* name, std::string bytes, std::string error) {
    return FileCase{name, std::move(bytes), std::move(error), 0, {}, {}, [](Settings&) {}};
}

// Rows run through the stages of a reading: version and upgrade, unknown keys, the old exclude
// list, types, and last the validation. Since the error is compared as a whole, a row also shows
// which of several problems is named first.
TEST(SettingsFile, ReadsEveryVersionAndReportsEachProblem) {
    TempDir home;
    // HOME points to an empty folder for the whole test, so parsing and the expected defaults are
    // worked out under the same home.
    ScopedEnv env("HOME", home.path());
    const auto& media = Settings::mediaSkips();
    const auto& code = Settings::codeSkips();
    const auto& cloud = Settings::cloudSkips();
    auto none = [](Settings&) {};
    const std::vector<FileCase> cases{
        // Versions 1 to 7, a newer one, and the built-in upgrade.
        {"empty object is version 1", "{}", "", 1, {}, {}, none},
        {"version 1 with its own keys", R"({"dryRun": false, "minSizeKiB": 64, "include": ["/data"]})", "", 1,
         {"dryRun", "minSizeKiB", "include"}, {},
         [](Settings& s) {
             // Keys the file leaves out keep their defaults, so a row changes just what its text
             // names. Version 1 therefore still ends with the full default rules.
             s.dryRun = false;
             s.minSizeKiB = 64;
             s.include = {"/data"};
         }},
        fails("version 1 refuses later keys", R"({"rules": []})", "key \"rules\" needs \"version\": 2"),
        fails("version 1 names the first later key", R"({"version": 1, "paused": true, "welcomeShown": true, "churn": {}})",
         "key \"churn\" needs \"version\": 2"),
        {"version 2 gets every built-in before its own rules", R"({"version": 2, "rules": [{"action": "compress", "extensions": ["mov"], "cooldownHours": 48}]})",
         "", 2, {"rules"}, {},
         [&](Settings& s) { s.rules = joined({media, code, cloud, {compressMov()}}); }},
        {"version 3 lacks the code and cloud rules", R"({"version": 3, "rules": []})", "", 3, {"rules"}, {},
         [&](Settings& s) { s.rules = joined({code, cloud}); }},
        {"version 4 lacks the cloud rules", R"({"version": 4, "rules": [{"glob": "~/Movies", "action": "skip"}]})", "",
         4, {"rules"}, {}, [&](Settings& s) { s.rules = joined({cloud, {SettingsRule::skip("~/Movies")}}); }},
        {"version 5 takes its rules as they are", R"({"version": 5, "rules": []})", "", 5, {"rules"}, {},
         [](Settings& s) { s.rules.clear(); }},
        {"version 6 takes its rules as they are", R"({"version": 6, "rules": [{"action": "compress", "extensions": ["mov"], "cooldownHours": 48}]})",
         "", 6, {"rules"}, {}, [](Settings& s) { s.rules = {compressMov()}; }},
        {"version 7 without rules", R"({"version": 7, "rules": []})", "", 7, {"rules"}, {},
         [](Settings& s) { s.rules.clear(); }},
        {"version 7 keeps a deleted built-in deleted",
         R"({"version": 7, "rules": [{"action": "skip", "glob": "~/Music"}], "dedupMode": "automatic"})", "", 7,
         {"rules", "dedupMode"}, {},
         [](Settings& s) {
             // The list of a version 7 file is complete: built-in rules missing from it were
             // removed by the user and must not come back.
             s.rules = {SettingsRule::skip("~/Music")};
             s.dedupMode = DedupMode::automatic;
         }},
        {"7.0 is version 7", R"({"version": 7.0})", "", 7, {}, {}, none},
        {"a version upgrade skips built-ins the file already has",
         R"({"version": 2, "rules": [{"glob": "~/Pictures", "action": "skip"}]})", "", 2, {"rules"}, {},
         [&](Settings& s) {
             // The file's own rule equals the third media rule, so that one is not inserted again.
             // It keeps its place after the inserted rules, which makes the order media 0, media
             // 1, code, cloud, media 2.
             s.rules = joined({{media[0], media[1]}, code, cloud, {media[2]}});
         }},
        {"newer version: unknown keys are warnings", R"({"version": 9, "zeta": 1, "churn": {"speed": 2, "capDays": 40}, "dryRun": false})",
         "", 9, {"zeta", "churn", "churn.speed", "churn.capDays", "dryRun"},
         {"unknown key \"zeta\" ignored (file version 9)", "unknown key \"churn.speed\" ignored (file version 9)"},
         [](Settings& s) {
             // In a newer file the known keys still take effect; the unknown ones beside them
             // become warnings. The same unknown key in a version 7 file is an error.
             s.churn.capDays = 40;
             s.dryRun = false;
         }},
        {"newer version: unknown keys inside rules", R"({"version": 8, "rules": [{"action": "skip", "glob": "/x", "mood": 1}]})",
         "", 8, {"rules"}, {"unknown key \"rules[0].mood\" ignored (file version 8)"},
         [](Settings& s) { s.rules = {SettingsRule::skip("/x")}; }},

        // The version value.
        fails("version 1.5", R"({"version": 1.5})", "key \"version\": unsupported value 1.5, expected a whole number from 1"),
        fails("version 0", R"({"version": 0})", "key \"version\": unsupported value 0, expected a whole number from 1"),
        fails("version -1", R"({"version": -1})", "key \"version\": unsupported value -1, expected a whole number from 1"),
        fails("version true", R"({"version": true})",
         "key \"version\": unsupported value true, expected a whole number from 1"),
        fails("version \"5\"", R"({"version": "5"})",
         "key \"version\": unsupported value \"5\", expected a whole number from 1"),
        fails("version null", R"({"version": null})",
         "key \"version\": unsupported value null, expected a whole number from 1"),

        // Not an object.
        fails("bare string \"5\"", R"("5")", "not valid JSON: the text must begin with an object or a list, not a single string"),
        fails("bare number 5", "5", "not valid JSON: the text must begin with an object or a list, not a single number"),
        fails("list [1]", "[1]", "the top level must be a JSON object"),
        fails("broken text", "{\"version\": 7,", "not valid JSON: parse error at line 1, column 15: syntax error while parsing object key - unexpected end of input; expected string literal"),
        fails("no bytes", "", "not valid JSON: parse error at line 1, column 1: syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal"),

        // Unknown keys of a current file.
        fails("unknown keys name the first in character order", R"({"version": 7, "b": 1, "A": 2})", "unknown key \"A\""),
        fails("unknown churn key", R"({"version": 7, "churn": {"speed": 1}})", "unknown key \"churn.speed\""),
        fails("unknown key inside the second rule", R"({"version": 7, "rules": [{"action": "skip", "glob": "/a"}, {"action": "skip", "size": 3}]})",
         "unknown key \"rules[1].size\""),
        fails("top level before rules", R"({"version": 7, "rules": [{"action": "skip", "size": 3}], "zz": 1})",
         "unknown key \"zz\""),
        fails("unknown key in a waste pattern", R"({"version": 7, "wastePatterns": [{"pattern": "/x", "kind": "path", "age": 1}]})",
         "unknown key \"wastePatterns[0].age\""),

        // Legacy "exclude".
        {"exclude entries become skip rules first", R"({"exclude": ["*.log", "/Users/a/../b/", "~/Downloads", "cache"]})",
         "", 1, {"rules"}, {neverMatched("cache")},
         [](Settings& s) {
             // Entries are cleaned as text: "/Users/a/../b/" loses the step back and the trailing
             // slash and becomes "/Users/b". "cache" makes no rule and leaves a warning.
             auto rules = std::vector<SettingsRule>{SettingsRule::skip("*.log"), SettingsRule::skip("/Users/b"),
                                                    SettingsRule::skip("~/Downloads")};
             // The converted entries go before the built-in rules, so that they are tried first,
             // as the first matching rule decides.
             rules.insert(rules.end(), s.rules.begin(), s.rules.end());
             s.rules = rules;
         }},
        {"exclude before built-ins before own rules", R"({"version": 4, "exclude": ["/tmp/x"], "rules": []})", "", 4,
         {"rules"}, {}, [&](Settings& s) { s.rules = joined({{SettingsRule::skip("/tmp/x")}, cloud}); }},
        {"exclude that made no rule", R"({"version": 5, "exclude": ["cache"]})", "", 5, {}, {neverMatched("cache")},
         none},
        {"empty exclude", R"({"version": 7, "exclude": []})", "", 7, {}, {}, none},
        fails("exclude glob that can never match", R"({"exclude": ["docs/*.md"]})",
         "\"exclude\": glob \"docs/*.md\" has a \"/\" but does not start with \"/\", \"~/\" or \"**/\", so it can never match"),
        fails("exclude as one string", R"({"exclude": "*.log"})", "key \"exclude\": expected a list of strings"),
        fails("exclude with a number", R"({"exclude": ["*.log", 3]})", "key \"exclude\": expected a list of strings"),
        fails("empty exclude entry", R"({"exclude": ["*.log", ""]})", "\"exclude\" entries must not be empty"),

        // Wrong types and missing keys.
        fails("string for a boolean", R"({"version": 7, "dryRun": "yes"})",
         "key \"dryRun\": expected true or false, found a string"),
        fails("boolean for a number", R"({"version": 7, "cooldownHours": true})",
         "key \"cooldownHours\": expected a number, found a boolean"),
        fails("fraction for an integer", R"({"version": 7, "minSizeKiB": 1.5})",
         "key \"minSizeKiB\": expected a whole number, found the number 1.5"),
        {"whole float for an integer", R"({"version": 7, "minSizeKiB": 32.0})", "", 7, {"minSizeKiB"}, {},
         [](Settings& s) { s.minSizeKiB = 32; }},
        fails("null for a required key", R"({"version": 7, "include": null})",
         "key \"include\": expected a list, found null"),
        fails("wrong type inside a rule", R"({"version": 7, "rules": [{"action": "skip"}, {"action": "skip"}, {"action": "skip", "glob": 5}]})",
         "key \"rules[2].glob\": expected a string, found the number 5"),
        fails("rule without action", R"({"version": 7, "rules": [{"glob": "/a"}]})", "key \"rules[0].action\" is missing"),
        fails("rule that is not an object", R"({"version": 7, "rules": [3]})",
         "key \"rules[0]\": expected an object, found the number 3"),
        fails("action outside its list", R"({"version": 7, "rules": [{"action": "Skip"}]})",
         "key \"rules[0].action\": \"Skip\" is not one of \"skip\", \"compress\""),
        fails("churn value of the wrong type", R"({"version": 7, "churn": {"capDays": "x"}})",
         "key \"churn.capDays\": expected a number, found a string"),
        fails("churn that is not an object", R"({"version": 7, "churn": 5})", "key \"churn\": expected an object, found the number 5"),
        {"churn keeps the keys it leaves out", R"({"version": 7, "churn": {"capDays": 64}})", "", 7,
         {"churn", "churn.capDays"}, {}, [](Settings& s) { s.churn.capDays = 64; }},
        {"rule objects are not completed", R"({"version": 7, "rules": [{"action": "compress"}]})", "", 7, {"rules"}, {},
         [](Settings& s) { s.rules = {SettingsRule(SettingsRule::Action::compress)}; }},

        // Validation.
        fails("two problems joined", R"({"version": 7, "ratioThreshold": 0, "filesPerMinute": 0})",
         "\"ratioThreshold\" must be above 0 and at most 1; \"filesPerMinute\" must be 1 or more"),
        fails("include needs absolute paths", R"({"version": 7, "include": ["/a", "~/b", "c"]})",
         "\"include\" entries must be absolute paths"),
        fails("skip rule with a value", R"({"version": 7, "rules": [{"action": "skip", "glob": "/a", "ratioThreshold": 0.5}]})",
         "rules[0]: only a compress rule may set cooldownHours, minAgeDays or ratioThreshold"),
        fails("empty extensions", R"({"version": 7, "rules": [{"action": "compress", "extensions": []}]})",
         "rules[0].extensions must be a list of non-empty strings"),
        fails("churn cap below base", R"({"version": 7, "churn": {"capDays": 0.5}})",
         "\"churn.capDays\" must be at least \"churn.baseDays\""),
        fails("waste pattern too broad", R"({"version": 7, "wastePatterns": [{"pattern": "~/*", "kind": "glob"}]})",
         "wastePatterns[0].pattern is too broad: it would list a whole volume or home folder"),
        {"dedup sources may start with ~/", R"({"version": 7, "dedupSourceFolders": ["~/Sync", "/Volumes/X"]})", "", 7,
         {"dedupSourceFolders"}, {}, [](Settings& s) { s.dedupSourceFolders = {"~/Sync", "/Volumes/X"}; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.error.empty()) {
            try {
                auto loaded = SettingsFile::parse(c.bytes);
                // Reached when parse returns normally, which for this row is the failure. Without
                // it a missing error would pass unnoticed.
                ADD_FAILURE() << "read without error";
            } catch (const SettingsError& e) {
                EXPECT_EQ(e.message(), c.error);
            }
            // There are no settings to compare after a refusal.
            continue;
        }
        LoadedSettings loaded;
        try {
            loaded = SettingsFile::parse(c.bytes);
        } catch (const SettingsError& e) {
            ADD_FAILURE() << "failed: " << e.what();
            continue;
        }
        // Expected settings start from the defaults and are then edited by the row, so a changed
        // default does not need changes in rows that don't name it.
        Settings expected;
        c.expect(expected);
        EXPECT_EQ(loaded.settings, expected);
        // The object in memory is of the current version whatever the file said; the file's number
        // lives on in fileVersion, where 9 stays 9.
        EXPECT_EQ(loaded.settings.version, 7);
        EXPECT_EQ(loaded.fileVersion, c.version);
        // Nested churn keys are listed with their path beside "churn" itself, while keys inside
        // rules are not. An exclude list that made a rule is reported as "rules", one that made
        // none is not reported, and "version" is left out.
        EXPECT_EQ(loaded.fileKeys, c.keys);
        EXPECT_EQ(loaded.warnings, c.warnings);
        // Versions 2 to 4 also gain built-in rules, yet just version 1 counts as migrated.
        EXPECT_EQ(loaded.migrated(), c.version < 2);
        EXPECT_EQ(loaded.isNewer(), c.version > 7);
    }
}

// Runs the round trip for plain defaults and for a copy with an active window, an extra rule and
// an extra waste pattern, so that optional parts are written and read as well.
TEST(SettingsFile, SavedDefaultsReadBackEqual) {
    TempDir dir;
    ScopedEnv env("HOME", dir.path());
    Settings edited;
    edited.activeHours = "22:00-06:00";
    edited.rules.push_back(compressMov());
    edited.wastePatterns.push_back(WastePatternSetting("~/Library/Caches/Thing", "path", "Caches", 3));
    for (const auto& s : {Settings(), edited}) {
        // Both rounds use the same path, so the second save has to replace the first file
        // completely.
        s.save(dir / "settings.json");
        auto loaded = SettingsFile::load(dir / "settings.json");
        EXPECT_EQ(loaded.settings, s);
        EXPECT_EQ(loaded.fileVersion, 7);
        // A key added to the settings changes this count; the test then reminds you that it must
        // be saved and read as well.
        EXPECT_EQ(loaded.fileKeys.size(), 27u);  // every key but "version", and the three inside "churn"
        EXPECT_TRUE(loaded.warnings.empty());
    }
}

TEST(SettingsFile, LoadReportsAnUnreadableFile) {
    TempDir dir;
    try {
        SettingsFile::load(dir / "missing.json");
        FAIL() << "loaded a missing file";
    } catch (const SettingsError& e) {
        // The message carries the path and the system's own words for the failure, so it depends
        // on the error number being kept until the text is made.
        EXPECT_EQ(e.message(), "cannot read " + (dir / "missing.json") + ": No such file or directory");
    }
}

// Breaks nearly every setting at once to show that validation does not stop at the first problem.
// The problems are joined with "; " in one message, and that order is part of what is checked.
TEST(SettingsFile, ValidateListsEveryProblemInOrder) {
    Settings s;
    s.include = {};
    s.cooldownHours = -1;
    // Infinity passes a plain "not below 0" test, so the check must ask for a finite number too.
    s.minAgeDays = std::numeric_limits<double>::infinity();
    s.activeHours = "9-17";
    // Comparisons with a NaN are false, so a check written as "below the limit is bad" would let
    // it through. The same holds for the rescan days further down.
    s.ratioThreshold = std::nan("");
    s.minSizeKiB = -1;
    s.maxSizeGiB = 0;
    s.idleMinutes = -0.5;
    s.filesPerMinute = 0;
    // A NaN base yields two problems: it is not above 0, and the cap of 1 is not at least the
    // base. The strike count of 0 adds a third.
    s.churn = {std::nan(""), 1, 0};
    s.rules = {SettingsRule::skip("")};
    s.dedupMinSizeMiB = 0;
    s.dedupMinAgeDays = -1;
    s.dedupRescanDays = std::nan("");
    // Two bad entries give one message, as it speaks of the entries together.
    s.dedupSourceFolders = {"a", "b"};
    s.wastePatterns = {WastePatternSetting("x", "folder")};
    try {
        SettingsFile::validate(s);
        FAIL() << "no problem found";
    } catch (const SettingsError& e) {
        EXPECT_EQ(e.message(),
                  "\"include\" must list at least one root; \"cooldownHours\" must be 0 or more; "
                  "\"minAgeDays\" must be 0 or more; \"activeHours\" must be empty or HH:MM-HH:MM with different ends; "
                  "\"ratioThreshold\" must be above 0 and at most 1; \"minSizeKiB\" must be 0 or more; "
                  "\"maxSizeGiB\" must be above 0; \"idleMinutes\" must be 0 or more; "
                  "\"filesPerMinute\" must be 1 or more; \"churn.baseDays\" must be above 0; "
                  "\"churn.capDays\" must be at least \"churn.baseDays\"; \"churn.directoryStrikes\" must be 1 or more; "
                  "rules[0].glob must not be empty; \"dedupMinSizeMiB\" must be above 0; "
                  "\"dedupMinAgeDays\" must be 0 or more; \"dedupRescanDays\" must be 0 or more; "
                  "\"dedupSourceFolders\" entries must start with / or ~/; "
                  "wastePatterns[0].kind must be \"path\", \"glob\" or \"name\"");
    }
    Settings negativeZero;
    // Negative zero equals zero, so it counts as 0 or more and must be accepted.
    negativeZero.idleMinutes = -0.0;
    EXPECT_NO_THROW(SettingsFile::validate(negativeZero));
}

// Paths are stored whatever their bytes (below); other texts are JSON text.
TEST(SettingsFile, TextThatIsNotUtf8IsRefusedByName) {
    TempDir home;
    ScopedEnv env("HOME", home.path());
    Settings s;
    SettingsRule rule(SettingsRule::Action::compress);
    // The byte E9 opens a three-byte sequence in UTF-8, and nothing follows it here. Extensions
    // have no encoded form as paths do, so saving could not keep this value.
    rule.extensions = std::vector<std::string>{"txt", "caf\xe9"};  // Latin-1 bytes typed elsewhere
    s.rules = {rule};
    try {
        SettingsFile::validate(s);
        FAIL() << "accepted text that cannot be saved";
    } catch (const SettingsError& e) {
        // The name includes the position in the list, 1 for the second extension, so that the
        // entry can be found.
        EXPECT_EQ(e.message(), "\"rules[0].extensions[1]\" is not valid UTF-8 text");
    }
}

// A path is stored with whatever bytes the file system gave it: UTF-8 as it
// is, so every file written before reads the same, and any other in the
// reversible form of the journal and the duplicate report. Folders reach the
// settings as roots, skip rules and duplicate sources.
TEST(SettingsFile, PathsOfAnyBytesAreStoredAndReadBack) {
    TempDir dir;
    ScopedEnv env("HOME", dir.path());
    struct Case {
        std::string path;
        // True when the JSON text holds the path unchanged. A "%" alone does not call for
        // encoding, so "/data/50%" is stored as it is.
        bool plainOnDisk;
    };
    const std::vector<Case> cases = {
        {"/home/caf\xe9", false},                    // a Latin-1 home
        {"/home/caf\xc3\xa9", true},                 // the same name in UTF-8
        {"/data/100%/x\xff\xfe", false},             // a "%" beside bytes that are no text
        {"/data/50%", true},
        {"/data/\xe9t\xe9 \xc3\xa9t\xc3\xa9", false},  // both in one name
    };
    for (const Case& c : cases) {
        Settings s;
        s.include = {c.path};
        // The same folder goes through three settings, because roots, rule globs and duplicate
        // sources each have to encode and decode it.
        s.rules = {SettingsRule::skip(c.path + "/private")};
        s.dedupSourceFolders = {c.path + "/Sources"};
        EXPECT_NO_THROW(SettingsFile::validate(s)) << c.path;
        s.save(dir / "settings.json");
        const auto loaded = SettingsFile::load(dir / "settings.json");
        // Asserted and not merely expected: reading element 0 of an empty list would be undefined.
        ASSERT_EQ(loaded.settings.include.size(), 1u);
        EXPECT_EQ(loaded.settings.include[0], c.path);
        ASSERT_EQ(loaded.settings.rules.size(), 1u);
        EXPECT_EQ(loaded.settings.rules[0].glob, c.path + "/private");
        EXPECT_EQ(loaded.settings.dedupSourceFolders, std::vector<std::string>{c.path + "/Sources"});
        // Reads the file as bare JSON, past the settings reader, which would decode the path and
        // hide the form in which it was stored.
        const auto onDisk = JsonText::parse(test::readText(dir / "settings.json"));
        EXPECT_EQ(onDisk["include"][0].get<std::string>() == c.path, c.plainOnDisk) << c.path;
        EXPECT_EQ(onDisk["include"][0].get<std::string>(), PathText::encoded(c.path)) << c.path;
    }
}

// A marked path that does not stand for exactly one path is refused by name.
TEST(SettingsFile, AMarkedPathThatDoesNotDecodeIsRefusedByName) {
    // A NUL at the start marks an encoded path. The rows have an escape with one digit, one with
    // lower-case digits, a plain "é" in a marked path, and a NUL that stands in the middle.
    // Accepting "%e9" beside "%E9" would give one path two spellings.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"version": 7, "include": ["\u0000/home/caf%E"]})", "key \"include[0]\": "},
        {R"({"version": 7, "include": ["\u0000/home/caf%e9"]})", "key \"include[0]\": "},
        {R"({"version": 7, "dedupSourceFolders": ["~/a", "\u0000/home/caf\u00e9"]})", "key \"dedupSourceFolders[1]\": "},
        {R"({"version": 7, "rules": [{"action": "skip", "glob": "/a\u0000b"}]})", "key \"rules[0].glob\": "},
    };
    for (const auto& [text, start] : cases) {
        try {
            SettingsFile::parse(text);
            ADD_FAILURE() << "read " << text;
        } catch (const SettingsError& e) {
            // Searching backwards from position 0 can match just at the start, so this tests the
            // beginning of the message.
            EXPECT_EQ(e.message().rfind(start, 0), 0u) << e.message();
            EXPECT_NE(e.message().find("is not a path"), std::string::npos) << e.message();
        }
    }
}

// Each edit is applied to a fresh skip rule, and "p" stands for the place that the messages name.
// Problems come as a list here; validation joins them.
TEST(SettingsFile, RuleProblemsRunEveryTestInOrder) {
    struct Case {
        const char* name;
        std::function<void(SettingsRule&)> edit;
        std::vector<std::string> problems;
    };
    // A maximum of -1 without a minimum gives two problems: the size is negative, and the absent
    // minimum counts as 0, which exceeds -1.
    const std::vector<Case> cases{
        {"sound", [](SettingsRule&) {}, {}},
        {"glob that can never match", [](SettingsRule& r) { r.glob = "a/b"; },
         {"p.glob: glob \"a/b\" has a \"/\" but does not start with \"/\", \"~/\" or \"**/\", so it can never match"}},
        {"empty extension", [](SettingsRule& r) { r.extensions = std::vector<std::string>{"mov", ""}; },
         {"p.extensions must be a list of non-empty strings"}},
        {"negative max alone", [](SettingsRule& r) { r.maxSizeKiB = -1; },
         {"p sizes must be 0 or more", "p.minSizeKiB must not exceed maxSizeKiB"}},
        {"max below min", [](SettingsRule& r) {
             r.minSizeKiB = 10;
             r.maxSizeKiB = 5;
         },
         {"p.minSizeKiB must not exceed maxSizeKiB"}},
        {"not-a-number values", [](SettingsRule& r) {
             // Made a compress rule first, since a skip rule with these values would add the
             // problem about values that just compress rules may set.
             r.action = SettingsRule::Action::compress;
             r.ratioThreshold = std::nan("");
             r.minAgeDays = std::nan("");
         },
         {"p.ratioThreshold must be above 0 and at most 1", "p cooldownHours and minAgeDays must be 0 or more"}},
        {"skip rule with a cool-down", [](SettingsRule& r) { r.cooldownHours = 1; },
         {"p: only a compress rule may set cooldownHours, minAgeDays or ratioThreshold"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SettingsRule rule(SettingsRule::Action::skip);
        c.edit(rule);
        EXPECT_EQ(SettingsFile::ruleProblems(rule, "p"), c.problems);
    }
    SettingsRule rule(SettingsRule::Action::skip);
    rule.glob = "";
    rule.ratioThreshold = 2;
    // Without a place to name, the same checks give sentences that begin with a capital. A ratio
    // of 2 on a skip rule breaks two rules, its range and its being set at all, and both are
    // listed.
    EXPECT_EQ(SettingsChecks::ruleProblems(rule),
              (std::vector<std::string>{"Glob must not be empty", "RatioThreshold must be above 0 and at most 1",
                                        "Only a compress rule may set cooldownHours, minAgeDays or ratioThreshold"}));
}

// Both ends are minutes after midnight: 22:00 is 22 * 60 = 1320 and 06:00 is 360. An end before
// the start is valid and means a window across midnight, while equal ends are refused.
TEST(SettingsFile, ActiveHoursWindow) {
    using W = SettingsFile::Window;
    // Hours need two characters, so "9:00" fails but "+9:00" is read as 9 and gives 540. A leading
    // space is not accepted in the place of the sign.
    const std::vector<std::pair<std::string, std::optional<W>>> cases{
        {"22:00-06:00", W{1320, 360}}, {"09:30-17:00", W{570, 1020}}, {"+9:00-10:00", W{540, 600}},
        {"00:00-00:00", std::nullopt}, {"12:00-12:00", std::nullopt}, {"9:00-17:00", std::nullopt},
        {"24:00-06:00", std::nullopt}, {"10:60-11:00", std::nullopt}, {"10:00-11:00-12:00", std::nullopt},
        {"", std::nullopt},            {"10:00", std::nullopt},       {"10:00-", std::nullopt},
        {"-1:00-02:00", std::nullopt}, {"10:00:00-11:00", std::nullopt}, {" 9:00-10:00", std::nullopt},
    };
    for (const auto& [text, window] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(SettingsFile::activeWindow(text), window);
    }
    // Empty text is no problem although it gives no window above. A missing window alone therefore
    // does not tell that the text is wrong.
    EXPECT_EQ(SettingsChecks::activeHoursProblem(""), std::nullopt);
    EXPECT_EQ(SettingsChecks::activeHoursProblem("22:00-06:00"), std::nullopt);
    EXPECT_EQ(SettingsChecks::activeHoursProblem("22-6"),
              "Use HH:MM-HH:MM with two different times, for example 22:00-06:00.");
}

// The long lists are decoded while the file is read, yet what is refused, and
// in which order, is what a reading of the whole tree gives: the syntax
// first, then the keys (an unknown key of any rule before any rule's value),
// then the values in the order of the settings' keys, wherever each stands
// in the file; a newer version named after the lists keeps every warning.
TEST(SettingsFile, ListsReadElementByElementKeepTheOrderOfProblems) {
    // Here the error is compared as a beginning, so a row can leave out the parser's own details.
    struct Case {
        std::string bytes;
        std::string error;  // empty: the file reads
        std::vector<std::string> warnings;
    };
    // In the second row the rule without an action comes first in the file, yet the cool-down is
    // reported, because its key ranks before the rules. In the last row the key "version" is
    // written with an escape and must still be recognised, or the unknown key would be an error
    // and not a warning.
    const std::vector<Case> cases = {
        {R"({"version": 7, "rules": [{}, {"action": "skip", "size": 1}]})", "unknown key \"rules[1].size\"", {}},
        {R"({"rules": [{}], "cooldownHours": "x", "version": 7})",
         "key \"cooldownHours\": expected a number, found a string", {}},
        {R"({"wasteDisabled": [1], "rules": [{}], "version": 7})", "key \"rules[0].action\" is missing", {}},
        {R"({"include": ["/a", 2], "version": 7, "cooldownHours": "x"})",
         "key \"include[1]\": expected a string, found the number 2", {}},
        {R"({"rules": [{}], "version": 7, "include": [)", "not valid JSON: ", {}},
        {R"({"rules": [{"action": "skip", "glob": "/a", "mood": 1}, {"action": "skip", "glob": "/b", "tone": 2}], "version": 9})",
         "",
         {"unknown key \"rules[0].mood\" ignored (file version 9)", "unknown key \"rules[1].tone\" ignored (file version 9)"}},
        {R"({"wastePatterns": [{"pattern": "~/x/*.log", "kind": "glob", "age": 1}], "versio\u006e": 8})",
         "",
         {"unknown key \"wastePatterns[0].age\" ignored (file version 8)"}},
    };
    for (const Case& c : cases) {
        try {
            const auto loaded = SettingsFile::parse(c.bytes);
            // Catches a row that should have been refused but was read.
            EXPECT_TRUE(c.error.empty()) << c.bytes;
            EXPECT_EQ(loaded.warnings, c.warnings) << c.bytes;
        } catch (const SettingsError& e) {
            EXPECT_EQ(e.message().substr(0, c.error.size()), c.error) << c.bytes << ": " << e.message();
            // An empty expected error matches the beginning of any message, so the comparison
            // above would pass for a row that should have been read.
            EXPECT_FALSE(c.error.empty()) << c.bytes << ": " << e.message();
        }
    }
}

// A reading that is asked to stop ends at once instead of reading on, and
// a reading that is never asked to stop is still asked now and then.
TEST(SettingsFile, AReadingAskedToStopEndsThere) {
    std::string text = R"({"version": 7, "rules": [)";
    // The list must be long enough for the reader to ask several times, as it does so at intervals
    // and not for every byte.
    for (int i = 0; i < 50000; ++i)
        text += (i ? "," : "") + std::string(R"({"action": "skip", "glob": "~/p)") + std::to_string(i) + R"("})";
    text += "]}";
    // The span merely points into the string, so the text must stay alive and unchanged during
    // both readings.
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    int asked = 0;
    // The third question is answered with yes. The reading must end with the exception for
    // stopping, and the count below shows that no fourth question followed.
    EXPECT_THROW(SettingsFile::parse(bytes, [&] { return ++asked == 3; }), JsonText::Stopped);
    EXPECT_EQ(asked, 3);
    asked = 0;
    // The answer is no each time, as the count does not drop below 0; the call merely counts the
    // questions.
    const auto loaded = SettingsFile::parse(bytes, [&] { return ++asked < 0; });
    EXPECT_EQ(loaded.settings.rules.size(), 50000u);
    // A loose lower bound, so that the interval between questions can be tuned without touching
    // the test.
    EXPECT_GT(asked, 10);
}

}  // namespace
}  // namespace tarnwick

namespace tarnwick {
namespace {

using test::makeFile;

// The object around the lists counts as a level too: a depth of 256 makes 257 levels, one more
// than the limit. The closing brackets are there so that depth is the one thing wrong.
std::string nestedSettings(std::size_t depth) {
    return R"({"version": 7, "include": )" + std::string(depth, '[') + std::string(depth, ']') + "}";
}

// Hostile or careless content: each is refused with one printable line, and
// none may crash, hang or be read as something else.
TEST(SettingsFile, RefusesContentTheReaderWouldMisread) {
    struct Case {
        const char* what;
        std::string bytes;
        std::string error;
    };
    // Texts with a NUL are built with their length, since a plain C string would end at that byte.
    // The document before it takes 13 bytes, hence offset 13. Duplicate keys are tried at the top,
    // in a nested object, in a later list element and after a nested list has closed, because the
    // reader must return to the right set of names each time. The last row shows control
    // characters of a key escaped in the message.
    const std::vector<Case> cases = {
        {"nested far too deep", nestedSettings(70000),
         "not valid JSON: lists and objects nested deeper than 256 levels"},
        {"one level too deep", nestedSettings(256), "not valid JSON: lists and objects nested deeper than 256 levels"},
        {"a NUL byte and text after the document", std::string("{\"version\":7}\0{\"dryRun\":false}", 31),
         "not valid JSON: a NUL byte at offset 13"},
        {"a NUL byte alone after the document", std::string("{\"version\":7}\0", 14),
         "not valid JSON: a NUL byte at offset 13"},
        {"a key twice", R"({"version":7,"version":3})",
         "not valid JSON: the key \"version\" appears twice in one object"},
        {"a key twice in a nested object", R"({"version":7,"churn":{"capDays":40,"capDays":2}})",
         "not valid JSON: the key \"capDays\" appears twice in one object"},
        {"a key twice in the second object of a list", R"({"version":7,"rules":[{"glob":"/a"},{"glob":"/b","glob":"/c"}]})",
         "not valid JSON: the key \"glob\" appears twice in one object"},
        {"a key twice after a nested list closed", R"({"version":7,"include":["/a",["/b",{}]],"version":7})",
         "not valid JSON: the key \"version\" appears twice in one object"},
        {"a key with an escaped NUL and a line break", R"({"version":7,"a\u0000b\nc":1})",
         "unknown key \"a\\x00b\\nc\""},
    };
    for (const auto& c : cases) {
        try {
            SettingsFile::parse(c.bytes);
            ADD_FAILURE() << c.what << ": read as valid";
        } catch (const SettingsError& e) {
            EXPECT_EQ(e.message(), c.error) << c.what;
        }
    }
    // The limit itself and the same key in two objects are fine.
    EXPECT_NO_THROW(JsonText::parse(std::string(JsonText::maxDepth, '[') + std::string(JsonText::maxDepth, ']')));
    // "action" and "glob" occur in both rules, so names must be remembered per object and not for
    // the whole document.
    EXPECT_NO_THROW(SettingsFile::parse(
        R"({"version":7,"rules":[{"action":"skip","glob":"/a"},{"action":"skip","glob":"/b"}]})"));
    // Bare lists have no object around them, so one bracket above the limit is already too deep,
    // and the JSON reader reports it with its own exception type.
    EXPECT_THROW(JsonText::parse(std::string(JsonText::maxDepth + 1, '[') + std::string(JsonText::maxDepth + 1, ']')),
                 JsonText::SyntaxError);
    // The tree is the reader's own, value for value.
    for (const char* text : {R"({"a":[{},{"b":[1,-2,3.5,"x",null,true,false,{"c":{}}]},[]],"d":{"e":[[]]}})",
                             R"([{"k":1},{"k":2},[{"k":[{"k":{}}]}]])", R"({})", R"([])"}) {
        // The library's plain parser serves as the reference. Empty lists, empty objects and
        // values after a nested one are the places where a hand-built tree could attach something
        // to the wrong parent.
        EXPECT_EQ(JsonText::parse(std::string(text)), nlohmann::json::parse(text)) << text;
    }
}

// A regression may show up as a test that hangs instead of failing, because a wait on the pipe or
// an endless read would not return.
TEST(SettingsFile, LoadRefusesPipesDevicesAndHugeFilesWithoutBlocking) {
    TempDir dir;
    const std::string fifo = dir / "fifo.json";
    // Opening a pipe to read normally waits for a writer, and none exists here.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string zero = dir / "zero.json";
    // Reads from this device do not reach an end, so a limit on size known beforehand would not
    // help; the file type has to be checked.
    ASSERT_EQ(::symlink("/dev/zero", zero.c_str()), 0);
    const std::string huge = dir / "huge.json";
    {
        std::FILE* file = std::fopen(huge.c_str(), "w");
        ASSERT_NE(file, nullptr);
        // One byte above the limit, set as a length without writing the content.
        ASSERT_EQ(::ftruncate(::fileno(file), FileContents::maxSize + 1), 0);  // sparse
        std::fclose(file);
    }
    const std::string limit = dir / "limit.json";
    {
        std::string text = R"({"version": 7})";
        // Spaces after the document are valid JSON, so the file can be filled up to exactly the
        // limit and still be read.
        text.resize(static_cast<std::size_t>(FileContents::maxSize), ' ');
        makeFile(dir.path(), "limit.json", text);
    }
    struct Case {
        std::string path;
        std::string reason;
    };
    for (const auto& c : std::vector<Case>{{fifo, "not a regular file"},
                                           {zero, "not a regular file"},
                                           {huge, "larger than 16 MiB"}}) {
        try {
            SettingsFile::load(c.path);
            ADD_FAILURE() << c.path << " was read";
        } catch (const SettingsError& e) {
            // Same form as for a missing file, with the reader's own reason in the place of the
            // system's text.
            EXPECT_EQ(e.message(), "cannot read " + c.path + ": " + c.reason);
        }
    }
    // The limit is inclusive: a file of exactly the maximum size loads.
    EXPECT_EQ(SettingsFile::load(limit).fileVersion, 7);
}

}  // namespace
}  // namespace tarnwick
