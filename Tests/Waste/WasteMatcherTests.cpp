/*
 * Checks how a list of waste entries becomes a lookup that names the one entry claiming a path.
 * Matchers are built from short made-up entries and a PathPolicy, mostly one whose single root is
 * a temporary home; HOME points there too, so "~/" patterns lead into it. Questions go through the
 * fixture's claim(), while the matcher's own tables show where an entry was filed. The helpers
 * that parse folder names, validate settings and compare glob pieces are called directly, without
 * a lookup.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include "Settings/PathPolicy.hpp"
#include "Settings/RuleSet.hpp"
#include "Settings/Settings.hpp"
#include "Settings/WastePatternSetting.hpp"
#include "Support/TestVolumes.hpp"
#include "Waste/WasteMatcher.hpp"

namespace tarnwick {
namespace matcher_tests {

// Only id, kind and pattern vary, so a winner is decided by these and by the place in the list,
// not by the risk or the other fixed fields.
WasteEntry entry(const std::string& id, WasteEntry::Kind kind, const std::string& pattern) {
    return {id, "user-caches", kind, pattern, 1, WasteEntry::Risk::low, "r", "l", std::nullopt, "catalog"};
}

// Without a list the RuleSet carries no rules of the user, which leaves the policy to its roots
// and to what it excludes by itself.
RuleSet rules(std::vector<SettingsRule> list = {}) {
    Settings settings;
    settings.rules = std::move(list);
    return RuleSet(settings);
}

constexpr auto path = WasteEntry::Kind::path;
constexpr auto glob = WasteEntry::Kind::glob;
constexpr auto name = WasteEntry::Kind::name;

class WasteMatcherTest : public ::testing::Test {
protected:
    WasteMatcherTest() : home_("HOME", (dir / "home")) { ::mkdir((dir / "home").c_str(), 0755); }

    std::string home() const { return dir / "home"; }
    PathPolicy policy() const { return PathPolicy({home()}, 0, rules()); }
    // The text after the last slash: "/a/b" gives "b" and a path ending in "/" gives an empty
    // name. Without a slash, npos + 1 wraps to 0 and the whole string is the name.
    static std::string nameOf(const std::string& p) { return p.substr(p.rfind('/') + 1); }
    // Asks the matcher as a scan would, with the path, its last name and whether it is a folder.
    // The id is copied out so that cases can compare it with a plain string or with nullopt.
    std::optional<std::string> claim(const WasteMatcher& m, const std::string& p, bool folder = true) const {
        auto found = m.match(p, nameOf(p), folder);
        if (!found) return std::nullopt;
        return found->id;
    }

    // Must stay declared before home_: members are built in this order, and home_ takes its value
    // from dir.
    test::TempDir dir;
    test::ScopedEnv home_;
};

// Several entries fit most of these paths, and the cases fix who goes first: an exact path before
// a glob or a parent's children, a longer glob before a shorter one, a name before a parent's
// children. The two build-cache globs both fit ".../build-cache-folder"; the one of 27 characters
// beats the one of 22.
TEST_F(WasteMatcherTest, ScoresDecideWhichEntryClaimsAPath) {
    // Every entry in one matcher; each case names the entry that must win.
    const WasteMatcher m({
                             entry("glob-long", glob, "~/proj/*/build-cache-folder"),
                             entry("glob-short", glob, "~/proj/*/build-cache-*"),
                             entry("glob-first", glob, "~/tie/a?"),
                             entry("glob-second", glob, "~/tie/?b"),
                             entry("exact", path, "~/proj/app/build-cache-folder"),
                             entry("children", path, "~/cache/*"),
                             entry("children-exact", path, "~/cache/special"),
                             entry("literal-glob", glob, "~/literal/plain"),
                             entry("home-children", path, "~/*"),
                             entry("home-itself", path, "~/"),
                             entry("deps", name, "deps"),
                         },
                         policy());
    const std::string h = home();
    const struct {
        std::string path;
        std::optional<std::string> winner;
    } cases[] = {
        {h + "/proj/app/build-cache-folder", "exact"},       // exact over any glob, however long
        {h + "/proj/other/build-cache-folder", "glob-long"}, // the longer of two globs
        {h + "/proj/other/build-cache-x", "glob-short"},
        {h + "/tie/ab", "glob-first"},                       // equal length: the earlier entry
        {h + "/cache/one", "children"},                      // a direct child
        {h + "/cache", "home-children"},                     // the folder itself is a child of home
        {h + "/cache/one/deeper", std::nullopt},             // nothing deeper
        {h + "/cache/special", "children-exact"},
        {h + "/literal/plain", "literal-glob"},              // a glob without wildcards: that one path
        {h + "/literal/plain/x", std::nullopt},
        {h + "/deps", "deps"},                               // name (2) over home's children (1)
        {h + "/x/deps", "deps"},
        {h + "/", "home-itself"},
        {h, std::nullopt},                                   // "~/" is home + "/", not home
    };
    for (const auto& c : cases) EXPECT_EQ(claim(m, c.path), c.winner) << c.path;
    // All patterns lie below the policy's one root and none is excluded, so no entry is left to
    // the targeted walk or to its own tool.
    EXPECT_TRUE(m.targeted.empty());
    EXPECT_TRUE(m.toolOnly.empty());
    EXPECT_EQ(m.entries.size(), 11u);
}

