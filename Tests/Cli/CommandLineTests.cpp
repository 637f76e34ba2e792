#include "CliFixture.hpp"

#include <filesystem>
#include <optional>

namespace tarnwick::test {
namespace {

using CommandLine = CliTest;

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
