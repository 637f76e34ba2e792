#include "AppFixture.hpp"

#include <sys/stat.h>

#include <ctime>

#include "CleanupModel.hpp"
#include "Engine/Core.hpp"
#include "Platform/FileTimes.hpp"
#include "Waste/BundledWasteCatalog.hpp"
#include "Waste/WasteRun.hpp"

namespace tarnwick::test {
namespace {

// From the cleanup window's model through the application model and the
// engine: a chosen suggestion lands in the freedesktop Trash of the test's
// own data folder and leaves the report.
class CleanupEndToEnd : public AppTest {
protected:
    std::string watched = home / "watched";
    std::string modules = home / "watched/app/node_modules";
    ScopedEnv resources{BundledWasteCatalog::resourceDirectoryVariable, TARNWICK_BUILD_RESOURCES};

    static void old(const std::string& path) {
        const std::int64_t then = static_cast<std::int64_t>(std::time(nullptr)) - 40 * 86400;
        ASSERT_EQ(sys::setModifiedAndAccessed(path, {then, 0}, {then, 0}), 0) << path;
    }
    // Measures the watched folder into the stored snapshot, as a finished
    // scan pass leaves it.
    static WasteReport measure() {
        Core core;
        const auto& ports = core.ports();
        const Settings settings = core.source().current();
        WasteRun::Sources sources{core.sharedStore(), settings, ports.wasteCatalog, ports.openFiles,
                                  [] { return static_cast<std::int64_t>(std::time(nullptr)); }, false, nullptr, {}};
        return WasteRun(sources, ports.makePolicy(settings)).collectNow(false);
    }
};

TEST_F(CleanupEndToEnd, AChosenItemGoesToTheTrashAndLeavesTheReport) {
    for (const auto& folder : {watched, watched + "/app", modules})
        ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0) << folder;
    makeFile(watched + "/app", "package.json", "{}");
    old(makeFile(modules, "index.js", std::string(20000, 'j')));
    old(modules);
    writeSettings(R"({"version": 7, "include": [")" + watched + R"("]})");
    // The stored snapshot holds the item before the application starts.
    const auto measured = measure().items("**/node_modules");
    ASSERT_EQ(measured.size(), 1u);
    ASSERT_EQ(measured[0].path, modules);

    start();
    CleanupModel cleanup(*model);
    cleanup.confirm = [](const std::string&, const std::string&) { return true; };
    const auto listed = cleanup.items();
    ASSERT_TRUE(std::any_of(listed.begin(), listed.end(), [&](const auto& i) { return i.path == modules; }))
        << "the engine reports " << listed.size() << " items";
    cleanup.selectItem(modules);
    ASSERT_TRUE(cleanup.canMove());
    cleanup.moveToTrash();
    ASSERT_TRUE(spinUntil([&] { return !cleanup.moving(); }));

    ASSERT_TRUE(cleanup.result());
    ASSERT_EQ(cleanup.result()->moved.size(), 1u)
        << (cleanup.result()->skipped.empty() ? "" : cleanup.result()->skipped[0].reason);
    EXPECT_EQ(cleanup.result()->moved[0].path, modules);
    EXPECT_FALSE(entryExists(modules));
    EXPECT_EQ(readText(home / "data/Trash/files/node_modules/index.js"), std::string(20000, 'j'));
    EXPECT_TRUE(exists(home / "data/Trash/info/node_modules.trashinfo"));
    const auto after = cleanup.items();
    EXPECT_TRUE(std::none_of(after.begin(), after.end(), [&](const auto& i) { return i.path == modules; }));
    EXPECT_TRUE(cleanup.selection().empty());
}

}  // namespace
}  // namespace tarnwick::test
