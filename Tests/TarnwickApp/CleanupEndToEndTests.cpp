/*
 * Runs the cleanup window's model on the application model and the engine, with real files in the
 * test's home folder. Each test first puts a waste snapshot into the shared store, either by
 * measuring folders or by saving one built by hand, and only then calls start(), so the
 * application opens with that state. The model then lists, selects and moves, and the tests
 * compare its figures with disk usage, the Trash folder or the printed report. A move ends later
 * than the call that starts it, so its result is read after spinUntil has seen moving() turn
 * false.
 */
#include "AppFixture.hpp"

#include <sys/stat.h>

#include <ctime>

#include "CleanupModel.hpp"
#include "Engine/Core.hpp"
#include "Foundation/ByteCountFormatter.hpp"
#include "Platform/FileTimes.hpp"
#include "Support/DiskUsage.hpp"
#include "Support/NestedWasteHome.hpp"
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
    // Must be in place before a Core is built or the application starts, as both need the
    // catalogue it points to.
    ScopedEnv resources{BundledWasteCatalog::resourceDirectoryVariable, TARNWICK_BUILD_RESOURCES};

    // Sets both times 40 days back, 3,456,000 seconds, because a place has to go unchanged for
    // some days before it is suggested. A failing ASSERT leaves just this helper, not the calling
    // test.
    static void old(const std::string& path) {
        const std::int64_t then = static_cast<std::int64_t>(std::time(nullptr)) - 40 * 86400;
        ASSERT_EQ(sys::setModifiedAndAccessed(path, {then, 0}, {then, 0}), 0) << path;
    }
    // Measures the watched folder into the stored snapshot, as a finished
    // scan pass leaves it.
    static WasteReport measure() {
        // This Core lives as long as the call, so it is gone before start() runs. What the
        // application later shows has to come through the store.
        Core core;
        const auto& ports = core.ports();
        const Settings settings = core.source().current();
        WasteRun::Sources sources{core.sharedStore(), settings, ports.wasteCatalog, ports.openFiles,
                                  [] { return static_cast<std::int64_t>(std::time(nullptr)); }, false, nullptr, {}};
        return WasteRun(sources, ports.makePolicy(settings)).collectNow(false);
    }
};

TEST_F(CleanupEndToEnd, AChosenItemGoesToTheTrashAndLeavesTheReport) {
    // mkdir creates a single level, so the list has to run from the outermost folder inwards.
    for (const auto& folder : {watched, watched + "/app", modules})
        ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0) << folder;
    makeFile(watched + "/app", "package.json", "{}");
    // The order matters: creating the file renews the modification time of the folder around it,
    // so the folder is aged last.
    old(makeFile(modules, "index.js", std::string(20000, 'j')));
    old(modules);
    writeSettings(R"({"version": 7, "include": [")" + watched + R"("]})");
    // The stored snapshot holds the item before the application starts.
    const auto measured = measure().items("**/node_modules");
    ASSERT_EQ(measured.size(), 1u);
    ASSERT_EQ(measured[0].path, modules);

    start();
    CleanupModel cleanup(*model);
    // Takes the place of the dialog and agrees, as no user is there to answer it.
    cleanup.confirm = [](const std::string&, const std::string&) { return true; };
    const auto listed = cleanup.items();
    ASSERT_TRUE(std::any_of(listed.begin(), listed.end(), [&](const auto& i) { return i.path == modules; }))
        << "the engine reports " << listed.size() << " items";
    cleanup.selectItem(modules);
    ASSERT_TRUE(cleanup.canMove());
    cleanup.moveToTrash();
    ASSERT_TRUE(spinUntil([&] { return !cleanup.moving(); }));

    ASSERT_TRUE(cleanup.result());
    // If nothing moved, the message gives the reason of the first skipped item.
    ASSERT_EQ(cleanup.result()->moved.size(), 1u)
        << (cleanup.result()->skipped.empty() ? "" : cleanup.result()->skipped[0].reason);
    EXPECT_EQ(cleanup.result()->moved[0].path, modules);
    EXPECT_FALSE(entryExists(modules));
    // A freedesktop Trash keeps the moved data below files and a record for each entry below info.
    // Both are checked, the data down to its last byte.
    EXPECT_EQ(readText(home / "data/Trash/files/node_modules/index.js"), std::string(20000, 'j'));
    EXPECT_TRUE(exists(home / "data/Trash/info/node_modules.trashinfo"));
    // Read without a reload in between, so the move itself has to bring the model's list up to
    // date.
    const auto after = cleanup.items();
    EXPECT_TRUE(std::none_of(after.begin(), after.end(), [&](const auto& i) { return i.path == modules; }));
    EXPECT_TRUE(cleanup.selection().empty());
}

