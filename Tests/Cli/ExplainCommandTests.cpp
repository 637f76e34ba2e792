#include "CliFixture.hpp"

namespace tarnwick::test {
namespace {

// The settings of the support folder: one watched folder and a second root,
// a user skip rule and a compress rule that sets only the ratio threshold.
class ExplainCommand : public CliTest {
protected:
    std::string watched = home / "watched";

    void SetUp() override {
        CliTest::SetUp();
        ASSERT_EQ(::mkdir(watched.c_str(), 0755), 0);
        ASSERT_EQ(::mkdir((watched + "/private").c_str(), 0755), 0);
        writeSettings(R"({"version": 7, "include": [")" + watched + R"(", "/srv/other"], "rules": [
            {"action": "skip", "glob": "~/watched/private"},
            {"action": "compress", "extensions": ["dat"], "ratioThreshold": 0.5}]})");
    }
};

const std::string defaultsLine =
    "values in force: cooldownHours 6 (default), minAgeDays 0 (default), ratioThreshold 0.85 (default)";
// The temporary folder's volume (ext4 or tmpfs) has no transparent compression.
const std::string noCompressionLine = "not compressed: volume has no transparent compression (estimates only)";

TEST_F(ExplainCommand, PrintsTheLinesOfEachPathSeparatedByAnEmptyLine) {
    makeFile(watched, "b.txt", "hello");
    makeFile(watched, "x.dat", "data");
    makeFile(watched + "/private", "notes.txt", "secret");
    struct Case {
        std::string argument;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {"watched/a/../b.txt",
         {watched + "/b.txt", "in scope: under include root " + watched, "no rule matches: global values apply",
          defaultsLine, noCompressionLine}},
        {home / ".cache/thing",
         {home / ".cache/thing", "not touched: built-in exclude " + (home / ".cache") +
                                     " (always applies; no setting or rule removes it)"}},
        {"/elsewhere/x/", {"/elsewhere/x", "not touched: outside every include root (" + watched + ", /srv/other)"}},
        {watched + "/private/notes.txt",
         {watched + "/private/notes.txt", "under include root " + watched,
          "rule 1 (skip) decides: first match in the ordered list (glob ~/watched/private)",
          "not touched: the rule says skip"}},
        {watched + "/x.dat",
         {watched + "/x.dat", "in scope: under include root " + watched,
          "rule 2 (compress) decides: first match in the ordered list (extensions dat)",
          "values in force: cooldownHours 6 (default), minAgeDays 0 (default), ratioThreshold 0.5 (rule)",
          "the safety checks of section 7 (eligibility, clone, open file, verify) still apply", noCompressionLine}},
        {watched + "/gone.txt",
         {watched + "/gone.txt", "in scope: under include root " + watched,
          "file not found or not a regular file: size limits and executable of rules are not checked",
          "no rule matches: global values apply", defaultsLine}},
    };
    std::vector<std::string> arguments;
    std::string expected;
    for (const auto& c : cases) {
        arguments.push_back(c.argument);
        if (!expected.empty()) expected += "\n";
        for (const auto& line : c.lines) expected += line + "\n";
        // One path at a time, from the home folder as the working folder.
        auto single = ToolProcess::run({"explain", c.argument}, home.path());
        EXPECT_EQ(single.status, 0) << c.argument << ": " << single.err;
        std::string alone;
        for (const auto& line : c.lines) alone += line + "\n";
        EXPECT_EQ(single.out, alone) << c.argument;
    }
    auto all = ToolProcess::run([&] {
        std::vector<std::string> args{"explain"};
        args.insert(args.end(), arguments.begin(), arguments.end());
        return args;
    }(), home.path());
    EXPECT_EQ(all.status, 0) << all.err;
    EXPECT_EQ(all.out, expected);
    EXPECT_TRUE(all.err.empty()) << all.err;
}

TEST_F(ExplainCommand, PathsAfterTheEndOfOptionsMayBeginWithADash) {
    auto result = ToolProcess::run({"explain", "--", "-odd"}, watched);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out.rfind(watched + "/-odd\nin scope: under include root " + watched + "\n", 0), 0u)
        << result.out;
}

TEST_F(ExplainCommand, AnInvalidSettingsFileIsReportedAndTheDefaultsExplain) {
    writeSettings(R"({"version": 7, "include": 5})");
    auto result = ToolProcess::run({"explain", "/elsewhere/x"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err.rfind("tarnwick explain: settings.json invalid, using defaults: ", 0), 0u) << result.err;
    // The default roots: the home folder, then /Applications.
    EXPECT_EQ(result.out,
              "/elsewhere/x\nnot touched: outside every include root (" + home.path() + ", /Applications)\n");
}

}  // namespace
}  // namespace tarnwick::test
