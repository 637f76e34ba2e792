#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Dedup/DedupFinder.hpp"
#include "Dedup/DedupWalk.hpp"
#include "Settings/RuleSet.hpp"
#include "Settings/Settings.hpp"
#include "Store/StateStore.hpp"
#include "Support/TestVolumes.hpp"

namespace tarnwick::test {

// A home folder with a watched folder "work", a store of its own and helpers
// that run a whole walk or check. It lies on the XFS volume: duplicates are
// only looked for where copies can share blocks.
class DedupFixture : public ::testing::Test {
protected:
    TempDir dir{xfsVolume().value_or(std::string())};
    ScopedEnv homeEnv{"HOME", dir / "home"};
    ScopedEnv tzEnv{"TZ", "UTC"};
    ScopedEnv supportEnv{"TARNWICK_SUPPORT_DIR", dir / "support"};
    std::string home = dir / "home";
    std::string work = dir / "home/work";
    std::shared_ptr<StateStore> store;

    void SetUp() override {
        if (!xfsVolume()) {
            if (runningInCI()) FAIL() << "the XFS test volume is missing (TARNWICK_TEST_XFS is not set)";
            GTEST_SKIP() << "needs the XFS test volume: run the tests with scripts/test.sh";
        }
        ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
        ASSERT_EQ(::mkdir(work.c_str(), 0700), 0);
        store = std::make_shared<StateStore>(dir / "support/state.sqlite");
    }

    // Watches `roots` (default: work) with nothing excluded but the built-in
    // list: no rules at all.
    DedupConfig config(std::int64_t minSize, std::vector<std::string> roots = {},
                       std::vector<std::string> sources = {}) const {
        if (roots.empty()) roots = {work};
        Settings settings;
        settings.rules.clear();
        return DedupConfig{roots, sources, PathPolicy(roots, 0, RuleSet(settings)), minSize, 0,
                           static_cast<std::int64_t>(std::time(nullptr)) + 60};
    }

    void walk(const DedupConfig& cfg) {
        DedupWalk walker(cfg, store, {});
        ASSERT_TRUE(walker.step(std::nullopt, {}, {}));
    }

    DedupReport check(const DedupConfig& cfg, std::int64_t lastCheck = 0) {
        DedupFinder finder(cfg, store, {}, lastCheck);
        auto report = finder.step(std::nullopt, {}, {});
        EXPECT_TRUE(report.has_value());
        return report.value_or(DedupReport());
    }

    static std::string write(const std::string& folder, const std::string& name, std::size_t size,
                             std::uint64_t seed) {
        return makeFile(folder, name, seededBytes(size, seed));
    }

    // The paths of every row of the duplicate map.
    std::set<std::string> mappedPaths() const {
        std::set<std::string> out;
        for (const auto& row : store->dedupMapRows(0)) out.insert(row.path);
        return out;
    }

    // Every group as the set of its paths, the source first.
    static std::set<std::vector<std::string>> pathsOf(const DedupReport& report) {
        std::set<std::vector<std::string>> out;
        for (const auto& group : report.groups) {
            std::vector<std::string> paths{group.source.path};
            std::set<std::string> copies;
            for (const auto& copy : group.copies) copies.insert(copy.path);
            paths.insert(paths.end(), copies.begin(), copies.end());
            out.insert(paths);
        }
        return out;
    }
};

}  // namespace tarnwick::test
