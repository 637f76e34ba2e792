#include "CliFixture.hpp"

namespace tarnwick::test {
namespace {

using SettingsCommand = CliTest;

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

TEST_F(SettingsCommand, ShowsEachSettingOfTheSupportFolderFileWithItsSource) {
    writeSettings(R"({"version": 7, "dryRun": false, "churn": {"capDays": 40}})");
    auto result = ToolProcess::run({"settings"});
    ASSERT_EQ(result.status, 0) << result.err;
    auto lines = linesOf(result.out);
    auto has = [&](const std::string& line) {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    };
    EXPECT_TRUE(has("dryRun = false  (file)")) << result.out;
    EXPECT_TRUE(has("cooldownHours = 6.0  (default)")) << result.out;
    EXPECT_TRUE(has("version = 7  (file)")) << result.out;
    EXPECT_TRUE(has("churn.capDays = 40.0  (file)") || has("churn.capDays = 40  (file)")) << result.out;
    EXPECT_TRUE(std::is_sorted(lines.begin(), lines.end()));
}

TEST_F(SettingsCommand, WithoutAFileShowsTheDefaults) {
    auto result = ToolProcess::run({"settings"});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.out.find("dryRun = true  (default)\n"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("paused = false  (default)\n"), std::string::npos) << result.out;
}

TEST_F(SettingsCommand, AnInvalidFileFailsOnStandardError) {
    writeSettings(R"({"version": 7, "cooldownHours": "soon"})");
    auto result = ToolProcess::run({"settings"});
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(result.out.empty()) << result.out;
    EXPECT_EQ(result.err.rfind("tarnwick settings: settings.json invalid, using defaults: ", 0), 0u) << result.err;
}

TEST_F(SettingsCommand, CheckPrintsTheVerdictOfEachVersion) {
    struct Case {
        std::string json;
        std::string verdict;  // <p> stands for the path
        int status;
    };
    const std::vector<Case> cases = {
        {R"({"dryRun": false})", "ok: <p> is version 1 and migrates to version 7", 0},
        {R"({"version": 5, "exclude": ["cache"]})", "ok: <p> (version 5)", 0},
        {R"({"version": 9, "future": 1})",
         "ok: <p> is version 9, newer than this binary (version 7); unknown keys are ignored\n"
         "warning: unknown key \"future\" ignored (file version 9)",
         0},
    };
    for (const auto& c : cases) {
        const std::string path = makeFile(home.path(), "checked.json", c.json);
        auto result = ToolProcess::run({"settings", "--check", path});
        std::string expected = c.verdict;
        expected.replace(expected.find("<p>"), 3, path);
        EXPECT_EQ(result.status, c.status) << c.json << ": " << result.err;
        EXPECT_EQ(result.out, expected + "\n") << c.json;
        EXPECT_TRUE(result.err.empty()) << result.err;
    }
}

TEST_F(SettingsCommand, CheckOfAnInvalidOrMissingFileFails) {
    const std::string invalid = makeFile(home.path(), "invalid.json", R"({"version": 7, "minSizeKiB": -1})");
    const std::string broken = makeFile(home.path(), "broken.json", "{not json");
    for (const auto& path : {invalid, broken}) {
        auto result = ToolProcess::run({"settings", "--check", path});
        EXPECT_EQ(result.status, 1) << path;
        EXPECT_TRUE(result.out.empty()) << result.out;
        EXPECT_EQ(result.err.rfind("tarnwick settings: ", 0), 0u) << result.err;
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    }
    auto missing = ToolProcess::run({"settings", "--check", home / "nothing.json"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "tarnwick settings: cannot read " + (home / "nothing.json") +
                               ": No such file or directory\n");
}

}  // namespace
}  // namespace tarnwick::test
