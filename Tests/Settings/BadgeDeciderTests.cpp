/*
 * Drives BadgeDecider with a fake scope store, a fake flag reader and a clock set by hand, so its
 * timing can be tested without waiting. A question passes through the scope, whose date is looked
 * at again after five seconds, then through answers kept for ten seconds, and only then reaches
 * the flag reader. The counters in the fakes show which of these steps went to its source. Later
 * tests use the real scope file, and one asks from several threads while the scope changes.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include "Settings/BadgeDecider.hpp"
#include "Settings/BadgeScopeFile.hpp"
#include "Settings/PathPolicy.hpp"
#include "Settings/RuleSet.hpp"
#include "Settings/Settings.hpp"
#include "Support/BadgeFakes.hpp"
#include "Support/TestVolumes.hpp"

namespace tarnwick {
namespace {

using FakeStore = test::FakeScopeStore;
using test::FakeFlags;

// The decider is declared last because its initializer uses the members above it. Its clock
// captures this, so a Fixture must stay where it was made: a copy's decider would go on reading
// the first one's clock.
struct Fixture {
    std::shared_ptr<FakeStore> store = std::make_shared<FakeStore>();
    std::shared_ptr<FakeFlags> flags = std::make_shared<FakeFlags>();
    double clock = 1000;
    BadgeDecider decider{store, flags, [this] { return clock; }};
};

TEST(BadgeDecider, NoScopeFileBadgesNothingUntilTheFileAppears) {
    Fixture f;
    f.flags->compressed = {"/w/a"};
    EXPECT_TRUE(f.decider.roots().empty());
    EXPECT_FALSE(f.decider.shouldBadge("/w/a"));
    EXPECT_EQ(f.store->reads, 0);  // no file at start: nothing read
    EXPECT_TRUE(f.flags->asked.empty());

    f.store->write(BadgeScope({"/w"}, {}, {}));
    // The first look was at 1000, and 4.9 seconds are less than the five that must pass.
    f.clock = 1004.9;
    EXPECT_FALSE(f.decider.shouldBadge("/w/a"));  // cached, and the date is not looked at yet
    // An answer kept since 1000 would still be fresh until 1010, so a true answer at 1005 can come
    // only from an emptied cache.
    f.clock = 1005;
    EXPECT_EQ(f.decider.roots(), std::vector<std::string>{"/w"});
    EXPECT_TRUE(f.decider.shouldBadge("/w/a"));  // the reload emptied the cache
}

TEST(BadgeDecider, AnswersAreKeptForTenSeconds) {
    Fixture f;
    f.store->write(BadgeScope({"/w"}, {}, {}));
    f.flags->compressed = {"/w/a"};
    EXPECT_TRUE(f.decider.shouldBadge("/w/a"));
    EXPECT_FALSE(f.decider.shouldBadge("/w/plain"));  // false answers are cached like true ones
    // The flags are swapped, so a kept answer and a newly read one differ for both paths.
    f.flags->compressed.clear();
    f.flags->compressed.insert("/w/plain");

    // More than five seconds have passed, so the scope's date may be looked at again; it is
    // unchanged, and the kept answers survive the look.
    f.clock = 1009.9;
    EXPECT_TRUE(f.decider.shouldBadge("/w/a"));
    EXPECT_FALSE(f.decider.shouldBadge("/w/plain"));
    EXPECT_EQ(f.flags->asked.size(), 2u);

    f.clock = 1010;  // exactly 10 seconds after the first answers
    EXPECT_FALSE(f.decider.shouldBadge("/w/a"));
    EXPECT_TRUE(f.decider.shouldBadge("/w/plain"));
    // Two questions at 1000 and the same two at 1010; those at 1009.9 added none.
    EXPECT_EQ(f.flags->asked.size(), 4u);
}

TEST(BadgeDecider, CachedAnswerOnlyGivesFreshAnswersAndNeverAsksTheDisk) {
    Fixture f;
    f.store->write(BadgeScope({"/w"}, {}, {}));
    f.flags->compressed = {"/w/a"};
    EXPECT_EQ(f.decider.cachedAnswer("/w/a"), std::nullopt);  // nothing asked yet
    EXPECT_EQ(f.store->stamps, 0);                            // and the scope was not looked at
    EXPECT_TRUE(f.decider.shouldBadge("/w/a"));
    EXPECT_FALSE(f.decider.shouldBadge("/w/b"));
    EXPECT_EQ(f.decider.cachedAnswer("/w/a"), std::optional<bool>(true));
    EXPECT_EQ(f.decider.cachedAnswer("/w/b"), std::optional<bool>(false));
    // The age limit holds here as in shouldBadge, but a stale entry gives nullopt instead of a new
    // reading, so the count below stays at two.
    f.clock += 10;  // stale
    EXPECT_EQ(f.decider.cachedAnswer("/w/a"), std::nullopt);
    EXPECT_EQ(f.flags->asked.size(), 2u);
}

TEST(BadgeDecider, DateIsLookedAtAtMostEveryFiveSeconds) {
    Fixture f;
    f.store->write(BadgeScope({"/w"}, {}, {}));
    f.decider.roots();
    EXPECT_EQ(f.store->stamps, 1);
    EXPECT_EQ(f.store->reads, 1);
    // Both roots and shouldBadge may cause a look at the date, and they share one timer: six calls
    // within five seconds add none.
    for (double at : {1001.0, 1003.0, 1004.9}) {
        f.clock = at;
        f.decider.roots();
        f.decider.shouldBadge("/w/x");
    }
    EXPECT_EQ(f.store->stamps, 1);
    f.clock = 1005;  // 5 since the last look
    f.decider.roots();
    EXPECT_EQ(f.store->stamps, 2);
    EXPECT_EQ(f.store->reads, 1);  // same date: not read again
}

TEST(BadgeDecider, NewDateWithEqualContentRereadsAndClearsTheCache) {
    Fixture f;
    f.store->write(BadgeScope({"/w"}, {}, {}));
    f.flags->compressed = {"/w/a"};
    EXPECT_TRUE(f.decider.shouldBadge("/w/a"));
    f.flags->compressed.clear();
    // The seconds are kept and the nanoseconds set, so dates must be compared in full.
    f.store->date = sys::Timespec{f.store->date->sec, 5};  // same content, new date
    // Five seconds make the date due for a look but leave the kept answer fresh until ten, so only
    // the reload can turn it to false.
    f.clock += 5;
    EXPECT_FALSE(f.decider.shouldBadge("/w/a"));
    EXPECT_EQ(f.store->reads, 2);
}

TEST(BadgeDecider, VanishedFileTurnsIntoTheEmptyScope) {
    Fixture f;
    f.store->write(BadgeScope({"/w"}, {}, {}));
    EXPECT_EQ(f.decider.roots(), std::vector<std::string>{"/w"});
    // The scope and its date go together, as they would with a deleted file. The decider must not
    // hold on to the last scope it read.
    f.store->scope.reset();
    f.store->date.reset();
    f.clock += 5;
    EXPECT_TRUE(f.decider.roots().empty());
}

TEST(BadgeDecider, ExcludedFilesAreNotBadgedAndTheirFlagIsNotRead) {
    test::TempDir home;
    // Set before the scope is written, because the pattern "~/Movies" depends on the home.
    test::ScopedEnv env("HOME", home.path());
    Fixture f;
    f.store->write(BadgeScope({"/w"}, {"/w/skip"}, {"*.photoslibrary", "~/Movies"}));
    // Every path here is flagged as compressed, so a false answer below can come only from the
    // scope.
    f.flags->compressed = {"/w/skip/a", "/w/P.photoslibrary/a.jpg", home / "Movies/m", "/x/a", "/w/ok"};
    EXPECT_FALSE(f.decider.shouldBadge("/w/skip/a"));
    EXPECT_FALSE(f.decider.shouldBadge("/w/P.photoslibrary/a.jpg"));
    // Neither excluded nor matched by a pattern, but outside the included folder.
    EXPECT_FALSE(f.decider.shouldBadge("/x/a"));
    EXPECT_TRUE(f.flags->asked.empty());
    EXPECT_TRUE(f.decider.shouldBadge("/w/ok"));
    EXPECT_EQ(f.flags->asked, std::vector<std::string>{"/w/ok"});
}

TEST(BadgeDecider, CacheIsEmptiedWhenItReaches4096Entries) {
    Fixture f;
    f.store->write(BadgeScope({"/w"}, {}, {}));
    f.flags->compressed = {"/w/0"};
    EXPECT_TRUE(f.decider.shouldBadge("/w/0"));
    // From here on a true answer for /w/0 can come only from the cache and a false one only from a
    // new reading. The clock stands still, so no entry grows stale.
    f.flags->compressed.clear();
    // These are 4094 paths, which with /w/0 make 4095 entries.
    for (int i = 1; i < 4095; ++i) f.decider.shouldBadge("/w/" + std::to_string(i));
    // 4095 entries: the next new path is added, and /w/0 is still answered from the cache.
    f.decider.shouldBadge("/w/4095");
    EXPECT_TRUE(f.decider.shouldBadge("/w/0"));
    // 4096 entries: the next new path first empties the map.
    f.decider.shouldBadge("/w/4096");
    EXPECT_FALSE(f.decider.shouldBadge("/w/0"));
}

TEST(BadgeDecider, ReadsTheRealScopeFile) {
    test::TempDir share;
    auto file = std::make_shared<BadgeScopeFile>(share.path());
    auto flags = std::make_shared<FakeFlags>();
    flags->compressed = {"/w/a"};
    double clock = 0;
    // The lambda reads the local clock by reference, so clock is declared before the decider and
    // outlives it.
    BadgeDecider decider(file, flags, [&] { return clock; });
    EXPECT_FALSE(decider.shouldBadge("/w/a"));
    file->write(BadgeScope({"/w"}, {}, {}));
    // The first question at 0 found no file; five seconds later the date is due again and the new
    // file is noticed.
    clock = 5;
    EXPECT_TRUE(decider.shouldBadge("/w/a"));
}

// A home reached through a link: a glob rule written from "~/" is published
// once as written, and keeps the badge off at the home's real place too.
TEST(BadgeDecider, AGlobWrittenFromTheHomeHoldsAtTheHomesRealPlace) {
    test::TempDir dir;
    const std::string real = dir / "real";
    const std::string linked = dir / "linked";
    ASSERT_EQ(::mkdir(real.c_str(), 0755), 0);
    ASSERT_EQ(::symlink(real.c_str(), linked.c_str()), 0);
    test::ScopedEnv homeEnv{"HOME", linked};
    Settings settings;
    settings.rules = {SettingsRule::skip("~/kept*")};
    Fixture f;
    // Both spellings of the home are roots, so neither is turned down merely for lying outside the
    // scope.
    f.store->write(BadgeScope(PathPolicy({linked, real}, 0, RuleSet(settings))));
    EXPECT_EQ(f.store->read()->excludeGlobs, std::vector<std::string>{"~/kept*"});
    for (const std::string& home : {real, linked}) {
        // All four files are flagged, so only the pattern can tell kept2 from other.
        for (const char* folder : {"/kept2", "/other"}) f.flags->compressed.insert(home + folder + "/a");
    }
    for (const std::string& home : {real, linked}) {
        SCOPED_TRACE(home);
        EXPECT_FALSE(f.decider.shouldBadge(home + "/kept2/a"));
        EXPECT_TRUE(f.decider.shouldBadge(home + "/other/a"));
    }
}

TEST(BadgeDecider, DefaultClockIsTheUptime) {
    double first = BadgeDecider::uptime();
    // Two readings may fall on the same instant, so equal is allowed; going backwards is not.
    EXPECT_GT(first, 0);
    EXPECT_GE(BadgeDecider::uptime(), first);
}

}  // namespace
}  // namespace tarnwick

namespace tarnwick {
namespace {

// Requests from several threads while the scope changes underneath: every
// answer is one of the two possible ones, and nothing races (run under TSan too).
TEST(BadgeDecider, ConcurrentRequestsWhileTheScopeChanges) {
    // An even generation gives the scope /w and an odd one /other. The stamp is made from the same
    // number, so each step looks like a newly written file. The number is atomic because the
    // decider's threads read it while the test's own thread changes it.
    class SwitchingStore final : public BadgeScopeStore {
    public:
        std::atomic<int> generation{0};
        std::optional<BadgeScope> read() const override {
            return generation.load() % 2 == 0 ? BadgeScope({"/w"}, {}, {}) : BadgeScope({"/other"}, {}, {});
        }
        std::optional<sys::Timespec> stamp() const override { return sys::Timespec{generation.load(), 0}; }
        void write(const BadgeScope&) override {}
    };
    // With every file compressed, an answer depends on the scope alone.
    class AllCompressed final : public CompressionFlagReader {
    public:
        bool isCompressed(const std::string&) const override { return true; }
    };
    auto store = std::make_shared<SwitchingStore>();
    std::atomic<double> clock{0};
    BadgeDecider decider(store, std::make_shared<AllCompressed>(), [&] { return clock.load(); });

    std::vector<std::thread> threads;
    std::atomic<int> badged{0};
    for (int t = 0; t < 4; ++t) {
        // The thread's number is captured by value because the loop goes on changing t; the rest
        // is captured by reference and outlives the threads, which are joined below.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                // The threads share 300 paths and so meet on the same cache entries: i = 43 in
                // thread 0 gives 301 % 300 = 1, the path thread 1 starts with.
                if (decider.shouldBadge("/w/" + std::to_string((i * 7 + t) % 300))) ++badged;
                if (i % 100 == 0) decider.roots();
            }
        });
    }
    for (int step = 0; step < 50; ++step) {
        store->generation.fetch_add(1);
        // Five seconds at each step make the date due for a look again. Only this thread writes
        // the clock, so the separate load and store lose nothing.
        clock.store(clock.load() + 5);
        std::this_thread::yield();
    }
    for (std::thread& thread : threads) thread.join();
    // An even number, so the scope is /w again.
    store->generation.store(2);
    clock.store(clock.load() + 5);
    EXPECT_EQ(decider.roots(), std::vector<std::string>{"/w"});
    // Ten more seconds outdate whatever was kept during the switching, so the last answer is made
    // afresh.
    clock.store(clock.load() + 10);
    EXPECT_TRUE(decider.shouldBadge("/w/1"));
}

}  // namespace
}  // namespace tarnwick
