/*
 * Runs a real collection over a small home folder on disk and compares three results: the report
 * it returns, the snapshot it leaves in the store, and the report read back afterwards. The
 * fixture ages the files and builds a WasteRun on its own store with a two-entry catalog; the test
 * lays out the folders and plants an earlier snapshot before collecting.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "Foundation/NoOpenFileProbe.hpp"
#include "Platform/FileTimes.hpp"
#include "Settings/PathPolicy.hpp"
#include "Store/StoreFixture.hpp"
#include "Waste/StaticWasteCatalog.hpp"
#include "Waste/WasteRun.hpp"

namespace tarnwick {
namespace run_tests {

constexpr std::int64_t day = 86400;

class WasteRunTest : public test::StoreFixture {
protected:
    WasteRunTest() { ::mkdir((dir / "home").c_str(), 0755); }
    std::string home() const { return dir / "home"; }

    // The clock is fixed at the value passed in, so collecting and reading back see the same time.
    WasteRun run(std::int64_t now = real()) {
        Settings settings;
        settings.rules.clear();
        settings.include = {home()};
        const std::vector<WasteEntry> catalog{
            {"caches", "user-caches", WasteEntry::Kind::path, home() + "/caches/*", 1, WasteEntry::Risk::low, "r", "l", std::nullopt, "catalog"},
            {"modules", "dev-build-output", WasteEntry::Kind::name, "node_modules (folder next to package.json)", 1,
             WasteEntry::Risk::medium, "r", "l", std::nullopt, "catalog"}};
        // The fixture owns the store, so the shared pointer gets a deleter that does nothing; the
        // run must not outlive the fixture.
        WasteRun::Sources sources{std::shared_ptr<StateStore>(&store(), [](StateStore*) {}), settings,
                                  std::make_shared<StaticWasteCatalog>(catalog), std::make_shared<NoOpenFileProbe>(),
                                  [now] { return now; }, true, nullptr, {}};
        return WasteRun(sources, PathPolicy({home()}, 0, RuleSet(settings)));
    }
    static std::int64_t real() { return static_cast<std::int64_t>(::time(nullptr)); }
    void oldTree(const std::string& folder, int files) {
        ::mkdir(folder.c_str(), 0755);
        for (int i = 0; i < files; ++i) {
            const auto path = test::makeFile(folder, "f" + std::to_string(i), std::string(5000, 'x'));
            sys::setModifiedAndAccessed(path, {real() - 9 * day, 0}, {real() - 9 * day, 0});
        }
        // Set last, because creating the files inside moves the folder's own modification time to
        // the present.
        sys::setModifiedAndAccessed(folder, {real() - 9 * day, 0}, {real() - 9 * day, 0});
    }
};

TEST_F(WasteRunTest, ACollectionStoresEachRootAndKeepsAnotherWritersTargetedRoot) {
    ::mkdir((home() + "/caches").c_str(), 0755);
    oldTree(home() + "/caches/a", 2);
    oldTree(home() + "/caches/b", 1);
    ::mkdir((home() + "/app").c_str(), 0755);
    // The name entry describes node_modules next to a package.json, so this sibling has to exist.
    test::makeFile(home() + "/app", "package.json", "{}");
    oldTree(home() + "/app/node_modules", 3);
    // Another writer's targeted root stays as it is without --targeted.
    WasteSnapshot earlier;
    // Differs from the 2 that a new snapshot carries, so a collection that rewrote the version
    // would show.
    earlier.version = 1;
    earlier.roots["targeted"] = WasteRootData{42, {}};
    WasteSnapshot::save(store(), earlier, "waste");

    auto waste = run();
    const auto report = waste.collectNow(false);
    auto stored = WasteSnapshot::stored(store(), "waste");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->version, 1);  // kept as stored
    EXPECT_EQ(stored->roots.at("targeted").at, 42);
    ASSERT_TRUE(stored->roots.count(home()));
    EXPECT_EQ(stored->roots.at(home()).entries.at("caches").count, 2);
    EXPECT_EQ(stored->roots.at(home()).entries.at("modules").count, 1);
    ASSERT_EQ(report.categories.size(), 2u);

    // The report reads back what was stored.
    EXPECT_EQ(waste.report(10), report);
}

}  // namespace run_tests
}  // namespace tarnwick