// A name entry may ask for marker files in the folder that holds the candidate. One of the listed
// markers is enough, and an entry without markers claims its name at any depth.
TEST_F(WasteMatcherTest, FolderNamesAskForTheirMarkersBesideThemAndNeverClaimFiles) {
    const std::string h = home();
    // Only the parents are made. The candidates themselves need not exist, since claim() says that
    // they are folders, but markers are looked up on disk.
    for (const auto* folder : {"/both", "/first", "/second", "/neither", "/globbed"}) ::mkdir((h + folder).c_str(), 0755);
    test::makeFile(h + "/first", "package.json", "{}");
    test::makeFile(h + "/second", "yarn.lock", "");
    test::makeFile(h + "/globbed", "app.csproj", "");
    test::makeFile(h + "/both", "package.json", "{}");
    test::makeFile(h + "/both", "yarn.lock", "");
    // The doubled blank before yarn.lock and the one before the bracket are trimmed away;
    // otherwise /second would have no marker that fits. The last entry has no condition.
    const WasteMatcher m({entry("modules", name, "node_modules (folder next to package.json or  yarn.lock )"),
                          entry("obj", name, "obj (folder next to *.csproj)"), entry("any", name, "__pycache__")},
                         policy());
    EXPECT_EQ(claim(m, h + "/first/node_modules"), "modules");
    EXPECT_EQ(claim(m, h + "/second/node_modules"), "modules");
    EXPECT_EQ(claim(m, h + "/both/node_modules"), "modules");
    EXPECT_EQ(claim(m, h + "/neither/node_modules"), std::nullopt);
    EXPECT_EQ(claim(m, h + "/first/node_modules", false), std::nullopt);  // a plain file of that name
    EXPECT_EQ(claim(m, h + "/globbed/obj"), "obj");
    // /first holds package.json, but that marker belongs to the other entry; obj asks for a file
    // that fits *.csproj.
    EXPECT_EQ(claim(m, h + "/first/obj"), std::nullopt);
    EXPECT_EQ(claim(m, h + "/anywhere/at/all/__pycache__"), "any");
}

