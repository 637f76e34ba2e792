/*
 * Checks the content of the waste catalog that ships with the application, not the code that reads
 * it. Each test loads the entries afresh through shipped() and tests one kind of promise: unique
 * ids and complete fields, patterns that suit their kind, categories that are filled, paths
 * claimed by the intended entry, and clean commands from a fixed list. Adding a category or a
 * command to the catalog therefore also means extending the sets at the top.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "Foundation/Glob.hpp"
#include "Settings/WastePatternSetting.hpp"
#include "Support/TestVolumes.hpp"
#include "Waste/BundledWasteCatalog.hpp"
#include "Waste/WasteMatcher.hpp"

namespace tarnwick {
namespace shipped_catalog_tests {

// The category ids the application gives titles to.
const std::set<std::string> knownCategories{"logs",           "crash-reports",    "temp",      "user-caches",
                                            "app-caches",     "browser-caches",   "dev-build-output",
                                            "dev-package-cache", "simulator-device", "installers", "backups",
                                            "mail",           "user"};

// The clean commands that the command runner may ever start.
const std::set<std::string> catalogedCommands{
    "npm cache clean --force", "pnpm store prune",   "pip cache purge",
    "uv cache prune",          "go clean -cache",    "go clean -modcache",
    "swift package purge-cache", "pod cache clean --all", "xcrun simctl delete unavailable"};

// The catalog as installed: read from the build folder, which carries the
// resources in the installed layout.
std::vector<WasteEntry> shipped() {
    // With the variable unset, an override from the environment cannot redirect the lookup. It
    // stays unset until the entries have been read, since the last line looks up the catalog too.
    test::ScopedEnv unset(BundledWasteCatalog::resourceDirectoryVariable, std::nullopt);
    const auto folder = BundledWasteCatalog::resourceDirectory();
    // Only an EXPECT fits here, because the ASSERT macros return without a value and this function
    // returns one. A wrong folder is reported, and loading still goes on.
    EXPECT_TRUE(folder && folder->ends_with("/share/tarnwick"));
    return BundledWasteCatalog().entries();  // strict: throws on any fault
}

TEST(ShippedCatalog, DecodesStrictlyWithUniqueIdsAndKnownCategories) {
    const auto entries = shipped();
    // Without a lower limit, an empty catalog would pass every check in the loop below.
    ASSERT_GE(entries.size(), 20u) << "the shipped catalog is missing or nearly empty";
    std::set<std::string> ids;
    for (const auto& entry : entries) {
        // insert reports false in second when the id is already in the set.
        EXPECT_TRUE(ids.insert(entry.id).second) << "duplicate id " << entry.id;
        EXPECT_TRUE(knownCategories.count(entry.category)) << entry.id << ": " << entry.category;
        // Needed besides the line above, because "user" is itself one of the known categories.
        EXPECT_NE(entry.category, "user") << entry.id << ": the user category belongs to user patterns";
        EXPECT_GE(entry.minAgeDays, 0) << entry.id;
        EXPECT_FALSE(entry.reason.empty()) << entry.id;
        EXPECT_FALSE(entry.loss.empty()) << entry.id;
        EXPECT_EQ(entry.source, "catalog") << entry.id;
    }
}

TEST(ShippedCatalog, PatternsAreValidForTheirKind) {
    for (const auto& entry : shipped()) {
        // The user-pattern rules hold for the catalog too.
        const WastePatternSetting asSetting(entry.pattern, toString(entry.kind));
        // Comparing with an empty list, instead of asking whether it is empty, makes a failure
        // print the problems found.
        EXPECT_EQ(WasteMatcher::problems(asSetting, entry.id), std::vector<std::string>{}) << entry.pattern;
        switch (entry.kind) {
            case WasteEntry::Kind::path:
            case WasteEntry::Kind::glob:
                EXPECT_TRUE(entry.pattern.starts_with("~/")) << entry.id << ": places of the user only";
                EXPECT_EQ(Glob::problem(entry.pattern), std::nullopt) << entry.id;
                // Only this direction is checked: an entry of kind glob must have a wildcard,
                // while a path entry is not tested for one.
                if (entry.kind == WasteEntry::Kind::glob) {
                    EXPECT_TRUE(Glob::isGlob(entry.pattern)) << entry.id << ": a glob without a wildcard";
                }
                break;
            case WasteEntry::Kind::name:
                // A name entry without a folder form would only be tool-only.
                EXPECT_TRUE(WasteMatcher::folder(entry.pattern)) << entry.id << ": " << entry.pattern;
                break;
        }
    }
}

TEST(ShippedCatalog, EveryCategoryWithALinuxCounterpartHasEntries) {
    std::map<std::string, int> perCategory;
    for (const auto& entry : shipped()) ++perCategory[entry.category];
    for (const auto& category : knownCategories) {
        // Simulators exist on the original platform only; "user" is for user patterns.
        if (category == "simulator-device" || category == "user") continue;
        // Indexing the map creates a missing category with the count 0, so one without entries
        // fails here instead of being passed over.
        EXPECT_GT(perCategory[category], 0) << category << " has no entry";
    }
}

TEST(ShippedCatalog, InstallersInDownloadsAndNestedPlacesFindTheirOwnEntry) {
    test::TempDir home;
    // The shipped places start with "~/", so HOME points to the temporary folder before the
    // matcher is built, and the paths below are formed under that same folder.
    test::ScopedEnv homeEnv("HOME", home.path());
    const WasteMatcher matcher = WasteMatcher::everywhere(shipped());
    struct Case {
        std::string path;
        bool isDirectory;
        std::string category;
    };
    // None of these paths is created: the matcher gets the path, the name and the directory flag
    // from the test. Neighbours such as nvim/swap and nvim/backup are listed together because they
    // must land in different categories.
    const std::vector<Case> cases{
        {"Downloads/tool_1.0_amd64.deb", false, "installers"},
        {"Downloads/tool-1.0.x86_64.rpm", false, "installers"},
        {"Downloads/Tool-1.0-x86_64.AppImage", false, "installers"},
        {"Downloads/org.example.Tool.flatpakref", false, "installers"},
        {"Downloads/Tool-1.0.AppImage.zip", false, "installers"},
        {".local/state/nvim/swap", true, "temp"},
        {".local/state/nvim/backup", true, "backups"},
        {".cache/thunderbird/abc.default/cache2", true, "mail"},
        {".cache/evolution/mail/account", true, "mail"},
        // Inside ~/.cache, the more specific entry claims the place.
        {".cache/mozilla/firefox/abc.default/cache2", true, "browser-caches"},
        {".cache/thumbnails/large", true, "user-caches"},
        {".cache/pip", true, "dev-package-cache"},
    };
    for (const auto& c : cases) {
        const std::string path = home / c.path;
        // The name is what follows the last slash, so .cache/pip is matched with the name "pip".
        const auto claim = matcher.match(path, path.substr(path.rfind('/') + 1), c.isDirectory);
        ASSERT_TRUE(claim) << c.path;
        EXPECT_EQ(claim->category, c.category) << c.path << ": " << claim->id;
    }
    // An ordinary document in the same folder must stay unclaimed, which shows that the installer
    // entries go by file type and do not take all of Downloads.
    EXPECT_FALSE(matcher.match(home / "Downloads/report.pdf", "report.pdf", false));
}

TEST(ShippedCatalog, EveryToolCommandIsCataloged) {
    int withTool = 0;
    for (const auto& entry : shipped()) {
        if (!entry.preferredTool) continue;
        ++withTool;
        // The whole command line is looked up, so a changed option or an extra space counts as a
        // different command and fails.
        EXPECT_TRUE(catalogedCommands.count(*entry.preferredTool)) << entry.id << ": " << *entry.preferredTool;
        EXPECT_EQ(entry.category, "dev-package-cache") << entry.id;
    }
    // Entries without a tool are skipped above, so this catches a catalog in which no entry names
    // one and the loop checked nothing.
    EXPECT_GT(withTool, 0);
}

}  // namespace shipped_catalog_tests
}  // namespace tarnwick