// The window's every way of choosing, as the command line's: the size the
// selection and the confirmation state is exactly what leaves, counted once,
// and a high-risk place inside a folder needs the acknowledgement.
TEST_F(CleanupEndToEnd, EveryChoiceMovesExactlyWhatTheConfirmationStates) {
    // With the variable unset the cache folder falls back to .cache below HOME, which is the
    // test's own folder.
    ScopedEnv cacheHome{"XDG_CACHE_HOME", std::nullopt};
    const std::string ownCatalog = home / "resources";
    ASSERT_EQ(::mkdir(ownCatalog.c_str(), 0755), 0);
    // Given both the home and the catalogue folder, and built before the Core below reads either
    // of them.
    const NestedWasteHome nested(home.path(), ownCatalog);
    // Overrides the fixture's value until the test ends; the inner ScopedEnv is destroyed first,
    // before the fixture's member.
    ScopedEnv catalog{BundledWasteCatalog::resourceDirectoryVariable, ownCatalog};
    writeSettings(R"({"version": 7, "include": [")" + watched + R"("]})");
    ASSERT_EQ(::mkdir(watched.c_str(), 0755), 0);
    {
        Core core;
        const auto& ports = core.ports();
        const Settings settings = core.source().current();
        WasteRun::Sources sources{core.sharedStore(), settings, ports.wasteCatalog, ports.openFiles,
                                  [] { return static_cast<std::int64_t>(std::time(nullptr)); }, true, nullptr, {}};
        WasteRun(sources, ports.makePolicy(settings)).collectNow(true);
    }
    start();
    CleanupModel cleanup(*model);
    std::vector<std::string> asked;
    // Keeps the titles so that the number of questions can be compared around each move.
    cleanup.confirm = [&](const std::string& title, const std::string&) {
        asked.push_back(title);
        return true;
    };
    const std::string trash = home / "data/Trash/files";
    for (const auto& choice : nested.choices()) {
        SCOPED_TRACE(choice.name);
        // The choices share one home, and earlier ones have already moved places away, so the list
        // is fetched again before each.
        cleanup.reload();
        for (const auto& path : choice.chosen) cleanup.selectItem(path);
        // selectItem toggles, so a path that was refused, or was still selected from the round
        // before, would make the sizes differ.
        ASSERT_EQ(cleanup.selection().size(), choice.chosen.size());
        const auto selected = cleanup.selectedItems();
        for (std::size_t i = 0; i < choice.chosen.size(); ++i) {
            const auto item = std::find_if(selected.begin(), selected.end(),
                                           [&](const WasteReportItem& s) { return s.path == choice.chosen[i]; });
            ASSERT_NE(item, selected.end()) << choice.chosen[i];
            EXPECT_EQ(item->bytes, test::duTotal(choice.shows[i])) << item->path;
        }
        // What the selection would take: every chosen place together.
        std::vector<std::string> shown;
        for (const auto& paths : choice.shows) shown.insert(shown.end(), paths.begin(), paths.end());
        // Measured in one call over all the paths instead of adding up the sizes per item, which
        // could count a nested place twice.
        const std::int64_t stated = test::duTotal(shown);
        EXPECT_EQ(cleanup.selectedBytes(), stated);
        const std::size_t n = choice.chosen.size();
        EXPECT_EQ(cleanup.confirmation().first, "Move " + std::to_string(n) + " item" + (n == 1 ? "" : "s") + " (" +
                                                    ByteCountFormatter::fileSize(stated) + ") to the Trash?");
        // A choice that moves nothing is one whose high-risk place is left without the
        // acknowledgement, so it counts as high-risk too.
        EXPECT_EQ(cleanup.highRiskSelected(), choice.confirmed || choice.moves.empty());
        // The acknowledgement names what the high-risk place inside loses.
        if (cleanup.highRiskSelected()) {
            EXPECT_NE(cleanup.property("highRiskText").toString().toStdString().find(NestedWasteHome::highRiskLoss),
                      std::string::npos);
        }
        if (choice.moves.empty()) {
            // Without the acknowledgement nothing can move.
            EXPECT_FALSE(cleanup.canMove());
            // Called although canMove() is false, because moveToTrash has to refuse by itself and
            // not rely on a disabled button.
            cleanup.moveToTrash();
            EXPECT_FALSE(cleanup.moving());
            for (const auto& path : choice.stays) EXPECT_TRUE(entryExists(path)) << path;
            // No move has cleared the selection here, and what remained would be mixed into the
            // next choice.
            cleanup.deselectAll();
            continue;
        }
        if (cleanup.highRiskSelected()) cleanup.setHighRiskTick(true);
        // Has to be measured before the move, as the paths no longer exist afterwards.
        const std::int64_t expected = test::duTotal(choice.moves);
        EXPECT_EQ(expected, stated);
        // The Trash fills up over the rounds, so the entries already there are noted and left out
        // of the count below.
        const auto before = NestedWasteHome::names(trash);
        const std::size_t questions = asked.size();
        ASSERT_TRUE(cleanup.canMove());
        cleanup.moveToTrash();
        ASSERT_TRUE(spinUntil([&] { return !cleanup.moving(); }));
        EXPECT_EQ(asked.size(), questions + 1);
        ASSERT_TRUE(cleanup.result());
        // at(0) is reached only when the expectation fails, and then the list has an entry.
        EXPECT_TRUE(cleanup.result()->skipped.empty()) << cleanup.result()->skipped.at(0).reason;
        EXPECT_EQ(cleanup.result()->movedBytes(), expected) << cleanup.result()->summary();
        // Measured in the Trash folder itself, independent of what the result claims.
        EXPECT_EQ(NestedWasteHome::trashedSince(trash, before), expected);
        for (const auto& path : choice.moves) EXPECT_FALSE(entryExists(path)) << path;
        for (const auto& path : choice.stays) EXPECT_TRUE(entryExists(path)) << path;
    }
}

