/*
 * Checks how a badge answer travels through NautilusBadge: the clock, the scope store and the
 * compression flags are fakes, so a test decides what has changed and when. A path is first asked
 * through a callback, and the answer is then found in the cache until its time runs out or a
 * refresh brings in other roots. Since nothing moves the clock but the tests, each one steps it
 * forward before it expects a new scope to be seen.
 */
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "NautilusBadge.hpp"
#include "Support/BadgeFakes.hpp"

namespace tarnwick {
namespace {

// The clock function captures this, so a fixture must stay where it was built. The badge is
// declared last and is therefore destroyed first, while the clock it reads still exists.
struct BadgeFixture {
    std::shared_ptr<test::FakeScopeStore> store = std::make_shared<test::FakeScopeStore>();
    std::shared_ptr<test::FakeFlags> flags = std::make_shared<test::FakeFlags>();
    double clock = 500;
    NautilusBadge badge{std::make_shared<BadgeDecider>(store, flags, [this] { return clock; })};

    // The callback refers to a local promise; blocking on the future keeps it alive until the
    // answer has come.
    bool askAndWait(const std::string& path) {
        std::promise<bool> answer;
        badge.ask(path, [&](bool value) { answer.set_value(value); });
        return answer.get_future().get();
    }
};

TEST(NautilusBadge, RootsChangeIsSeenAtTheFirstRefreshAfterIt) {
    BadgeFixture f;
    EXPECT_FALSE(f.badge.refreshRoots());  // no scope file: nothing to watch, nothing changed
    f.store->write(BadgeScope({"/w", "/v"}, {}, {}));
    f.clock += NautilusBadge::refreshMilliseconds / 1000.0;
    EXPECT_TRUE(f.badge.refreshRoots());
    EXPECT_EQ(f.badge.watched(), (std::vector<std::string>{"/w", "/v"}));
    EXPECT_FALSE(f.badge.refreshRoots());

    f.store->write(BadgeScope({"/w", "/v"}, {"/w/x"}, {}));  // a new file with the same roots
    f.clock += NautilusBadge::refreshMilliseconds / 1000.0;
    EXPECT_FALSE(f.badge.refreshRoots());

    f.store->write(BadgeScope({"/v", "/w"}, {}, {}));  // the order counts
    f.clock += NautilusBadge::refreshMilliseconds / 1000.0;
    EXPECT_TRUE(f.badge.refreshRoots());
    EXPECT_EQ(f.badge.watched(), (std::vector<std::string>{"/v", "/w"}));
}

TEST(NautilusBadge, AnswersAreDecidedOnTheWorkerThenServedFromTheCache) {
    BadgeFixture f;
    f.store->write(BadgeScope({"/w"}, {"/w/skip"}, {}));
    f.flags->compressed = {"/w/a", "/w/skip/a", "/x/a"};
    struct Case {
        std::string path;
        bool badge;
    };
    // Three of the four paths are flagged as compressed, but /w/skip/a is in the exclude root and
    // /x/a is outside /w, so only /w/a gets a badge.
    for (const Case& c : std::vector<Case>{{"/w/a", true}, {"/w/plain", false}, {"/w/skip/a", false}, {"/x/a", false}}) {
        EXPECT_EQ(f.badge.cached(c.path), std::nullopt) << c.path;
        EXPECT_EQ(f.askAndWait(c.path), c.badge) << c.path;
        EXPECT_EQ(f.badge.cached(c.path), std::optional<bool>(c.badge)) << c.path;
    }
    // An age of exactly ttl already counts as expired.
    f.clock += BadgeDecider::ttl;
    EXPECT_EQ(f.badge.cached("/w/a"), std::nullopt);  // stale: asked again on the worker
}

TEST(NautilusBadge, ScopeChangeReachesTheAnswersAtTheNextRefresh) {
    BadgeFixture f;
    f.store->write(BadgeScope({"/w"}, {}, {}));
    f.flags->compressed = {"/w/a", "/x/a"};
    // This first refresh takes /w as the known roots, so the later one has something to differ
    // from.
    ASSERT_TRUE(f.badge.refreshRoots());
    EXPECT_TRUE(f.askAndWait("/w/a"));
    EXPECT_FALSE(f.askAndWait("/x/a"));

    f.store->write(BadgeScope({"/x"}, {}, {}));
    f.clock += NautilusBadge::refreshMilliseconds / 1000.0;
    std::promise<bool> changed;
    f.badge.refresh([&](bool value) { changed.set_value(value); });
    ASSERT_TRUE(changed.get_future().get());
    EXPECT_EQ(f.badge.cached("/w/a"), std::nullopt);  // the new scope emptied the cache
    EXPECT_FALSE(f.askAndWait("/w/a"));
    EXPECT_TRUE(f.askAndWait("/x/a"));
}

}  // namespace
}  // namespace tarnwick
