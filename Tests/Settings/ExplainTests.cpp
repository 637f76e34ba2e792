#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Settings/Explain.hpp"
#include "Support/TestVolumes.hpp"

namespace tarnwick {
namespace {

using test::makeFile;
using test::ScopedEnv;
using test::TempDir;

// Runs with its own home, support folder and working folder.
class ExplainTest : public ::testing::Test {
protected:
    TempDir home;
    ScopedEnv homeEnv{"HOME", home.path()};
    ScopedEnv supportEnv{"TARNWICK_SUPPORT_DIR", home / "support"};
    std::string watched = home / "watched";
    std::string previous;
    Settings settings;

    void SetUp() override {
        char buffer[4096];
        previous = ::getcwd(buffer, sizeof buffer) ? buffer : "/";
        ASSERT_EQ(::mkdir(watched.c_str(), 0755), 0);
        ASSERT_EQ(::chdir(home.path().c_str()), 0);
        settings.include = {watched, "/srv/other"};
        SettingsRule onlyRatio(SettingsRule::Action::compress);
        onlyRatio.extensions = std::vector<std::string>{"dat"};
        onlyRatio.ratioThreshold = 0.5;
        settings.rules = {SettingsRule::skip("~/watched/private"), onlyRatio};
    }
    void TearDown() override { (void)::chdir(previous.c_str()); }
};

const std::string defaultsLine =
    "values in force: cooldownHours 6 (default), minAgeDays 0 (default), ratioThreshold 0.85 (default)";
// The temporary folder's volume (ext4 or tmpfs) has no transparent compression.

TEST_F(ExplainTest, RelativePathWithoutMatchingRule) {
    makeFile(watched, "b.txt", "hello");
    EXPECT_EQ(Explain::lines("watched/a/../b.txt", settings),
              (std::vector<std::string>{watched + "/b.txt", "in scope: under include root " + watched,
                                        "no rule matches: global values apply", defaultsLine,
                                        "would compress now: no, tooSmall"}));
}

TEST_F(ExplainTest, BuiltInExcludeEndsTheExplanation) {
    EXPECT_EQ(Explain::lines(home / ".cache/thing", settings),
              (std::vector<std::string>{home / ".cache/thing", "not touched: built-in exclude " + (home / ".cache") +
                                                                 " (always applies; no setting or rule removes it)"}));
}

TEST_F(ExplainTest, OutsideEveryRootListsTheRoots) {
    EXPECT_EQ(Explain::lines("/elsewhere/x/", settings),
              (std::vector<std::string>{"/elsewhere/x", "not touched: outside every include root (" + watched +
                                                            ", /srv/other)"}));
}

TEST_F(ExplainTest, UserSkipRuleIsNamed) {
    ASSERT_EQ(::mkdir((watched + "/private").c_str(), 0755), 0);
    makeFile(watched + "/private", "notes.txt", "secret");
    EXPECT_EQ(Explain::lines(watched + "/private/notes.txt", settings),
              (std::vector<std::string>{watched + "/private/notes.txt", "under include root " + watched,
                                        "rule 1 (skip) decides: first match in the ordered list (glob ~/watched/private)",
                                        "not touched: the rule says skip"}));
}

TEST_F(ExplainTest, CompressRuleShowsWhichValuesAreItsOwn) {
    makeFile(watched, "x.dat", "data");
    const std::vector<std::string> tail{
        "rule 2 (compress) decides: first match in the ordered list (extensions dat)",
        "values in force: cooldownHours 6 (default), minAgeDays 0 (default), ratioThreshold 0.5 (rule)",
        "the safety checks of section 7 (eligibility, clone, open file, verify) still apply"};
    auto lines = Explain::lines(watched + "/x.dat", settings);
    auto expected = std::vector<std::string>{watched + "/x.dat", "in scope: under include root " + watched};
    expected.insert(expected.end(), tail.begin(), tail.end());
    expected.push_back("would compress now: no, tooSmall");
    EXPECT_EQ(lines, expected);

    // A missing file: the file-not-found line comes before the rule lines.
    lines = Explain::lines(watched + "/gone.dat", settings);
    expected = {watched + "/gone.dat", "in scope: under include root " + watched,
                "file not found or not a regular file: size limits and executable of rules are not checked"};
    expected.insert(expected.end(), tail.begin(), tail.end());
    EXPECT_EQ(lines, expected);
}

TEST_F(ExplainTest, RuleWithoutCriteria) {
    SettingsRule everything(SettingsRule::Action::compress);
    everything.cooldownHours = 1.5;
    settings.rules.clear();
    settings.rules.push_back(everything);
    makeFile(watched, "y.txt", "text");
    auto lines = Explain::lines(watched + "/y.txt", settings);
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[2], "rule 1 (compress) decides: first match in the ordered list (no criterion: matches every file)");
    EXPECT_EQ(lines[3],
              "values in force: cooldownHours 1.5 (rule), minAgeDays 0 (default), ratioThreshold 0.85 (default)");
}

TEST_F(ExplainTest, ExecutableFileStopsAtTheSafetyCheck) {
    std::string bytes = "\x7f" "ELF";
    bytes.resize(20000, 'x');
    auto tool = makeFile(watched, "tool", bytes);
    ASSERT_EQ(::chmod(tool.c_str(), 0755), 0);
    EXPECT_EQ(Explain::lines(tool, settings),
              (std::vector<std::string>{tool, "in scope: under include root " + watched,
                                        "not touched: executable (ELF)"}));
}

TEST(ExplainVolume, OnlyAVolumeWithoutTransparentCompressionIsNamed) {
    struct Case {
        const char* name;
        std::optional<std::string> volume;
        std::string verdict;
    };
    const std::vector<Case> cases = {
        {"btrfs", test::btrfsVolume(), "would compress now: yes, once it is cold and its sample shrinks enough"},
        {"XFS", test::xfsVolume(), "would compress now: no, volume has no transparent compression"},
    };
    for (const Case& c : cases) {
        if (!c.volume) {
            if (test::runningInCI()) ADD_FAILURE() << "the " << c.name << " test volume is missing";
            continue;
        }
        TempDir dir(*c.volume);
        Settings settings;
        settings.include = {dir.path()};
        std::string text;
        while (text.size() < 100000) text += "dear reader, this letter compresses well. ";
        const std::string file = makeFile(dir.path(), "letter.txt", text);
        const std::string journal = dir.path() + "/journal";
        EXPECT_EQ(Explain::lines(file, settings, journal).back(), c.verdict) << c.name;
        // A rule that skips the file says all there is to say.
        settings.rules = {SettingsRule::skip(dir.path())};
        EXPECT_EQ(Explain::lines(file, settings, journal).back(), "not touched: the rule says skip") << c.name;
    }
}

// A no-copy-on-write file can be neither cloned nor compressed: explain says
// so, as the engine's gate does, in a folder marked so or on its own.
TEST(ExplainVolume, ANoCopyOnWriteFileIsNamedSo) {
    TARNWICK_REQUIRE_BTRFS(dir);
    Settings settings;
    settings.include = {dir.path()};
    std::string text;
    while (text.size() < 100000) text += "dear reader, this letter compresses well. ";
    const auto markNoCow = [](const std::string& path) { EXPECT_TRUE(test::markNoCopyOnWrite(path)) << path; };
    const std::string folder = dir.path() + "/vm";
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    markNoCow(folder);
    const std::string inFolder = makeFile(folder, "disk.txt", text);
    const std::string alone = dir.path() + "/alone.txt";
    makeFile(dir.path(), "alone.txt", "");
    markNoCow(alone);
    {
        std::FILE* out = std::fopen(alone.c_str(), "w");
        ASSERT_NE(out, nullptr);
        std::fputs(text.c_str(), out);
        std::fclose(out);
    }
    const std::string plain = makeFile(dir.path(), "plain.txt", text);
    const std::string journal = dir.path() + "/journal";
    for (const auto& file : {inFolder, alone}) {
        EXPECT_EQ(Explain::lines(file, settings, journal).back(), "would compress now: no, no copy-on-write") << file;
    }
    EXPECT_EQ(Explain::lines(plain, settings, journal).back(),
              "would compress now: yes, once it is cold and its sample shrinks enough");
}

TEST(ExplainNumber, WholeNumbersWithoutFraction) {
    EXPECT_EQ(Explain::number(6.0), "6");
    EXPECT_EQ(Explain::number(0.85), "0.85");
    EXPECT_EQ(Explain::number(-0.0), "0");
    EXPECT_EQ(Explain::number(1e300), "1e+300");
}

}  // namespace
}  // namespace tarnwick

namespace tarnwick {
namespace {

TEST_F(ExplainTest, AFolderIsDecidedOnlyByRulesThatNamePaths) {
    ASSERT_EQ(::mkdir((watched + "/private").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((watched + "/tools").c_str(), 0755), 0);
    // The built-in executable rule comes first; a folder's mode says nothing
    // about the files in it.
    settings.rules = Settings::defaultRules();
    settings.rules.push_back(SettingsRule::skip("~/watched/private"));
    EXPECT_EQ(Explain::lines(watched + "/tools", settings),
              (std::vector<std::string>{watched + "/tools", "in scope: under include root " + watched,
                                        "a folder: the rules and the safety checks decide for each file inside it"}));
    EXPECT_EQ(Explain::lines(watched + "/private", settings),
              (std::vector<std::string>{
                  watched + "/private", "under include root " + watched,
                  "rule " + std::to_string(settings.rules.size()) +
                      " (skip) decides for the folder and everything in it: first match in the ordered list "
                      "(glob ~/watched/private)",
                  "not touched: the rule says skip"}));
}

}  // namespace
}  // namespace tarnwick