// A snapshot as an earlier version stored it: the same folder under the broad
// cache entry and under its own entry. The window and the command line show
// the same counts, and each count is what the window lists.
TEST_F(CleanupEndToEnd, TheWindowAndTheCommandLineCountTheSameStoredSnapshotAlike) {
    writeSettings(R"({"version": 7, "include": [")" + home / "watched" + R"("]})");
    ASSERT_EQ(::mkdir(watched.c_str(), 0755), 0);
    const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
    WasteSnapshot stored;
    // This row and the third agree in everything but the entry's name. Counted twice, the total
    // would be 991,968 bytes in 4 items; the expected total is 565,984 in 3.
    stored.add({"user-cache", home / ".cache/thumbnails", 425'984, 3, now - 40 * 86400, true, 7, 11, false}, "targeted", now);
    stored.add({"user-cache", home / ".cache/editor", 50'000, 1, now - 40 * 86400, true, 7, 12, false}, "targeted", now);
    stored.add({"thumbnails", home / ".cache/thumbnails", 425'984, 3, now - 40 * 86400, true, 7, 11, false}, "targeted", now);
    stored.add({"firefox-cache", home / ".cache/mozilla/firefox/p/cache2", 90'000, 2, now - 40 * 86400, true, 7, 13, false},
               "targeted", now);
    {
        Core core;
        WasteSnapshot::save(*core.sharedStore(), stored, WasteSnapshot::storedKey);
    }

    start();
    CleanupModel cleanup(*model);
    const WasteReport& shown = cleanup.report();
    // The limit of 10 is above the number of stored rows, so no list is cut and the counts can be
    // compared with what is listed.
    const auto printed = model->wasteReport(10).lines(10, now);
    std::int64_t listed = 0;
    std::int64_t counted = 0;
    for (const auto& category : shown.categories) {
        std::int64_t bytes = 0;
        for (const auto& item : category.top) bytes += item.bytes;
        EXPECT_EQ(category.itemCount, static_cast<std::int64_t>(category.top.size())) << category.category;
        EXPECT_EQ(category.bytes, bytes) << category.category;
        // The printed report uses the word items for a count of one as well, unlike the window's
        // texts.
        const std::string line = category.category + ": " + ByteCountFormatter::fileSize(category.bytes) + " in " +
                                 std::to_string(category.itemCount) + " items";
        EXPECT_NE(std::find(printed.begin(), printed.end(), line), printed.end()) << line;
        listed += static_cast<std::int64_t>(category.top.size());
        counted += category.itemCount;
    }
    EXPECT_EQ(listed, 3);
    EXPECT_EQ(counted, 3);
    EXPECT_EQ(shown.totalBytes(), 425'984 + 50'000 + 90'000);
    EXPECT_EQ(printed.at(1), "total " + ByteCountFormatter::fileSize(shown.totalBytes()) + " in 3 items");
}

}  // namespace
}  // namespace tarnwick::test
