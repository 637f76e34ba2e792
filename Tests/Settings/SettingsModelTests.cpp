/*
 * Checks the settings value by itself: its defaults, its strict conversion to and from JSON, its
 * equality and its save to disk. The decoding cases turn a default Settings into a JSON tree with
 * encoded(), change one spot and pass the tree to decoded() or decodeFailure(). The save cases
 * write real files in a temporary folder and then look at the bytes, modes and links on disk.
 * Where a case sets HOME, it does so before it builds a Settings, because the default include list
 * holds the home path.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "Settings/DecodingError.hpp"
#include "Settings/JsonDecoder.hpp"
#include "Settings/JsonText.hpp"
#include "Settings/Settings.hpp"
#include "Support/TestVolumes.hpp"

namespace tarnwick {
namespace {

using test::ScopedEnv;
using test::TempDir;

// Goes through text instead of handing out the tree directly, so the cases see the keys and number
// types that survive writing and reading.
nlohmann::json encoded(const Settings& s) {
    return JsonText::parse(JsonText::dump(nlohmann::json(s), false));
}

Settings decoded(const nlohmann::json& tree) { return Settings::decode(JsonDecoder(tree)); }

// Gives "(decoded)" when nothing was thrown. That equals none of the expected messages, so an edit
// that is wrongly accepted fails the comparison; an exception of another type passes through and
// fails the test.
std::string decodeFailure(const nlohmann::json& tree) {
    try {
        decoded(tree);
    } catch (const DecodingError& e) {
        return e.what();
    }
    return "(decoded)";
}

TEST(SettingsModel, DefaultsEncodeAsTwentyFiveKeys) {
    TempDir home;
    ScopedEnv env("HOME", home.path());
    auto json = encoded(Settings());
    ASSERT_TRUE(json.is_object());
    // Counts top-level keys only: the three churn values share one object and count as one.
    EXPECT_EQ(json.size(), 25u);
    EXPECT_EQ(json["version"], 7);
    EXPECT_EQ(json["include"], nlohmann::json({home.path()}));
    EXPECT_EQ(json["activeHours"], "");
    EXPECT_EQ(json["dryRun"], true);
    EXPECT_EQ(json["dedupMode"], "suggest");
    EXPECT_EQ(json["churn"], nlohmann::json({{"baseDays", 1.0}, {"capDays", 32.0}, {"directoryStrikes", 3}}));
    // nlohmann compares 3 and 3.0 as equal, so the comparison above cannot tell an integer from a
    // float; the type has to be asked for.
    EXPECT_TRUE(json["churn"]["directoryStrikes"].is_number_integer());
    EXPECT_TRUE(json["minSizeKiB"].is_number_integer());
    ASSERT_EQ(json["rules"].size(), Settings::defaultRules().size());
    // Unset fields leave no key behind. A null written for the missing glob would make this
    // comparison fail.
    EXPECT_EQ(json["rules"][3], nlohmann::json({{"action", "skip"}, {"executable", true}}));
    EXPECT_EQ(json["rules"][4], nlohmann::json({{"action", "skip"}, {"glob", "**/*.app/**"}}));
    EXPECT_EQ(json["dedupSourceFolders"], nlohmann::json(Settings::userFolders().cloud));
    EXPECT_EQ(json["wastePatterns"], nlohmann::json::array());
}

TEST(SettingsModel, BuiltInRulesAreMediaCodeAndCloudSkipsInOrder) {
    const auto& rules = Settings::defaultRules();
    const auto& folders = Settings::userFolders();
    // The fourth entry only keeps the two lists aligned: the rule at index 3 has no glob and is
    // compared separately in the loop.
    std::vector<std::string> globs{folders.music, folders.videos, folders.pictures, "", "**/*.app/**",
                                   "**/*.framework/**", "**/*.xpc/**", "**/*.appex/**", "**/*.bundle/**",
                                   "**/*.plugin/**"};
    globs.insert(globs.end(), folders.cloud.begin(), folders.cloud.end());
    // Has to stop the test on a mismatch, since the loop uses the index of one list in the other.
    ASSERT_EQ(rules.size(), globs.size());
    for (std::size_t i = 0; i < rules.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(rules[i].action, SettingsRule::Action::skip);
        if (i == 3) {
            SettingsRule executable(SettingsRule::Action::skip);
            executable.executable = true;
            EXPECT_EQ(rules[i], executable);
            EXPECT_FALSE(rules[i].glob);
        } else {
            EXPECT_EQ(rules[i], SettingsRule::skip(globs[i]));
        }
    }
    // The seven code skips are the executable rule and the six bundle globs. With the three media
    // folders they fill indexes 0 to 9, and the cloud folders follow from index 10.
    EXPECT_EQ(Settings::mediaSkips().size(), 3u);
    EXPECT_EQ(Settings::codeSkips().size(), 7u);
    EXPECT_EQ(Settings::cloudSkips().size(), 9u);
}

// For an optional field of a rule, null reads the same as a missing key. That differs from a
// required key such as "paused", where null is an error, and from "action", without which a rule
// does not decode.
TEST(SettingsModel, RuleWithOnlyActionEncodesOneKeyAndDecodesUnset) {
    EXPECT_EQ(nlohmann::json(SettingsRule(SettingsRule::Action::compress)), nlohmann::json({{"action", "compress"}}));
    auto rule = SettingsRule::decode(JsonDecoder(nlohmann::json({{"action", "skip"}, {"glob", nullptr}})));
    EXPECT_EQ(rule, SettingsRule(SettingsRule::Action::skip));
    EXPECT_THROW(SettingsRule::decode(JsonDecoder(nlohmann::json({{"glob", "/a"}}))), DecodingError);
}

TEST(SettingsModel, DecodingIsStrictAndNamesThePath) {
    TempDir home;
    ScopedEnv env("HOME", home.path());
    auto base = encoded(Settings());
    // The edit works in place on a valid tree, and the message is compared in full, so its wording
    // and the dotted or bracketed path are both fixed here.
    struct Case {
        const char* name;
        std::function<void(nlohmann::json&)> edit;
        std::string message;
    };
    // The out-of-range integer is 2^64 - 1, which nlohmann keeps as an unsigned number, while a
    // signed 64-bit integer ends at 9223372036854775807. The edit of include[1] makes the list
    // longer: the default holds one entry at index 0, and nlohmann extends an array when an index
    // past its end is assigned.
    const std::vector<Case> cases{
        {"missing key", [](auto& j) { j.erase("dryRun"); }, "key \"dryRun\" is missing"},
        {"missing churn key", [](auto& j) { j["churn"].erase("capDays"); }, "key \"churn.capDays\" is missing"},
        {"null", [](auto& j) { j["paused"] = nullptr; }, "key \"paused\": expected true or false, found null"},
        {"bool as number", [](auto& j) { j["cooldownHours"] = true; },
         "key \"cooldownHours\": expected a number, found a boolean"},
        {"number as bool", [](auto& j) { j["dryRun"] = 1; }, "key \"dryRun\": expected true or false, found the number 1"},
        {"fraction as integer", [](auto& j) { j["minSizeKiB"] = 16.5; },
         "key \"minSizeKiB\": expected a whole number, found the number 16.5"},
        {"integer out of range", [](auto& j) { j["filesPerMinute"] = 18446744073709551615ull; },
         "key \"filesPerMinute\": the number 18446744073709551615 does not fit in a signed 64-bit integer"},
        {"huge float as integer", [](auto& j) { j["minSizeKiB"] = 1e30; },
         "key \"minSizeKiB\": the number 1e+30 does not fit in a signed 64-bit integer"},
        {"rule glob type", [](auto& j) { j["rules"][2]["glob"] = 5; },
         "key \"rules[2].glob\": expected a string, found the number 5"},
        {"rule action missing", [](auto& j) { j["rules"][1].erase("action"); }, "key \"rules[1].action\" is missing"},
        {"string list entry", [](auto& j) { j["include"][1] = false; },
         "key \"include[1]\": expected a string, found a boolean"},
        {"mode letter case", [](auto& j) { j["dedupMode"] = "Suggest"; },
         "key \"dedupMode\": \"Suggest\" is not one of \"off\", \"suggest\", \"automatic\""},
        {"waste pattern kind", [](auto& j) { j["wastePatterns"] = nlohmann::json::array({{{"pattern", "/x"}}}); },
         "key \"wastePatterns[0].kind\" is missing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy for each case, so a tree holds exactly one fault and the message cannot
        // come from an earlier edit.
        auto tree = base;
        c.edit(tree);
        EXPECT_EQ(decodeFailure(tree), c.message);
    }
    // A float without a fraction is accepted for an integer field: 32.0 gives 32, while 16.5 above
    // is refused.
    auto whole = base;
    whole["minSizeKiB"] = 32.0;
    EXPECT_EQ(decoded(whole).minSizeKiB, 32);
}

TEST(SettingsModel, EqualityFollowsEveryField) {
    EXPECT_EQ(Settings(), Settings());
    auto changed = Settings();
    // The default rule at index 0 has no threshold of its own, so this compares a set value with
    // an unset one, inside a list. The next changes cover a nested object and a plain field, each
    // starting from new defaults.
    changed.rules[0].ratioThreshold = 0.5;
    EXPECT_NE(changed, Settings());
    changed = Settings();
    changed.churn.directoryStrikes = 4;
    EXPECT_NE(changed, Settings());
    changed = Settings();
    changed.dedupRescanDays = 0;
    EXPECT_NE(changed, Settings());
    // A decomposed "é" names the same folder as the precomposed one.
    auto a = Settings();
    auto b = Settings();
    // The two strings differ in their bytes: C3 A9 is one code point, while 65 CC 81 is an "e"
    // followed by a combining accent. A plain string comparison of the paths would call them
    // different.
    a.include.push_back("/Users/caf\xc3\xa9");
    b.include.push_back("/Users/cafe\xcc\x81");
    EXPECT_EQ(a, b);
}

// 1.5 hours are 5400 seconds, and 0.0001 hours are 0.36 seconds, which become 0. A value too large
// for 64 bits gives the largest one; the limit must be applied before the conversion, since C++
// leaves the cast of an out-of-range double undefined.
TEST(SettingsModel, CooldownSecondsCutsTowardZero) {
    Settings s;
    s.cooldownHours = 1.5;
    EXPECT_EQ(s.cooldownSeconds(), 5400);
    s.cooldownHours = 0.0001;
    EXPECT_EQ(s.cooldownSeconds(), 0);
    s.cooldownHours = 1e300;
    EXPECT_EQ(s.cooldownSeconds(), INT64_MAX);
}

TEST(SettingsModel, SaveCreatesFoldersAndReadsBackEveryDefault) {
    TempDir dir;
    ScopedEnv env("HOME", dir.path());
    const std::string path = dir / "a/b/c/settings.json";
    Settings s;
    s.save(path);
    auto tree = JsonText::parse(test::readRaw(path));
    // The strict decoder refuses a missing key, so this also shows that the save wrote each
    // required key, not just those that differ from the defaults.
    EXPECT_EQ(decoded(tree), s);
    struct stat st {};
    ASSERT_EQ(::stat((dir / "a/b/c").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST(SettingsModel, SaveRefusesWhatJsonCannotHoldAndKeepsTheOldFile) {
    TempDir dir;
    const std::string path = dir / "settings.json";
    Settings().save(path);
    auto before = test::readRaw(path);
    Settings nan;
    // JSON has no NaN, and nlohmann would write it as null without complaint, so the save has to
    // refuse it.
    nan.idleMinutes = std::nan("");
    EXPECT_THROW(nan.save(path), EncodingError);
    // A path holds any bytes (it is written in its reversible form); other text does not.
    Settings badText;
    // The byte FF occurs nowhere in valid UTF-8.
    badText.activeHours = "09:00-17:00\xff";
    try {
        badText.save(path);
        FAIL() << "saved text that is not UTF-8";
    } catch (const EncodingError& e) {
        EXPECT_EQ(std::string(e.what()), "key \"activeHours\": the text is not valid UTF-8 and cannot be written as JSON");
    }
    // Compared after both refusals: a save that emptied or opened the target for writing before
    // encoding would have lost the old text.
    EXPECT_EQ(test::readRaw(path), before);
    // No temporary file is left beside the target.
    std::size_t entries = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
        (void)e;
        ++entries;
    }
    EXPECT_EQ(entries, 1u);
}

}  // namespace
// Dotfile managers keep settings.json as a link into a folder of their own:
// a save writes the file at the end of the links, keeps the links and the
// file's permission bits, and leaves nothing behind in either folder.
TEST(SettingsModel, SaveWritesThroughSymbolicLinksAndKeepsTheMode) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> links;  // name in the support folder -> link text
        std::string target;                                       // relative to the dotfiles folder
        mode_t mode;
    };
    // A leading "@" stands for the absolute path of the dots folder, which is not known until the
    // loop has made it. A relative link counts from the folder that holds it, so "../dots" leads
    // from support to dots. An empty target means that settings.json is itself the file. Mode 0640
    // shows that the bits are kept, not set to a fixed private mode.
    const std::vector<Case> cases = {
        {"plain private file", {}, "", 0600},
        {"absolute link", {{"settings.json", "@/tarnwick.json"}}, "tarnwick.json", 0600},
        {"relative link", {{"settings.json", "../dots/tarnwick.json"}}, "tarnwick.json", 0640},
        {"chain of two links", {{"settings.json", "middle.json"}, {"middle.json", "@/deep/tarnwick.json"}},
         "deep/tarnwick.json", 0600},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string support = dir / "support", dots = dir / "dots";
        std::filesystem::create_directories(dots + "/deep");
        std::filesystem::create_directories(support);
        const std::string target = c.target.empty() ? support + "/settings.json" : dots + "/" + c.target;
        // The file is made before the links, so that only the second save has to follow them. Its
        // mode is set by chmod because the umask could take bits away at creation.
        Settings().save(target);
        ASSERT_EQ(::chmod(target.c_str(), c.mode), 0);
        for (const auto& [name, text] : c.links) {
            const std::string linkText = text.starts_with('@') ? dots + text.substr(1) : text;
            ASSERT_EQ(::symlink(linkText.c_str(), (support + "/" + name).c_str()), 0) << name;
        }

        Settings changed;
        // Differs from the default true, so the reading at the end cannot pass on the old content.
        changed.dryRun = false;
        changed.save(support + "/settings.json");

        struct stat st {};
        for (const auto& [name, text] : c.links) {
            // lstat looks at the link itself. A save that renamed its new file over the link would
            // show a regular file here.
            ASSERT_EQ(::lstat((support + "/" + name).c_str(), &st), 0) << name;
            EXPECT_TRUE(S_ISLNK(st.st_mode)) << name << " is no longer a link";
        }
        ASSERT_EQ(::lstat(target.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, c.mode);
        EXPECT_EQ(decoded(JsonText::parse(test::readRaw(target))), changed);
        // Folders do not count, since dots/deep exists in each case; links and files do, and so
        // would a forgotten temporary file.
        const auto count = [](const std::string& folder) {
            std::size_t n = 0;
            for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) n += entry.is_directory() ? 0 : 1;
            return n;
        };
        // With the chain, support holds its two links and dots the one file. Without links,
        // support holds the file and dots nothing.
        EXPECT_EQ(count(support), c.links.empty() ? 1u : c.links.size());
        EXPECT_EQ(count(dots), c.target.empty() ? 0u : 1u);
    }
}

}  // namespace tarnwick
