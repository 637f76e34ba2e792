#include <gtest/gtest.h>

#include <limits.h>
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <unordered_set>
#include <vector>

#include "Foundation/Glob.hpp"
#include "Foundation/LibprocOpenFileProbe.hpp"
#include "Settings/PathPolicy.hpp"
#include "Settings/Settings.hpp"
#include "Support/OtherUser.hpp"
#include "Support/TestVolumes.hpp"
#include "Waste/BundledWasteCatalog.hpp"
#include "Waste/TargetedWasteRun.hpp"
#include "Waste/WasteCollector.hpp"

namespace tarnwick {
namespace real_home_tests {

// Read-only: a dry collection of the shipped catalog's places in this
// machine's real home folder. It skips only when there is nothing to find.
// The one real home folder on a test machine is root's (the test user has
// none), and reading it needs root.
TEST(RealHomeCollectionAsRoot, FinishesAndReportsOnlyItemsUnderCatalogPlaces) {
    TARNWICK_REQUIRE_ROOT("reading root's home folder, the one real home on a test machine");
    const passwd* account = ::getpwuid(::getuid());
    ASSERT_NE(account, nullptr);
    char resolved[PATH_MAX];
    ASSERT_NE(::realpath(account->pw_dir, resolved), nullptr);
    const std::string home = resolved;
    test::ScopedEnv realHome("HOME", home);
    test::ScopedEnv unset(BundledWasteCatalog::resourceDirectoryVariable, std::nullopt);

    const auto entries = BundledWasteCatalog().entries();
    ASSERT_FALSE(entries.empty());
    Settings settings;
    settings.rules.clear();
    // No include root: every catalog place is one the targeted walk measures.
    const PathPolicy policy({}, 0, RuleSet(settings));
    const WasteMatcher matcher(entries, policy);
    const LibprocOpenFileProbe probe;
    const auto open = probe.snapshot();
    WasteCollector collector(WasteMatcher({}, policy), [] { return static_cast<std::int64_t>(::time(nullptr)); },
                             [&open] { return open; }, ::geteuid());

    std::size_t places = 0;
    std::vector<WasteItem> items;
    for (const auto& entry : matcher.targeted) {
        for (const auto& place : TargetedWasteRun::expand(entry, policy, TargetedWasteRun::maxPlaces)) {
            ++places;
            ASSERT_TRUE(collector.collectWhole(place, entry, [&](const std::string& p) { return policy.isUserExcluded(p); },
                                               [] { return false; }));
            for (auto& item : collector.takeFinished()) items.push_back(std::move(item));
        }
    }
    if (places == 0) GTEST_SKIP() << "no catalog place exists in " << home;

    for (const auto& item : items) {
        const auto entry = std::find_if(entries.begin(), entries.end(), [&](const WasteEntry& e) { return e.id == item.entry; });
        ASSERT_NE(entry, entries.end()) << item.entry;
        std::string pattern = entry->pattern;
        if (pattern.rfind("~/", 0) == 0) pattern = home + pattern.substr(1);
        EXPECT_TRUE(Glob(pattern).matches(item.path)) << item.path << " is not under " << entry->pattern;
        EXPECT_TRUE(item.path.rfind(home + "/", 0) == 0) << item.path;
        EXPECT_GE(item.bytes, 0);
        EXPECT_GE(item.files, 0);
    }
    std::cout << places << " places measured, " << items.size() << " items suggested\n";
}

}  // namespace real_home_tests
}  // namespace tarnwick
