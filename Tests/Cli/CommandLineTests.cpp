#include "CliFixture.hpp"

#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>
#include <unistd.h>

#include "Support/FuseFolder.hpp"

namespace tarnwick::test {
namespace {

using CommandLine = CliTest;

// The texts the program shows (the application's views, the command line,
// and the core's lines they print) name the Linux places and programs: no
// place or program that only macOS has, and no glyph of a key only a Mac
// keyboard has (Command, Option), written or escaped. Every string literal
// of the sources is read; a literal that begins with "/" is a path, not a
// text.
TEST(ProgramTexts, NameNoMacPlaceOrProgram) {
    namespace fs = std::filesystem;
    const std::regex macName(
        R"(\b(Finder|APFS|Spotlight|Time Machine|menu bar|Low Power Mode|Mach-O|Mac)\b|⌘|⌥|\\u2318|\\u2325)");
    const std::regex literal(R"("(?:[^"\\]|\\.)*")");
    const fs::path top = TARNWICK_SOURCE_DIR;
    std::size_t files = 0, texts = 0;
    bool sawRenamed = false;
    for (const char* folder : {"Sources/TarnwickApp", "Sources/tarnwick", "Sources/TarnwickCore"}) {
        for (const auto& entry : fs::recursive_directory_iterator(top / folder)) {
            const std::string extension = entry.path().extension().string();
            if (extension != ".qml" && extension != ".cpp" && extension != ".hpp") continue;
            ++files;
            std::ifstream in(entry.path());
            std::string line;
            for (int number = 1; std::getline(in, line); ++number) {
                const auto start = line.find_first_not_of(" \t");
                if (start == std::string::npos || line.compare(start, 2, "//") == 0 || line.compare(start, 1, "#") == 0)
                    continue;
                for (std::sregex_iterator it(line.begin(), line.end(), literal), end; it != end; ++it) {
                    const std::string text = it->str();
                    if (text.size() > 1 && text[1] == '/') continue;
                    ++texts;
                    sawRenamed = sawRenamed || text == "\"Reveal in File Manager\"";
                    EXPECT_FALSE(std::regex_search(text, macName))
                        << entry.path().lexically_relative(top).string() << ":" << number << ": " << text;
                }
            }
        }
    }
    EXPECT_GT(files, 300u);
    EXPECT_GT(texts, 3000u);
    EXPECT_TRUE(sawRenamed) << "the views were not read";
}

// A FUSE mount whose daemon stopped answering, watched or not, holds up no
// command: settings lists what it can see, and the commands that look at the
// watched folders answer for the others.
TEST_F(CommandLine, CommandsAnswerWhileAFuseMountDoesNotAnswer) {
    const std::string watched = home / "watched";
    const std::string source = home / "source";
    const std::string remote = home / "remote";
    for (const auto& dir : {watched, source, remote}) std::filesystem::create_directories(dir);
    const std::string file = makeFile(watched, "notes.txt", std::string(40000, 'n'));
    const struct {
        std::vector<std::string> args;
        bool watchesTheMount;
        std::string said;  // on standard output
    } cases[] = {
        {{"settings"}, false, "always excluded: " + support},
        {{"settings"}, true, "always excluded: " + support},
        {{"waste"}, true, "waste report: "},
        {{"duplicates"}, true, "No duplicate check yet"},
        {{"explain", file}, true, file},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front() + (c.watchesTheMount ? " (watched)" : ""));
        std::string include = "\"" + watched + "\"";
        if (c.watchesTheMount) include += ", \"" + remote + "\"";
        writeSettings(R"({"version": 7, "dedupMode": "off", "include": [)" + include + "]}");
        std::optional<ToolProcess> tool;
        // Resumed before the tool is waited for at the end.
        FuseFolder fuse(source, remote);
        for (int i = 0; i < 1000 && !fuse.mounted(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_TRUE(fuse.mounted()) << "bindfs did not mount " << remote;
        ASSERT_TRUE(fuse.stop());
        tool.emplace(c.args);
        // Not a time the command must keep: without an end it would wait for the mount.
        const auto ended = tool->wait(std::chrono::seconds(60));
        ASSERT_TRUE(ended.has_value()) << "the command waits on the stopped mount";
        EXPECT_EQ(ended->status, 0) << ended->err;
        EXPECT_NE(ended->out.find(c.said), std::string::npos) << ended->out;
    }
}

TEST_F(CommandLine, HelpListsEveryCommandAndSucceeds) {
    auto result = ToolProcess::run({"--help"});
    EXPECT_EQ(result.status, 0);
    for (const char* command : {"watch", "explain", "settings", "decompress", "self-check"}) {
        EXPECT_NE(result.out.find(std::string("  ") + command), std::string::npos) << command;
    }
    EXPECT_TRUE(result.err.empty());
}

TEST_F(CommandLine, EachCommandHasItsOwnHelp) {
    for (const char* command : {"watch", "explain", "settings", "decompress", "self-check"}) {
        auto result = ToolProcess::run({command, "--help"});
        EXPECT_EQ(result.status, 0) << command;
        EXPECT_EQ(result.out.rfind(std::string("usage: tarnwick ") + command, 0), 0u) << result.out;
        auto viaHelp = ToolProcess::run({"help", command});
        EXPECT_EQ(viaHelp.out, result.out);
    }
}

TEST_F(CommandLine, WrongUsageEndsWithStatusTwoAndAMessageOnStandardError) {
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"frobnicate"},
        {"explain"},
        {"explain", "--verbose", "/x"},
        {"settings", "--check"},
        {"settings", "--check", "a.json", "b.json"},
        {"settings", "extra"},
        {"self-check", "extra"},
        {"watch", "extra"},
        {"decompress"},
        {"decompress", "-r", "/x"},
    };
    for (const auto& args : cases) {
        auto result = ToolProcess::run(args);
        std::string shown = args.empty() ? "(nothing)" : args.front() + (args.size() > 1 ? " " + args[1] : "");
        EXPECT_EQ(result.status, 2) << shown;
        EXPECT_TRUE(result.out.empty()) << shown << ": " << result.out;
        EXPECT_NE(result.err.find("usage: tarnwick"), std::string::npos) << shown << ": " << result.err;
    }
}

TEST_F(CommandLine, SelfCheckNamesTheSupportFolder) {
    auto result = ToolProcess::run({"self-check"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out.rfind("Support folder: " + support + "\n", 0), 0u) << result.out;
}

// A support folder marked no-copy-on-write passes the mark to the journal
// folder made in it: no safety clone can be made there, and self-check says so.
TEST_F(CommandLine, SelfCheckNamesAJournalFolderThatCannotHoldClones) {
    TARNWICK_REQUIRE_BTRFS(volume);
    const std::string folder = volume / "support";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    ASSERT_TRUE(markNoCopyOnWrite(folder));
    ScopedEnv onVolume{"TARNWICK_SUPPORT_DIR", folder};
    auto result = ToolProcess::run({"self-check"});
    EXPECT_EQ(result.status, 1) << result.out;
    const std::string expected = "Journal folder: " + folder + "/journal\n  problem: " + folder +
                                 " is no-copy-on-write (chattr +C): no file can be cloned into the journal, so "
                                 "nothing is compressed; clear it with chattr -C\n";
    EXPECT_NE(result.out.find(expected), std::string::npos) << result.out;
}

// A support folder this user cannot keep is a problem self-check names and
// fails on, as watch fails there: one that cannot be made, one that may not
// be written.
TEST_F(CommandLine, SelfCheckFailsOnASupportFolderThisUserCannotKeep) {
    TempDir other;
    const std::string closed = other / "closed";
    ASSERT_EQ(::mkdir(closed.c_str(), 0500), 0);
    struct Case {
        std::string folder;
        std::string problem;
    };
    const std::vector<Case> cases = {
        {"/proc/nope", "the support folder /proc/nope cannot be made: /proc cannot be written by this user"},
        {closed + "/Tarnwick", "the support folder " + closed + "/Tarnwick cannot be made: " + closed +
                                   " cannot be written by this user"},
        {closed, "the support folder " + closed + " cannot be written by this user"},
    };
    for (const Case& c : cases) {
        ScopedEnv there{"TARNWICK_SUPPORT_DIR", c.folder};
        auto result = ToolProcess::run({"self-check"});
        EXPECT_EQ(result.status, 1) << c.folder << "\n" << result.out;
        EXPECT_EQ(result.out.rfind("Support folder: " + c.folder + "\n  problem: " + c.problem + "\n", 0), 0u)
            << result.out;
        EXPECT_NE(result.err.find("tarnwick self-check: " + c.problem + "\n"), std::string::npos) << result.err;
    }
}

// Whether a volume clones and compresses is asked of the volume without
// writing there: every volume listed answers, "/" and the others whose top
// this user may not write among them.
TEST_F(CommandLine, SelfCheckAnswersForEveryVolumeThisUserCannotWrite) {
    auto result = ToolProcess::run({"self-check"});
    EXPECT_EQ(result.status, 0) << result.err;
    const std::regex volumeLine(R"(  (.+) \((\S+) on .+\): (.*))");
    const std::regex answer(R"(clones: (yes|no), transparent compression: (yes|no)( \(compressed on write\))?( \(read-only\))?)");
    std::istringstream lines(result.out);
    std::string line;
    int unwritable = 0;
    for (bool inVolumes = false; std::getline(lines, line);) {
        if (line == "Volumes:") inVolumes = true;
        std::smatch match;
        if (!inVolumes || !std::regex_match(line, match, volumeLine)) continue;
        if (::access(match[1].str().c_str(), W_OK) != 0) ++unwritable;
        EXPECT_TRUE(std::regex_match(match[3].str(), answer)) << line;
    }
    // "/" at least: the test user owns no volume's top there.
    if (::getuid() != 0) {
        EXPECT_GT(unwritable, 0) << result.out;
    }
}

// An unreadable settings.json is said by every command that reads the
// support folder, with the defaults in force.
TEST_F(CommandLine, SelfCheckAndDecompressSayAnUnreadableSettingsFile) {
    writeSettings(R"({"version": 7, "include": 5})");
    TempDir elsewhere;
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"self-check"}, {"decompress", elsewhere.path()}}) {
        auto result = ToolProcess::run(args);
        EXPECT_EQ(result.status, 0) << args[0] << ": " << result.err;
        EXPECT_NE(result.err.find("tarnwick " + args[0] + ": settings.json invalid, using defaults: "),
                  std::string::npos)
            << args[0] << ": " << result.err;
    }
}

TEST_F(CommandLine, SelfCheckNamesWhatEachTestVolumeCanDo) {
    struct Case {
        const char* name;
        std::optional<std::string> folder;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"btrfs", btrfsVolume(), "(btrfs on /dev/loop*): clones: yes, transparent compression: yes\n"},
        {"btrfs compress-force", btrfsForceVolume(),
         "(btrfs on /dev/loop*): clones: yes, transparent compression: yes (compressed on write)\n"},
        {"XFS", xfsVolume(), "(xfs on /dev/loop*): clones: yes, transparent compression: no\n"},
    };
    auto result = ToolProcess::run({"self-check"});
    EXPECT_EQ(result.status, 0) << result.err;
    for (const Case& c : cases) {
        if (!c.folder) {
            if (runningInCI()) ADD_FAILURE() << "the " << c.name << " test volume is missing";
            continue;
        }
        // The volume's line: "  MOUNT (TYPE on SOURCE): ..."; the loop device's number varies.
        const std::string mount = std::filesystem::path(*c.folder).parent_path().string();
        const auto at = result.out.find("  " + mount + " (");
        ASSERT_NE(at, std::string::npos) << c.name << "\n" << result.out;
        const auto start = at + 2 + mount.size() + 1;
        std::string line = result.out.substr(start, result.out.find('\n', at) + 1 - start);
        const auto loop = line.find("/dev/loop");
        ASSERT_NE(loop, std::string::npos) << line;
        const auto colon = line.find(')', loop);
        line.replace(loop, colon - loop, "/dev/loop*");
        EXPECT_EQ(line, c.expected) << c.name;
    }
}

}  // namespace
}  // namespace tarnwick::test
