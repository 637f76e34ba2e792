#include <ctime>

#include "CliFixture.hpp"
#include "Platform/FileTimes.hpp"

namespace tarnwick::test {
namespace waste_command_tests {

// A watched folder with an old JavaScript project, and an old pip cache that
// only the targeted walk reaches.
class WasteCommand : public CliTest {
protected:
    std::string watched = home / "watched";
    std::string modules = home / "watched/app/node_modules";
    std::string pip = home / ".cache/pip";

    static void old(const std::string& path) {
        const std::int64_t then = static_cast<std::int64_t>(std::time(nullptr)) - 40 * 86400;
        ASSERT_EQ(sys::setModifiedAndAccessed(path, {then, 0}, {then, 0}), 0) << path;
    }

    void SetUp() override {
        CliTest::SetUp();
        for (const auto& folder : {watched, watched + "/app", modules, home / ".cache", pip})
            ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0) << folder;
        makeFile(watched + "/app", "package.json", "{}");
        old(makeFile(modules, "index.js", std::string(20000, 'j')));
        old(makeFile(pip, "wheel.whl", std::string(30000, 'w')));
        old(modules);
        old(pip);
        writeSettings(R"({"version": 7, "include": [")" + watched + R"("]})");
    }
};

TEST_F(WasteCommand, MeasuresPrintsAndMovesAChosenItemToTheTrash) {
    auto scanned = ToolProcess::run({"waste", "--targeted", "--top", "3"});
    ASSERT_EQ(scanned.status, 0) << scanned.err;
    EXPECT_EQ(scanned.out.rfind("waste report: scan 20", 0), 0u) << scanned.out;
    EXPECT_NE(scanned.out.find("\ndev-build-output: "), std::string::npos) << scanned.out;
    EXPECT_NE(scanned.out.find("  " + modules + "  [node-modules, medium, newest change 40 d ago]\n"), std::string::npos)
        << scanned.out;
    EXPECT_NE(scanned.out.find("  " + pip + "  [pip-cache, low, newest change 40 d ago]  use: pip cache purge\n"),
              std::string::npos)
        << scanned.out;

    // The tool's own place stays; the project's modules go.
    auto moved = ToolProcess::run({"waste", "--trash", modules, pip});
    EXPECT_EQ(moved.status, 1) << moved.err;
    EXPECT_TRUE(moved.err.empty()) << moved.err;
    EXPECT_NE(moved.out.find("skipped " + pip + ": it is removed with its own tool\n"), std::string::npos) << moved.out;
    EXPECT_NE(moved.out.find("Moved 1 item to the Trash ("), std::string::npos) << moved.out;
    EXPECT_FALSE(entryExists(modules));
    EXPECT_TRUE(exists(home / ".local/share/Trash/files/node_modules/index.js"));
    EXPECT_TRUE(exists(home / ".local/share/Trash/info/node_modules.trashinfo"));

    auto again = ToolProcess::run({"waste", "--top", "0"});
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out.find(modules), std::string::npos) << again.out;
}

TEST_F(WasteCommand, RefusesAWrongCommandLine) {
    const std::vector<std::vector<std::string>> wrong{
        {"waste", "--top"}, {"waste", "--top", "x"}, {"waste", "--top", "-1"}, {"waste", "--trash"},
        {"waste", "--trash", "a", "--top", "1"}, {"waste", "--bogus"}};
    for (const auto& args : wrong) {
        auto result = ToolProcess::run(args);
        EXPECT_EQ(result.status, 2) << args.back() << ": " << result.err;
        EXPECT_TRUE(result.out.empty()) << result.out;
    }
    auto unknown = ToolProcess::run({"waste", "--trash", home / "nothing"});
    EXPECT_EQ(unknown.status, 1);
    EXPECT_NE(unknown.err.find("no stored suggestion " + (home / "nothing")), std::string::npos) << unknown.err;
}

}  // namespace waste_command_tests
}  // namespace tarnwick::test
