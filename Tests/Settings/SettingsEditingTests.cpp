/*
 * Exercises the in-place edits of a settings object: adding, removing and resetting roots, and
 * moving, replacing and removing rules. An edit that cannot be carried out leaves the object as it
 * was, which the tests show by comparing whole lists or whole settings. Starting roots come from a
 * scope provider, replaced here by one with a fixed answer.
 */
#include <gtest/gtest.h>

#include "Foundation/ScopeProvider.hpp"
#include "Settings/Settings.hpp"

namespace tarnwick {
namespace {

class FixedScope final : public ScopeProvider {
public:
    explicit FixedScope(std::vector<std::string> roots) : roots_(std::move(roots)) {}
    std::vector<std::string> include(const std::vector<std::string>& configured) const override { return configured; }
    std::vector<std::string> defaultRoots() const override { return roots_; }

private:
    std::vector<std::string> roots_;
};

Settings withRoots(std::vector<std::string> roots) {
    Settings s;
    s.include = std::move(roots);
    return s;
}

// Entries that do not begin with "/" are dropped without an error. Names are compared by Unicode
// equivalence, and the spelling that came first stays.
TEST(SettingsEditing, AddRootAppendsOnlyNewAbsolutePaths) {
    auto s = withRoots({"/a"});
    s.addRoot("~/b");
    s.addRoot("b");
    s.addRoot("/a");
    s.addRoot("/cafe\xcc\x81");
    s.addRoot("/caf\xc3\xa9");  // the same name, precomposed
    EXPECT_EQ(s.include, (std::vector<std::string>{"/a", "/cafe\xcc\x81"}));
    // A trailing slash makes a different entry: paths are not normalised before the comparison.
    s.addRoot("/a/");
    EXPECT_EQ(s.include, (std::vector<std::string>{"/a", "/cafe\xcc\x81", "/a/"}));
}

TEST(SettingsEditing, RemoveRootKeepsAtLeastOneAndRemovesEveryCopy) {
    auto single = withRoots({"/a"});
    // Refused because the list would become empty, which validation does not accept.
    EXPECT_FALSE(single.removeRoot("/a"));
    EXPECT_EQ(single.include, std::vector<std::string>{"/a"});
    auto s = withRoots({"/a", "/b", "/a"});
    EXPECT_FALSE(s.removeRoot("/c"));
    EXPECT_TRUE(s.removeRoot("/a"));
    EXPECT_EQ(s.include, std::vector<std::string>{"/b"});
}

TEST(SettingsEditing, ResetAndNewInstallTakeTheProvidersRoots) {
    auto s = withRoots({"/x"});
    s.minSizeKiB = 99;
    s.resetRoots(FixedScope({}));
    // A provider without roots must not empty the list, so the old one stays.
    EXPECT_EQ(s.include, std::vector<std::string>{"/x"});
    s.resetRoots(FixedScope({"/home/ann", "/opt/local"}));
    EXPECT_EQ(s.include, (std::vector<std::string>{"/home/ann", "/opt/local"}));
    EXPECT_EQ(s.minSizeKiB, 99);

    EXPECT_EQ(Settings::newInstall(FixedScope({})), Settings());
    auto fresh = Settings::newInstall(FixedScope({"/srv"}));
    EXPECT_EQ(fresh.include, std::vector<std::string>{"/srv"});
    // With the default roots put back nothing else may differ from plain defaults.
    fresh.include = Settings().include;
    EXPECT_EQ(fresh, Settings());
}

// The target is a position in the list before anything is taken out, and the block goes in front
// of the rule there. Moving A and E to 3 puts them before D: B C A E D. Targets outside the list
// are clamped to its ends, and indices that do not exist are ignored.
TEST(SettingsEditing, MoveRulesAsOneBlock) {
    auto rule = [](const char* name) { return SettingsRule::skip(std::string("/") + name); };
    auto names = [](const Settings& s) {
        std::string out;
        for (const auto& r : s.rules) out += r.glob->substr(1);
        return out;
    };
    struct Case {
        std::set<std::int64_t> from;
        std::int64_t to;
        std::string result;
    };
    const std::vector<Case> cases{
        {{1, 3}, 0, "BDACE"}, {{0}, 2, "BACDE"},  {{0}, 5, "BCDEA"},     {{4}, 9, "ABCDE"},
        {{2}, -3, "CABDE"},   {{7}, 0, "ABCDE"},  {{-1, 9}, 0, "ABCDE"},  {{0, 4}, 3, "BCAED"},
        {{3, 4}, 0, "DEABC"}, {{1, 2}, 2, "ABCDE"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.result);
        Settings s;
        s.rules = {rule("A"), rule("B"), rule("C"), rule("D"), rule("E")};
        s.moveRules(c.from, c.to);
        EXPECT_EQ(names(s), c.result);
    }
}

// The expected rule guards against an index that went stale: if another rule stands there by now,
// nothing is replaced.
TEST(SettingsEditing, ReplaceRuleOnlyWhenTheExpectedRuleIsThere) {
    Settings s;
    auto original = s.rules[3];
    auto changed = original;
    changed.ratioThreshold = 0.5;  // one optional value set against unset
    SettingsRule next(SettingsRule::Action::compress);
    EXPECT_FALSE(s.replaceRule(3, changed, next));
    EXPECT_FALSE(s.replaceRule(-1, original, next));
    EXPECT_FALSE(s.replaceRule(static_cast<std::int64_t>(Settings::defaultRules().size()), original, next));
    EXPECT_EQ(s, Settings());
    EXPECT_TRUE(s.replaceRule(3, original, next));
    EXPECT_EQ(s.rules[3], next);
    EXPECT_EQ(s.rules.size(), Settings::defaultRules().size());
}

TEST(SettingsEditing, RemoveRuleOutsideTheListChangesNothing) {
    Settings s;
    s.removeRule(-1);
    s.removeRule(static_cast<std::int64_t>(Settings::defaultRules().size()));
    EXPECT_EQ(s, Settings());
    s.removeRule(0);
    ASSERT_EQ(s.rules.size(), Settings::defaultRules().size() - 1);
    // The list closes up, so the former second default rule is now first.
    EXPECT_EQ(s.rules[0], SettingsRule::skip(Settings::userFolders().videos));
}

}  // namespace
}  // namespace tarnwick
