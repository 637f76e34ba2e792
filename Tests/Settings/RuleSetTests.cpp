/*
 * Covers how a list of rules is compiled and then asked about a file. A set is built from
 * settings, matching returns the index of the first rule whose criteria hold, and the effective
 * values are those of that rule with the global ones filling its gaps. The same set also lists the
 * skip rules that consist of a path pattern alone, so that a walk can leave out whole folders.
 * Rule order matters throughout: it picks the deciding rule and sets where pruning must end.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "Settings/RuleSet.hpp"
#include "Settings/Settings.hpp"
#include "Support/TestVolumes.hpp"

namespace tarnwick {
namespace {

SettingsRule skipGlob(const std::string& glob) { return SettingsRule::skip(glob); }

SettingsRule compressRule() { return SettingsRule(SettingsRule::Action::compress); }

SettingsRule withExtensions(SettingsRule rule, std::vector<std::string> extensions) {
    rule.extensions = std::move(extensions);
    return rule;
}

// The global values 6, 2 and 0.85 turn up again in the expected results below. A test that changes
// them here must change those too.
Settings withRules(std::vector<SettingsRule> rules) {
    Settings settings;
    settings.rules = std::move(rules);
    settings.cooldownHours = 6;
    settings.minAgeDays = 2;
    settings.ratioThreshold = 0.85;
    return settings;
}

// One table covers the criteria one at a time, with both sides of a bound where there is one.
// Sizes of a rule are in KiB while the file's size is in bytes, so a lower bound of 1024 is met at
// 1048576 and missed at 1048575.
TEST(RuleSet, FirstMatchFollowsEveryCriterion) {
    SettingsRule atLeastOneMiB(SettingsRule::Action::skip);
    atLeastOneMiB.minSizeKiB = 1024;
    SettingsRule atMostOneKiB(SettingsRule::Action::skip);
    atMostOneKiB.maxSizeKiB = 1;
    SettingsRule notExecutable(SettingsRule::Action::skip);
    notExecutable.executable = false;
    SettingsRule executable(SettingsRule::Action::skip);
    executable.executable = true;

    struct Case {
        const char* what;
        std::vector<SettingsRule> rules;
        std::string path;
        // Without a size or a mode the criterion that needs it counts as met, so a rule may match
        // on incomplete knowledge of the file.
        std::optional<std::int64_t> size;
        std::optional<std::uint16_t> mode;
        // Index into the rules of the case, not a yes or no; nullopt means that no rule matched.
        std::optional<std::int64_t> expected;
    };
    const std::vector<Case> cases = {
        {"no rules match nothing", {}, "/a/b", 10, 0644, std::nullopt},
        {"a rule without criteria matches everything", {compressRule()}, "/a/b", 10, 0644, 0},
        {"basename glob names a folder above the file", {skipGlob("build")}, "/a/build/b/c.o", 10, 0644, 0},
        {"basename glob names the file itself", {skipGlob("build")}, "/a/build", 10, 0644, 0},
        {"basename glob needs the whole name", {skipGlob("build")}, "/a/builds/c.o", 10, 0644, std::nullopt},
        {"a path glob matches a parent folder", {skipGlob("/a/*")}, "/a/b/c/d", 10, 0644, 0},
        {"a path glob starts at the root", {skipGlob("/b")}, "/a/b", 10, 0644, std::nullopt},
        {"the first of two matching rules decides", {skipGlob("*.o"), compressRule()}, "/a/c.o", 10, 0644, 0},
        {"a rule that does not match passes on", {skipGlob("*.o"), compressRule()}, "/a/c.c", 10, 0644, 1},
        {"no size: the lower bound is not looked at", {atLeastOneMiB}, "/a/b", std::nullopt, 0644, 0},
        {"the lower bound is inclusive", {atLeastOneMiB}, "/a/b", 1048576, 0644, 0},
        {"one byte below the lower bound", {atLeastOneMiB}, "/a/b", 1048575, 0644, std::nullopt},
        {"the upper bound is inclusive", {atMostOneKiB}, "/a/b", 1024, 0644, 0},
        {"one byte above the upper bound", {atMostOneKiB}, "/a/b", 1025, 0644, std::nullopt},
        {"no mode: the executable test holds", {notExecutable}, "/a/tool", 10, std::nullopt, 0},
        {"an executable file is not 'not executable'", {notExecutable}, "/a/tool", 10, 0755, std::nullopt},
        {"any execute bit counts", {executable}, "/a/tool", 10, 0601, 0},
        {"no execute bit", {executable}, "/a/tool", 10, 0644, std::nullopt},
        {"extension in capitals matches a lower-case file", {withExtensions(compressRule(), {"JPG"})}, "/p/IMG_0001.jpg", 10, 0644, 0},
        {"extension matches a file in capitals", {withExtensions(compressRule(), {"JPG"})}, "/p/x.JPG", 10, 0644, 0},
        {"a file named like the extension has no dot", {withExtensions(compressRule(), {"JPG"})}, "/p/jpg", 10, 0644, std::nullopt},
        {"a multi-part extension", {withExtensions(compressRule(), {"tar.gz"})}, "/p/x.tar.gz", 10, 0644, 0},
        {"the last part of a multi-part name", {withExtensions(compressRule(), {".gz"})}, "/p/x.tar.gz", 10, 0644, 0},
        {"extension needs the glob too", {withExtensions(skipGlob("/q"), {"o"})}, "/p/x.o", 10, 0644, std::nullopt},
    };
    for (const Case& c : cases) {
        RuleSet rules(withRules(c.rules));
        // The message names the case, since the three arguments alone would not tell which row
        // failed.
        EXPECT_EQ(rules.firstMatch(c.path, c.size, c.mode), c.expected) << c.what;
    }
}

// The normal form has exactly one leading dot and lower-case letters, beyond ASCII as well:
// "..mp4" becomes ".mp4" and "Ä" becomes ".ä".
TEST(RuleSet, ExtensionsAreNormalised) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"MP4", ".mp4"}, {".mp4", ".mp4"}, {"..mp4", ".mp4"}, {"tar.gz", ".tar.gz"}, {"Ä", ".ä"}};
    for (const auto& [given, expected] : cases) EXPECT_EQ(RuleSet::normalizedExtension(given), expected) << given;

    RuleSet rules(withRules({withExtensions(compressRule(), {"MP4", "..Mov"})}));
    // The compiled rule holds the normal form already, so the file's name is what remains to be
    // adapted when matching.
    EXPECT_EQ(rules.compiled[0].extensions, (std::vector<std::string>{".mp4", ".mov"}));
}

TEST(RuleSet, NoRulesGiveTheGlobalValues) {
    RuleSet rules(withRules({}));
    EXPECT_TRUE(rules.isEmpty());
    EXPECT_EQ(rules.shortestCooldownSeconds(), std::nullopt);
    // In order: index of the deciding rule, whether it skips, cool-down hours, minimum age in
    // days, ratio, and whether that ratio came from the rule itself.
    Effective expected{std::nullopt, false, 6, 2, 0.85, false};
    EXPECT_EQ(rules.effective("/a/b", 100, 0644), expected);
    EXPECT_FALSE(rules.skips("/a/b", 100, 0644));
}

// A skip rule with nothing but a glob may prune a folder as long as no compress rule stands before
// it. After one, a file inside the folder could already have been claimed by that compress rule,
// so the folder must still be walked. Rules that prune are left out of the second list; with A,
// compress, B that list is compress, B.
TEST(RuleSet, PathSkipsPruneUntilACompressRule) {
    SettingsRule skipWithExtension = withExtensions(skipGlob("/x"), {"o"});
    SettingsRule compressMov = withExtensions(compressRule(), {".mov"});
    struct Case {
        const char* what;
        std::vector<SettingsRule> rules;
        std::vector<RuleSet::PathSkip> pathSkips;
        std::vector<SettingsRule> withoutPruning;
    };
    const std::vector<Case> cases = {
        {"a compress rule ends pruning",
         {skipGlob("A"), compressMov, skipGlob("B")},
         {{"A", true}, {"B", false}},
         {compressMov, skipGlob("B")}},
        {"a skip rule with more criteria does not end pruning",
         {skipWithExtension, skipGlob("A")},
         {{"A", true}},
         {skipWithExtension}},
        {"values on a path-only rule do not matter",
         {[] { auto r = skipGlob("~/x"); r.cooldownHours = 1; return r; }()},
         {{"~/x", true}},
         {}},
    };
    for (const Case& c : cases) {
        RuleSet rules(withRules(c.rules));
        EXPECT_EQ(rules.pathSkips, c.pathSkips) << c.what;
        EXPECT_EQ(rules.withoutPruning, c.withoutPruning) << c.what;
    }
}

// Each rule leaves a different gap: the first compress rule sets its ratio alone and takes 6 hours
// and 2 days from the settings, the second sets both times and takes 0.85.
TEST(RuleSet, EffectiveValuesComeFromTheDecidingRule) {
    SettingsRule ratioOnly = compressRule();
    ratioOnly.glob = "*.txt";
    ratioOnly.ratioThreshold = 0.5;
    SettingsRule allValues = compressRule();
    allValues.glob = "*.log";
    allValues.cooldownHours = 1;
    allValues.minAgeDays = 3;
    RuleSet rules(withRules({skipGlob("*.o"), ratioOnly, allValues}));

    // The last flag is true here because 0.5 belongs to the rule; in the other two results the
    // ratio is the global one.
    EXPECT_EQ(rules.effective("/a/x.txt", 10, 0644), (Effective{1, false, 6, 2, 0.5, true}));
    EXPECT_EQ(rules.effective("/a/x.o", 10, 0644), (Effective{0, true, 6, 2, 0.85, false}));
    EXPECT_EQ(rules.effective("/a/x.log", 10, 0644), (Effective{2, false, 1, 3, 0.85, false}));
    EXPECT_TRUE(rules.skips("/a/x.o", 10, 0644));
    EXPECT_FALSE(rules.skips("/a/x.txt", 10, 0644));
}

TEST(RuleSet, ShortestCooldownCountsOnlyCompressRulesWithTheirOwn) {
    SettingsRule a = compressRule();
    a.cooldownHours = 12;
    SettingsRule b = compressRule();
    b.cooldownHours = 2.5;
    RuleSet rules(withRules({a, skipGlob("x"), b, compressRule()}));
    // 2.5 hours are 9000 seconds, less than the 43200 of the other rule. The skip rule and the
    // compress rule without a cool-down add nothing.
    EXPECT_EQ(rules.shortestCooldownSeconds(), 9000);
}

TEST(RuleSet, CooldownSecondsAndReadyTime) {
    Effective effective{std::nullopt, false, 1.5, 0, 0.85, false};
    EXPECT_EQ(effective.cooldownSeconds(), 5400);
    // Counted from the first time when the second is absent: 1000 + 5400. With 2000 given the
    // count starts there and ends at 7400.
    EXPECT_EQ(effective.cooldownReadyAt(1000, std::nullopt), 6400);
    EXPECT_EQ(effective.cooldownReadyAt(1000, 2000), 7400);
    effective.cooldownHours = 0.0001;
    // 0.0001 hours are 0.36 seconds, which come out as no wait at all.
    EXPECT_EQ(effective.cooldownSeconds(), 0);
    // Too large to fit: clamped rather than wrapped.
    effective.cooldownHours = 1e300;
    EXPECT_EQ(effective.cooldownSeconds(), INT64_MAX);
    // Adding 1000 to the clamped value would overflow a signed integer, so the sum has to stop at
    // the maximum too.
    EXPECT_EQ(effective.cooldownReadyAt(1000, std::nullopt), INT64_MAX);
}

TEST(RuleSet, DefaultRulesSkipMediaCodeAndCloudFolders) {
    test::TempDir home;
    // HOME must be replaced before the set is built, so that patterns beginning with "~" point
    // into the temporary folder and not at the folders of whoever runs the test.
    test::ScopedEnv env("HOME", home.path());
    RuleSet rules;
    EXPECT_EQ(rules.compiled.size(), Settings::defaultRules().size());
    EXPECT_EQ(rules.pathSkips.size(), Settings::defaultRules().size() - 1);  // all but the executable rule
    // Holds as long as no compress rule stands before a path rule in the default list.
    for (const auto& skip : rules.pathSkips) EXPECT_TRUE(skip.prunes) << skip.glob;
    EXPECT_EQ(rules.firstMatch(Glob::expandHome(Settings::userFolders().music) + "/a.mp3", 10, 0644), 0);
    EXPECT_EQ(rules.firstMatch("/x/Tool.app/Contents/Info.plist", 10, 0644), 4);
    // Globs tell capitals apart, unlike extensions, so ".APP" is not taken for ".app".
    EXPECT_EQ(rules.firstMatch("/x/Tool.APP/Contents/Info.plist", 10, 0644), std::nullopt);
    // The indices 0, 3 and 4 fix the order of the default rules; inserting a rule before them
    // shifts these numbers.
    EXPECT_EQ(rules.firstMatch("/x/run.sh", 10, 0755), 3);
    EXPECT_EQ(rules.firstMatch(home / "Documents/a.txt", 10, 0644), std::nullopt);
}

}  // namespace
}  // namespace tarnwick
