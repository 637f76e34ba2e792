/*
 * Starts the built tool as a child process against a prepared settings.json and compares its exit
 * status, stdout and stderr with expected texts. The file, or whatever stands in its place, is put
 * there before the child starts. Commands that end by themselves go through ToolProcess::run,
 * which blocks until they do. Where a child may hang or has to be signalled, the test holds a
 * ToolProcess and calls wait with a limit. Loops over cases mostly use EXPECT, so one failing case
 * still lets the next ones run.
 */
#include "CliFixture.hpp"

#include <csignal>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnwick::test {
namespace {

using SettingsCommand = CliTest;

// Cuts at each newline and drops it. A final newline adds no empty line: "a\nb\n" gives "a" and
// "b", because start then equals the text size. Blank lines in between are kept as empty strings,
// and empty text gives no lines.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        // For a last line without a newline, start becomes size + 1 below, which ends the loop.
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// The file sets three keys and leaves cooldownHours out, so both sources appear in one listing.
// The nested capDays is expected under its dotted name, churn.capDays.
TEST_F(SettingsCommand, ShowsEachSettingOfTheSupportFolderFileWithItsSource) {
    writeSettings(R"({"version": 7, "dryRun": false, "churn": {"capDays": 40}})");
    auto result = ToolProcess::run({"settings"});
    ASSERT_EQ(result.status, 0) << result.err;
    auto lines = linesOf(result.out);
    // Compares whole lines, so the two spaces before the source count and a longer line that
    // merely contains the text does not pass.
    auto has = [&](const std::string& line) {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    };
    EXPECT_TRUE(has("dryRun = false  (file)")) << result.out;
    EXPECT_TRUE(has("cooldownHours = 6.0  (default)")) << result.out;
    EXPECT_TRUE(has("version = 7  (file)")) << result.out;
    // The file holds the integer 40, and either way of printing it is accepted.
    EXPECT_TRUE(has("churn.capDays = 40.0  (file)") || has("churn.capDays = 40  (file)")) << result.out;
    // The settings in key order, then the folders that are always excluded.
    const auto firstExcluded = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test.
        return line.rfind("always excluded: ", 0) == 0;
    });
    // The order is by bytes over the whole line and stops at the first excluded folder. Without
    // such a line the range is the entire output, and the check after it passes on an empty range;
    // the next test is the one that demands excluded folders.
    EXPECT_TRUE(std::is_sorted(lines.begin(), firstExcluded));
    EXPECT_TRUE(std::all_of(firstExcluded, lines.end(), [](const std::string& line) {
        return line.rfind("always excluded: ", 0) == 0;
    })) << result.out;
}

// The safety list as this machine has it: the Linux places first, and no
// place of another system that is not here.
TEST_F(SettingsCommand, ListsTheAlwaysExcludedFoldersThisComputerHas) {
    // Made before the run, because the list is expected to name only places that exist. It must
    // then come second, right after the support folder.
    ASSERT_EQ(::mkdir((home / ".cache").c_str(), 0755), 0);
    auto result = ToolProcess::run({"settings"});
    ASSERT_EQ(result.status, 0) << result.err;
    std::vector<std::string> excluded;
    // The prefix "always excluded: " is 17 characters long, so substr(17) leaves the bare path.
    for (const auto& line : linesOf(result.out))
        if (line.rfind("always excluded: ", 0) == 0) excluded.push_back(line.substr(17));
    // This has to stop the test, since front() on an empty vector is undefined.
    ASSERT_FALSE(excluded.empty()) << result.out;
    EXPECT_EQ(excluded.front(), support);
    EXPECT_EQ(excluded.at(1), home / ".cache");
    for (const auto& path : excluded) {
        // lstat looks at the entry itself, so a symbolic link counts as present even if its target
        // is gone.
        struct stat st {};
        EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path << " is listed but not on this computer";
    }
    for (const char* mac : {"/System", "/Library/Apple", "/Volumes/.timemachine", "/.Spotlight-V100"}) {
        struct stat st {};
        // A path is required to be missing from the list only if this computer lacks it, so the
        // test also holds on a machine that has one of them.
        if (::lstat(mac, &st) != 0) {
            EXPECT_EQ(std::find(excluded.begin(), excluded.end(), mac), excluded.end()) << mac;
        }
    }
    EXPECT_NE(std::find(excluded.begin(), excluded.end(), "/usr"), excluded.end()) << result.out;
}

