#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <sstream>

#include "CliFixture.hpp"
#include "Foundation/ByteCountFormatter.hpp"
#include "Support/DiskUsage.hpp"
#include "Waste/BundledWasteCatalog.hpp"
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

    static void old(const std::string& path, std::int64_t days = 40) {
        const std::int64_t then = static_cast<std::int64_t>(std::time(nullptr)) - days * 86400;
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

// The listed items of a printed report: path to the line's entry id.
std::vector<std::pair<std::string, std::string>> listedItems(const std::string& out) {
    std::vector<std::pair<std::string, std::string>> items;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("  ", 0) != 0) continue;
        const auto pathAt = line.find("  /");
        const auto entryAt = line.find("  [", pathAt == std::string::npos ? 0 : pathAt + 2);
        if (pathAt == std::string::npos || entryAt == std::string::npos) continue;
        const auto comma = line.find(',', entryAt);
        items.emplace_back(line.substr(pathAt + 2, entryAt - pathAt - 2), line.substr(entryAt + 3, comma - entryAt - 3));
    }
    return items;
}

// A home with catalog places inside other catalog places, and installers in
// Downloads of different ages.
TEST_F(WasteCommand, NestedPlacesAreListedOnceAndTheTotalIsWhatDuCounts) {
    const std::vector<std::string> folders{
        home / ".cache/thumbnails",          home / ".cache/thumbnails/large",
        home / ".cache/thumbnails/normal",   home / ".cache/mozilla",
        home / ".cache/mozilla/firefox",     home / ".cache/mozilla/firefox/abc.default",
        home / ".cache/mozilla/firefox/abc.default/cache2", home / ".cache/editor",
        home / "Downloads"};
    for (const auto& folder : folders) ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0) << folder;
    old(makeFile(home / ".cache/thumbnails/large", "a.png", std::string(300000, 'l')));
    old(makeFile(home / ".cache/thumbnails/normal", "b.png", std::string(120000, 'n')));
    old(makeFile(home / ".cache/mozilla/firefox/abc.default/cache2", "entry", std::string(90000, 'c')));
    old(makeFile(home / ".cache/mozilla/firefox/abc.default", "startup", std::string(6000, 's')));
    old(makeFile(home / ".cache/editor", "blob", std::string(50000, 'e')));
    const std::string oldDeb = makeFile(home / "Downloads", "tool_1.0_amd64.deb", std::string(70000, 'd'));
    const std::string newDeb = makeFile(home / "Downloads", "tool_2.0_amd64.deb", std::string(70000, 'D'));
    old(oldDeb, 200);
    old(newDeb, 2);
    for (auto folder = folders.rbegin(); folder != folders.rend(); ++folder) old(*folder);
    old(home / ".cache");

    auto run = ToolProcess::run({"waste", "--targeted", "--top", "100"});
    ASSERT_EQ(run.status, 0) << run.err;
    const auto items = listedItems(run.out);
    std::map<std::string, std::string> byPath;
    for (const auto& [path, entry] : items) EXPECT_TRUE(byPath.emplace(path, entry).second) << path << " twice\n" << run.out;
    EXPECT_EQ(byPath[home / ".cache/thumbnails/large"], "thumbnails") << run.out;
    EXPECT_EQ(byPath[home / ".cache/thumbnails"], "user-cache") << run.out;
    EXPECT_EQ(byPath[home / ".cache/mozilla/firefox/abc.default/cache2"], "firefox-cache") << run.out;
    EXPECT_EQ(byPath[home / ".cache/mozilla"], "user-cache") << run.out;
    EXPECT_EQ(byPath[oldDeb], "downloaded-deb") << run.out;
    EXPECT_EQ(byPath.count(newDeb), 0u) << run.out;
    EXPECT_NE(run.out.find("\ninstallers: "), std::string::npos) << run.out;

    std::vector<std::string> paths;
    for (const auto& [path, _] : byPath) paths.push_back(path);
    const std::string total = "total " + ByteCountFormatter::fileSize(test::duTotal(paths)) + " in " +
                              std::to_string(paths.size()) + " items\n";
    EXPECT_NE(run.out.find(total), std::string::npos) << total << run.out;
}