// folder() splits a pattern into a name and its markers, and gives nullopt for what is not one
// plain folder name. Markers are cut at " or " and then trimmed, so "a or \tb\t or c" becomes a, b
// and c, while "a or\tb" stays one marker.
TEST_F(WasteMatcherTest, FolderNameForms) {
    using Folder = WasteMatcher::Folder;
    const struct {
        std::string pattern;
        std::optional<Folder> form;
    } cases[] = {
        {"node_modules", Folder{"node_modules", {}}},
        {"target (folder next to Cargo.toml)", Folder{"target", {"Cargo.toml"}}},
        {"t (folder next to a or \tb\t or c)", Folder{"t", {"a", "b", "c"}}},
        {"t (folder next to a or\tb)", Folder{"t", {"a or\tb"}}},  // " or " with blanks only
        {"t (folder in a build)", Folder{"t", {}}},  // no "next to": no condition
        {"t (folder)", std::nullopt},                // closes right after the word
        {"My Folder", std::nullopt},                 // a name with a space: tool-only
        {"t (folder next to x", std::nullopt},
        {"a/b", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(WasteMatcher::folder(c.pattern), c.form) << c.pattern;

    // Name entries that folder() cannot read are kept in toolOnly and stay out of the folders
    // table, so a lookup does not claim anything for them.
    const WasteMatcher m({entry("spaced", name, "My Folder"), entry("bad", name, "t (folder)")}, policy());
    ASSERT_EQ(m.toolOnly.size(), 2u);
    EXPECT_TRUE(m.folders.empty());
}

// An entry is filed by whether a scan from the roots would meet its places. Those outside the
// roots or behind an excluded folder go to targeted, in the order given, and match() does not
// answer for them.
TEST_F(WasteMatcherTest, PlacesNoScanReachesGoToTheTargetedWalk) {
    const std::string h = home();
    const PathPolicy withSkip({h}, 0, rules({SettingsRule::skip(h + "/skipped")}));
    // above-home starts at the parent of home, the only root, so a scan would see just part of
    // what it covers. builtin is excluded by the policy itself: the one rule added here names
    // another folder.
    const WasteMatcher m({entry("outside", path, "/var/outside/cache"), entry("outside-children", path, "/var/tmp/*"),
                          entry("excluded", path, "~/skipped/cache"), entry("builtin", path, "~/.cache/pip"),
                          entry("above-home", glob, dir.path() + "/*/cache"), entry("inside", glob, "~/*/cache"),
                          entry("inside-exact", path, "~/proj/cache")},
                         withSkip);
    std::vector<std::string> targeted;
    for (const auto& e : m.targeted) targeted.push_back(e.id);
    EXPECT_EQ(targeted, (std::vector<std::string>{"outside", "outside-children", "excluded", "builtin", "above-home"}));
    EXPECT_EQ(claim(m, "/var/outside/cache"), std::nullopt);
    EXPECT_EQ(claim(m, h + "/.cache/pip"), std::nullopt);
    // Both inside entries fit this path, and the exact one wins; the next path is left to the
    // glob.
    EXPECT_EQ(claim(m, h + "/proj/cache"), "inside-exact");
    EXPECT_EQ(claim(m, h + "/other/cache"), "inside");
    EXPECT_EQ(m.exact.size(), 1u);
    EXPECT_EQ(m.globs.at(static_cast<std::int64_t>(WasteMatcher::pieces(h + "/x/cache").size()) - 1).size(), 1u);
}

// Messages come in a fixed order: age, category, then pattern. An unknown kind ends the checks at
// once, so the first case reports neither its age of -1 nor its empty category.
TEST_F(WasteMatcherTest, ValidationMessagesInOrder) {
    const std::string p = "wastePatterns[3]";
    const struct {
        WastePatternSetting pattern;
        std::vector<std::string> messages;
    } cases[] = {
        {{"~/x", "folder", std::string(), -1}, {p + ".kind must be \"path\", \"glob\" or \"name\""}},
        {{"", "path"}, {p + ".pattern must start with \"/\" or \"~/\""}},
        {{"rel/*x", "path", std::string(), -2},
         {p + ".minAgeDays must be 0 or more", p + ".category must not be empty",
          p + ".pattern must start with \"/\" or \"~/\"",
          p + ".pattern of kind \"path\" has wildcard characters; use kind \"glob\""}},
        {{"/", "glob"}, {p + ".pattern is too broad: it would list a whole volume or home folder"}},
        {{"/*", "path"}, {p + ".pattern is too broad: it would list a whole volume or home folder"}},
        {{"~/*", "glob"}, {p + ".pattern is too broad: it would list a whole volume or home folder"}},
        {{"~", "path"}, {p + ".pattern must start with \"/\" or \"~/\""}},
        {{"~/", "path"}, {}},
        {{"~/Downloads/*", "path"}, {}},  // a trailing "/*" is no wildcard
        {{"~/a[b]/*", "path"}, {p + ".pattern of kind \"path\" has wildcard characters; use kind \"glob\""}},
        {{"a/b", "name"}, {p + ".pattern of kind \"name\" must be one folder name"}},
        {{"..", "name", std::string()},
         {p + ".category must not be empty", p + ".pattern of kind \"name\" must be one folder name"}},
        {{"My Folder", "name"}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(WasteMatcher::problems(c.pattern, p), c.messages) << c.pattern.pattern;
    const std::string h = home();
    EXPECT_EQ(WasteMatcher::problems({h, "path"}, p).size(), 1u);
    EXPECT_EQ(WasteMatcher::problems({h + "/*", "glob"}, p).size(), 1u);
}

// With "/" as the root the glob is within reach of a scan and lands in globs. base is the leading
// part without wildcards, while segments keeps the empty piece before the first slash so that it
// lines up with pieces().
TEST_F(WasteMatcherTest, ShapeTestComparesPieceByPiece) {
    const WasteMatcher m({entry("g", glob, "/a/*/c?")}, PathPolicy({"/"}, 0, rules()));
    const auto& shape = m.globs.at(3).front();
    EXPECT_EQ(shape.base, "/a");
    EXPECT_EQ(shape.segments, (std::vector<std::string>{"", "a", "*", "c?"}));
    // Piece by piece: "" and "a" are equal, "*" takes "b" and "c?" takes "cd".
    EXPECT_TRUE(WasteMatcher::matches(shape, WasteMatcher::pieces("/a/b/cd")));
    EXPECT_FALSE(WasteMatcher::matches(shape, WasteMatcher::pieces("/a//cd")));  // an empty piece never matches
    EXPECT_FALSE(WasteMatcher::matches(shape, WasteMatcher::pieces("/A/b/cd")));  // case counts
    // Five pieces against four segments: a wildcard does not reach across a slash, and a path
    // below a match is not a match.
    EXPECT_FALSE(WasteMatcher::matches(shape, WasteMatcher::pieces("/a/b/cd/e")));
}

}  // namespace matcher_tests
}  // namespace tarnwick
