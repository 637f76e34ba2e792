/*
 * Checks the text SettingsReport gives: a line for each setting with its value and source, and a
 * verdict on the file at a path. The first case parses a JSON text in memory and compares chosen
 * lines by index. The second writes one small file after another and compares either the verdict
 * or the message of the thrown SettingsError.
 */
#include <gtest/gtest.h>

#include "Settings/SettingsFile.hpp"
#include "Settings/JsonText.hpp"
#include "Settings/SettingsReport.hpp"
#include "Support/TestVolumes.hpp"

namespace tarnwick {
namespace {

using test::makeFile;
using test::ScopedEnv;
using test::TempDir;

TEST(SettingsReport, ShowsEveryKeyWithItsSource) {
    TempDir home;
    ScopedEnv env("HOME", home.path());
    auto loaded = SettingsFile::parse(R"({"version": 2, "dryRun": false, "churn": {"capDays": 40}})");
    auto lines = SettingsReport::show(loaded);
    // The 25 top-level keys, with churn taking three lines instead of one: 25 - 1 + 3 = 27. The
    // checked lines follow the alphabet, so a new key shifts the indexes after it.
    ASSERT_EQ(lines.size(), 27u);
    EXPECT_EQ(lines[0], "activeHours = \"\"  (default)");
    EXPECT_EQ(lines[1], "churn.baseDays = 1.0  (default)");
    // The source is kept for each nested key: the file gives only capDays, so its two neighbours
    // stay defaults.
    EXPECT_EQ(lines[2], "churn.capDays = 40.0  (file)");
    EXPECT_EQ(lines[3], "churn.directoryStrikes = 3  (default)");
    EXPECT_EQ(lines[4], "cooldownHours = 6.0  (default)");
    EXPECT_EQ(lines[11], "dryRun = false  (file)");
    // The window shows "Use the file index" off and fixed, whatever is stored.
    EXPECT_EQ(lines[10], "dedupSpotlight = true  (default; unused: Linux keeps no index of large files)");
    EXPECT_EQ(lines[14], "include = [\"" + home.path() + "\"]  (default)");
    EXPECT_EQ(lines[21], "ratioThreshold = 0.85  (default)");
    EXPECT_EQ(lines[22], "rules = " + JsonText::dump(nlohmann::json(Settings::defaultRules()), false) + "  (default)");
    // A search limited to position 0 is a prefix test. It fixes the start of the line in plain
    // text, including "action" before "glob".
    EXPECT_EQ(lines[22].rfind("rules = [{\"action\":\"skip\",\"glob\":\"" + Settings::userFolders().music + "\"},", 0), 0u);
    // The file says 2. The line shows the version after migration, yet still names the file as the
    // source.
    EXPECT_EQ(lines[23], "version = 7  (file)");
    EXPECT_EQ(lines[26], "welcomeShown = false  (default)");
}

TEST(SettingsReport, CheckGivesAVerdictPerVersion) {
    TempDir dir;
    ScopedEnv env("HOME", dir.path());
    struct Case {
        std::string bytes;
        std::string verdict;  // "<p>" stands for the path
    };
    // A file without a version counts as version 1. An unknown key is only a warning in a file
    // newer than 7.
    const std::vector<Case> cases{
        {"{}", "ok: <p> is version 1 and migrates to version 7"},
        {R"({"version": 5, "exclude": ["cache"]})", "ok: <p> (version 5)"},
        {R"({"version": 7, "paused": true})", "ok: <p> (version 7)"},
        {R"({"version": 9, "future": 1})",
         "ok: <p> is version 9, newer than this binary (version 7); unknown keys are ignored\n"
         "warning: unknown key \"future\" ignored (file version 9)"},
        {R"({"version": 8})", "ok: <p> is version 8, newer than this binary (version 7); unknown keys are ignored"},
    };
    const std::string path = dir / "settings.json";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        makeFile(dir.path(), "settings.json", c.bytes);
        std::string expected = c.verdict;
        // Replaces the first "<p>" only, which is enough as each verdict holds one.
        expected.replace(expected.find("<p>"), 3, path);
        EXPECT_EQ(SettingsReport::check(path), expected);
    }

    // At the current version an unknown key is an error, unlike "future" in the version 9 file
    // above.
    makeFile(dir.path(), "settings.json", R"({"version": 7, "x": 1})");
    try {
        SettingsReport::check(path);
        ADD_FAILURE() << "no error";
    } catch (const SettingsError& e) {
        EXPECT_EQ(e.message(), "unknown key \"x\"");
    }
    try {
        SettingsReport::check(dir / "none.json");
        ADD_FAILURE() << "no error";
    } catch (const SettingsError& e) {
        EXPECT_EQ(e.message(), "cannot read " + (dir / "none.json") + ": No such file or directory");
    }
}

}  // namespace
}  // namespace tarnwick