// The user cache is where $XDG_CACHE_HOME says, for the broad entry and the
// tools' own; a cache folder that is a symbolic link is measured and
// suggested as the folder it leads to, not as the link.
TEST_F(WasteCommand, CachesFollowTheUserCacheFolderAndTheirLinks) {
    const std::string cache = home / "xdg-cache";
    const std::string disk = home / "disk";
    ScopedEnv cacheHome{"XDG_CACHE_HOME", cache};
    for (const auto& folder : {cache, cache + "/pip", cache + "/thing", disk, disk + "/yarn", disk + "/go"})
        ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0) << folder;
    old(makeFile(cache + "/pip", "wheel.whl", std::string(30000, 'w')));
    old(makeFile(cache + "/thing", "blob", std::string(11000, 't')));
    old(makeFile(disk + "/yarn", "pkg.tgz", std::string(25000, 'y')));
    old(makeFile(disk + "/go", "obj", std::string(14000, 'g')));
    ASSERT_EQ(::symlink((disk + "/yarn").c_str(), (cache + "/yarn").c_str()), 0);
    ASSERT_EQ(::symlink("../disk/go", (cache + "/go-build").c_str()), 0);
    for (const auto& folder : {cache + "/pip", cache + "/thing", disk + "/yarn", disk + "/go", cache})
        old(folder);

    auto run = ToolProcess::run({"waste", "--targeted", "--top", "100"});
    ASSERT_EQ(run.status, 0) << run.err;
    const auto size = [](const std::string& path) { return ByteCountFormatter::fileSize(test::duTotal({path})); };
    for (const auto& line : std::vector<std::string>{
             "  " + size(cache + "/pip") + "  " + cache + "/pip  [pip-cache, low, newest change 40 d ago]  use: pip cache purge\n",
             "  " + size(cache + "/thing") + "  " + cache + "/thing  [user-cache, low, newest change 40 d ago]\n",
             "  " + size(disk + "/yarn") + "  " + disk + "/yarn  [yarn-cache, low, newest change 40 d ago]\n",
             "  " + size(disk + "/go") + "  " + disk + "/go  [go-build-cache, low, newest change 40 d ago]  use: go clean -cache\n"})
        EXPECT_NE(run.out.find(line), std::string::npos) << line << run.out;
    // Neither the links themselves nor the folder that is no longer the user cache.
    EXPECT_EQ(run.out.find(cache + "/yarn"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find(cache + "/go-build"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find(pip), std::string::npos) << run.out;
}

// A catalog whose only entry is high risk, as the cleanup window asks for
// a tick before such an item moves.
TEST_F(WasteCommand, AHighRiskItemMovesOnlyWithTheConfirmationFlag) {
    const std::string resources = home / "resources";
    ASSERT_EQ(::mkdir(resources.c_str(), 0755), 0);
    makeFile(resources, "waste-catalog.json",
             R"([{"id": "risky", "category": "backups", "kind": "path", "pattern": "~/.risky/*", "minAgeDays": 1,
                  "risk": "high", "reason": "r", "loss": "l", "source": "catalog"}])");
    ScopedEnv catalog{BundledWasteCatalog::resourceDirectoryVariable, resources};
    const std::string risky = home / ".risky";
    ASSERT_EQ(::mkdir(risky.c_str(), 0755), 0);
    const std::string item = makeFile(risky, "old.tar", std::string(9000, 'b'));
    old(item);
    old(risky);
    auto measured = ToolProcess::run({"waste", "--targeted"});
    ASSERT_EQ(measured.status, 0) << measured.err;
    ASSERT_NE(measured.out.find("  " + item + "  [risky, high, "), std::string::npos) << measured.out;

    auto refused = ToolProcess::run({"waste", "--trash", item});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.out.find("skipped " + item + ": high risk and not confirmed\n"), std::string::npos) << refused.out;
    EXPECT_TRUE(exists(item));

    auto moved = ToolProcess::run({"waste", "--trash", "--confirm-high-risk", item});
    EXPECT_EQ(moved.status, 0) << moved.out << moved.err;
    EXPECT_NE(moved.out.find("Moved 1 item to the Trash ("), std::string::npos) << moved.out;
    EXPECT_FALSE(entryExists(item));
    EXPECT_TRUE(exists(home / ".local/share/Trash/files/old.tar"));

    auto alone = ToolProcess::run({"waste", "--confirm-high-risk"});
    EXPECT_EQ(alone.status, 2) << alone.err;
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