// A settings.json that is there but cannot be read (a folder in its place,
// another user's private file) is said by every command that reads it.
TEST_F(SettingsCommand, AnUnreadableFileIsReportedByEveryCommand) {
    const std::string file = support + "/settings.json";
    ASSERT_EQ(::mkdir(file.c_str(), 0755), 0);
    // The ending is the system's text for EISDIR. The newline is part of the expected text, so
    // nothing may follow the reason on that line.
    const std::string said = "settings.json invalid, using defaults: cannot read " + file + ": Is a directory\n";
    struct Case {
        std::vector<std::string> args;
        int status;
    };
    // The settings command fails with 1 because the file is its subject; the other three go on
    // with the defaults and end with 0.
    const std::vector<Case> cases = {
        {{"settings"}, 1}, {{"explain", home.path()}, 0}, {{"duplicates"}, 0}, {{"waste"}, 0}};
    for (const auto& c : cases) {
        auto result = ToolProcess::run(c.args);
        EXPECT_EQ(result.status, c.status) << c.args[0] << ": " << result.err;
        // Compares the beginning only, so a command may write more to stderr after this line.
        EXPECT_EQ(result.err.rfind("tarnwick " + c.args[0] + ": " + said, 0), 0u) << c.args[0] << ": " << result.err;
    }
    // watch logs it once and runs the defaults in dry run.
    ToolProcess watch({"watch"});
    // watch keeps running until it is signalled, so run() would not fit here. The signal waits for
    // this text, which shows that start-up got far enough to announce how to stop. Both limits are
    // multiplied by patience().
    ASSERT_TRUE(watch.waitForOutput("Stop with Ctrl-C or SIGTERM.", std::chrono::seconds(60))) << watch.err();
    watch.signal(SIGTERM);
    auto ended = watch.wait(std::chrono::seconds(120));
    ASSERT_TRUE(ended.has_value()) << "watch did not stop after SIGTERM";
    std::size_t times = 0;
    // Each hit moves the search one character on, so the loop counts the occurrences and ends at
    // npos. The text is looked for anywhere in stdout, so words may stand before it on the line.
    for (std::size_t at = 0; (at = ended->out.find(said, at)) != std::string::npos; ++at) ++times;
    EXPECT_EQ(times, 1u) << ended->out;
    EXPECT_NE(ended->out.find(" in dry run (files are only estimated).\n"), std::string::npos) << ended->out;
}

// dryRun is true by default, which is why the first test sets it to false: the value shown there
// can only come from the file.
TEST_F(SettingsCommand, WithoutAFileShowsTheDefaultsAndNothingFromAFile) {
    auto result = ToolProcess::run({"settings"});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.out.find("dryRun = true  (default)\n"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("paused = false  (default)\n"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("version = 7  (default)\n"), std::string::npos) << result.out;
    EXPECT_EQ(result.out.find("(file)"), std::string::npos) << result.out;
}

// The engine runs with the defaults while the file is invalid: they are shown
// below the problem. Hostile files end the same way, at once.
TEST_F(SettingsCommand, AnInvalidFileIsReportedAndTheDefaultsInForceShown) {
    struct Case {
        const char* what;
        std::string content;
        std::string error;
    };
    // Each error is the start of what follows the common prefix. For the wrong type it ends after
    // the key's name, leaving the explanation open. The nested case has 70000 brackets against a
    // limit of 256, so the reader has to give up by depth instead of descending through them.
    const std::vector<Case> cases = {
        {"a wrong type", R"({"version": 7, "cooldownHours": "soon"})", "key \"cooldownHours\": "},
        {"a key twice", R"({"version": 7, "version": 3})",
         "not valid JSON: the key \"version\" appears twice in one object"},
        {"nested too deep", "{\"version\": 7, \"include\": " + std::string(70000, '[') + std::string(70000, ']') + "}",
         "not valid JSON: lists and objects nested deeper than 256 levels"},
    };
    for (const auto& c : cases) {
        writeSettings(c.content);
        auto result = ToolProcess::run({"settings"});
        EXPECT_EQ(result.status, 1) << c.what;
        EXPECT_EQ(result.err.rfind("tarnwick settings: settings.json invalid, using defaults: " + c.error, 0), 0u)
            << c.what << ": " << result.err;
        EXPECT_NE(result.out.find("cooldownHours = 6.0  (default)\n"), std::string::npos) << c.what << result.out;
        EXPECT_NE(result.out.find("version = 7  (default)\n"), std::string::npos) << c.what << result.out;
        // An invalid file is dropped as a whole: in the first case version 7 is a good value, yet
        // it too must be shown as a default.
        EXPECT_EQ(result.out.find("(file)"), std::string::npos) << c.what << result.out;
    }
}

// Opening a pipe for reading normally blocks until a writer comes, and /dev/zero never ends. A
// reader that doesn't look at the file type first would hang on one or read forever on the other.
TEST_F(SettingsCommand, APipeOrADeviceAsTheFileIsRefusedWithoutBlocking) {
    const std::string file = support + "/settings.json";
    for (const auto& make : std::vector<std::function<int()>>{[&] { return ::mkfifo(file.c_str(), 0600); },
                                                              [&] { return ::symlink("/dev/zero", file.c_str()); }}) {
        ::unlink(file.c_str());
        // mkfifo and symlink both fail if the name is taken, so the unlink before this clears the
        // previous round's entry. In the first round there is nothing to remove, and its result is
        // ignored.
        ASSERT_EQ(make(), 0);
        // The same path is read in two ways: as the settings file in the support folder and as the
        // argument of --check.
        for (const auto& args : std::vector<std::vector<std::string>>{{"settings"}, {"settings", "--check", file}}) {
            ToolProcess tool(args);
            auto ended = tool.wait(std::chrono::seconds(60));
            // If the child still reads after the limit, leaving the test destroys tool, which
            // kills it. The size in the message tells the commands apart: 1 is plain settings, 3
            // is --check.
            ASSERT_TRUE(ended.has_value()) << args.size() << ": still reading";
            EXPECT_EQ(ended->status, 1);
            EXPECT_NE(ended->err.find("cannot read " + file + ": not a regular file\n"), std::string::npos)
                << ended->err;
        }
    }
}

TEST_F(SettingsCommand, ASupportFolderThatIsAFileIsNamedAsSuch) {
    TempDir other;
    const std::string notAFolder = makeFile(other.path(), "support", "x");
    // Set before the first run, because the child takes over the environment as it is when it
    // starts.
    ScopedEnv supportIsFile{"TARNWICK_SUPPORT_DIR", notAFolder};
    const std::string problem = "the support folder " + notAFolder + " is not a folder";
    for (const auto& args : std::vector<std::vector<std::string>>{{"settings"}, {"explain", other.path()},
                                                                  {"decompress", other.path()}, {"watch"}}) {
        auto result = ToolProcess::run(args);
        EXPECT_EQ(result.status, 1) << args[0];
        // The whole of stderr is compared, so the problem must be said once and nothing added.
        // watch is in the list too: here it has to end by itself.
        EXPECT_EQ(result.err, "tarnwick " + args[0] + ": " + problem + "\n") << args[0];
    }
    auto check = ToolProcess::run({"self-check"});
    EXPECT_EQ(check.status, 1);
    // self-check says the problem twice: in its report on stdout, below the folder it concerns,
    // and on stderr like the other commands.
    EXPECT_NE(check.out.find("Support folder: " + notAFolder + "\n  problem: " + problem + "\n"), std::string::npos)
        << check.out;
    EXPECT_EQ(check.err, "tarnwick self-check: " + problem + "\n");
}

TEST_F(SettingsCommand, CheckPrintsTheVerdictOfEachVersion) {
    struct Case {
        std::string json;
        std::string verdict;  // <p> stands for the path
        int status;
    };
    // A file without a version key counts as version 1. Version 5 is accepted with no word of
    // migrating, and version 9 passes with a warning for the key that is not known, still with
    // status 0.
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
        // Replaces the three characters of the first "<p>". Each verdict must contain one, since
        // replace throws when find returns npos.
        expected.replace(expected.find("<p>"), 3, path);
        EXPECT_EQ(result.status, c.status) << c.json << ": " << result.err;
        EXPECT_EQ(result.out, expected + "\n") << c.json;
        // The warning about an unknown key therefore belongs to stdout, as part of the verdict.
        EXPECT_TRUE(result.err.empty()) << result.err;
    }
}

