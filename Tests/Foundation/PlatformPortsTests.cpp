/*
 * Checks which services the standard and sandboxed port sets carry, and how a scope provider
 * shapes the roots that end up in a policy or in settings. Configured folders pass through the
 * provider's include, and makePolicy then turns the result and the size limit into a PathPolicy. A
 * provider without default roots must leave an existing include list alone. The last test covers
 * the index lookup, where an empty set and nullopt mean different things.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "Foundation/DirectScope.hpp"
#include "Foundation/EmptyScope.hpp"
#include "Foundation/LibprocOpenFileProbe.hpp"
#include "Foundation/NoOpenFileProbe.hpp"
#include "Foundation/PlatformPorts.hpp"
#include "Foundation/SpotlightIndex.hpp"
#include "Settings/DefaultScope.hpp"
#include "Settings/PathPolicy.hpp"
#include "Settings/Settings.hpp"
#include "Support/TestVolumes.hpp"
#include "Waste/BundledWasteCatalog.hpp"
#include "Waste/StaticWasteCatalog.hpp"

namespace tarnwick {
namespace {

// A provider that keeps the interface's default for the default roots.
class OnlyInclude final : public ScopeProvider {
public:
    // Keeps at most the first configured folder. With an empty list the end offset is 0, so the
    // range is empty and does not reach past the end.
    std::vector<std::string> include(const std::vector<std::string>& configured) const override {
        return {configured.begin(), configured.begin() + (configured.empty() ? 0 : 1)};
    }
};

template <class T, class U>
bool holds(const std::shared_ptr<U>& service) {
    // The pointer form of dynamic_cast gives null for a service of another type and for an empty
    // pointer, so both count as false.
    return dynamic_cast<const T*>(service.get()) != nullptr;
}

TEST(PlatformPorts, TheTwoSetsCarryTheirServicesAndAreMadeOnce) {
    const auto standard = PlatformPorts::standard();
    EXPECT_TRUE(holds<DirectScope>(standard.scope));
    EXPECT_TRUE(holds<LibprocOpenFileProbe>(standard.openFiles));
    EXPECT_TRUE(holds<BundledWasteCatalog>(standard.wasteCatalog));
    EXPECT_TRUE(standard.targetedWaste);
    // A second call has to compare equal to the first result, which is how the test sees that the
    // set is made once.
    EXPECT_EQ(PlatformPorts::standard(), standard);

    const auto sandboxed = PlatformPorts::sandboxed();
    EXPECT_TRUE(holds<EmptyScope>(sandboxed.scope));
    EXPECT_TRUE(holds<NoOpenFileProbe>(sandboxed.openFiles));
    EXPECT_TRUE(holds<BundledWasteCatalog>(sandboxed.wasteCatalog));
    EXPECT_FALSE(sandboxed.targetedWaste);
    EXPECT_EQ(PlatformPorts::sandboxed(), sandboxed);
    EXPECT_FALSE(sandboxed == standard);
}

TEST(PlatformPorts, ScopeProvidersMapTheIncludeList) {
    // Unsorted and with a duplicate, so a provider that sorted or merged the list would be
    // noticed.
    const std::vector<std::string> configured{"/srv/b", "/srv/a", "/srv/b"};
    EXPECT_EQ(DirectScope().include(configured), configured);
    EXPECT_TRUE(EmptyScope().include(configured).empty());
    EXPECT_TRUE(EmptyScope().defaultRoots().empty());
    EXPECT_TRUE(OnlyInclude().defaultRoots().empty());
    EXPECT_EQ(DirectScope().defaultRoots(), DefaultScope::roots());
}

TEST(PlatformPorts, MakePolicyTakesTheRootsThroughTheScopeProvider) {
    test::TempDir dir;
    test::ScopedEnv home("HOME", dir.path());
    Settings settings;
    settings.include = {"/mnt/data", "/mnt/media/", "/mnt/data"};
    settings.minSizeKiB = 32;

    const PlatformPorts direct(std::make_shared<DirectScope>(), std::make_shared<NoOpenFileProbe>(),
                               std::make_shared<StaticWasteCatalog>(std::vector<WasteEntry>{}), false);
    const auto policy = direct.makePolicy(settings);
    // The trailing slash of "/mnt/media/" is dropped, while the order and the repeated "/mnt/data"
    // stay.
    EXPECT_EQ(policy.include, (std::vector<std::string>{"/mnt/data", "/mnt/media", "/mnt/data"}));
    EXPECT_EQ(policy.minSize, 32 * 1024);
    EXPECT_TRUE(policy.isInScope("/mnt/media/film.mkv"));

    // Only the scope is swapped in this copy; direct keeps its own provider and is used again
    // below.
    PlatformPorts empty = direct;
    empty.scope = std::make_shared<EmptyScope>();
    const auto nothing = empty.makePolicy(settings);
    EXPECT_TRUE(nothing.include.empty());
    EXPECT_FALSE(nothing.isInScope("/mnt/data/x"));

    // Multiplied by 1024, this limit would be about twice the largest int64, so the policy has to
    // stop at the maximum instead of overflowing.
    settings.minSizeKiB = std::numeric_limits<std::int64_t>::max() / 512;
    EXPECT_EQ(direct.makePolicy(settings).minSize, std::numeric_limits<std::int64_t>::max());
}

TEST(PlatformPorts, AResetKeepsTheIncludeListWhenTheProviderHasNoDefaults) {
    Settings settings;
    settings.include = {"/srv/kept"};
    // OnlyInclude has no default roots, and resetting to an empty list would lose the configured
    // folder.
    settings.resetRoots(OnlyInclude());
    EXPECT_EQ(settings.include, (std::vector<std::string>{"/srv/kept"}));
    const auto fresh = Settings::newInstall(EmptyScope());
    EXPECT_EQ(fresh.include, Settings().include);
}

TEST(SpotlightIndex, NoIndexOnThisSystemAndNothingToAskWithoutFolders) {
    test::TempDir dir;
    test::makeFile(dir.path(), "file", "x");
    // Without folders the answer is a known empty set, not nullopt.
    EXPECT_EQ(SpotlightIndex::largeFiles(1, {}), std::unordered_set<std::string>{});
    EXPECT_EQ(SpotlightIndex::largeFiles(1, {dir / "missing", dir / "file"}), std::unordered_set<std::string>{});
    // One real folder in the list is enough to need the index, and nullopt then says that there is
    // none to ask.
    EXPECT_EQ(SpotlightIndex::largeFiles(1, {dir / "missing", dir.path()}), std::nullopt);
}

}  // namespace
}  // namespace tarnwick