TEST_F(SettingsCommand, CheckOfAnInvalidOrMissingFileFails) {
    const std::string invalid = makeFile(home.path(), "invalid.json", R"({"version": 7, "minSizeKiB": -1})");
    const std::string broken = makeFile(home.path(), "broken.json", "{not json");
    // The first file is valid JSON with a value out of range, the second is not JSON at all. Both
    // must give exactly one line on stderr and leave stdout empty.
    for (const auto& path : {invalid, broken}) {
        auto result = ToolProcess::run({"settings", "--check", path});
        EXPECT_EQ(result.status, 1) << path;
        EXPECT_TRUE(result.out.empty()) << result.out;
        EXPECT_EQ(result.err.rfind("tarnwick settings: ", 0), 0u) << result.err;
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    }
    // Bytes of a binary file quoted by the reader come out escaped.
    const std::string binary = makeFile(home.path(), "binary.json", std::string("\x7f\x1b[2J\x01", 5));
    auto escaped = ToolProcess::run({"settings", "--check", binary});
    EXPECT_EQ(escaped.status, 1);
    EXPECT_EQ(escaped.err.rfind("tarnwick settings: not valid JSON: ", 0), 0u) << escaped.err;
    // A raw escape byte would act on the terminal that shows the message. The byte 0x7f must
    // arrive as the four characters \x7f instead.
    EXPECT_EQ(escaped.err.find('\x7f'), std::string::npos) << escaped.err;
    EXPECT_EQ(escaped.err.find('\x1b'), std::string::npos) << escaped.err;
    EXPECT_NE(escaped.err.find("\\x7f"), std::string::npos) << escaped.err;

    auto missing = ToolProcess::run({"settings", "--check", home / "nothing.json"});
    EXPECT_EQ(missing.status, 1);
    // With --check there is no talk of using defaults, as the named file is merely examined.
    EXPECT_EQ(missing.err, "tarnwick settings: cannot read " + (home / "nothing.json") +
                               ": No such file or directory\n");
}

}  // namespace
}  // namespace tarnwick::test
