/*
 * Walks small in-memory trees and checks that WalkExclusions, which is told the name, level and
 * kind of each entry as a walk goes down, agrees with PathPolicy, which gets only the full path.
 * The policy combines rules with a faked probe for backup volumes. walkAndCompare does one walk
 * per root and records the answers; the test gathers them by path and finally holds them against a
 * fixed table. That table matters because two equal answers could still both be wrong.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Foundation/BackupVolumeProbe.hpp"
#include "Settings/PathPolicy.hpp"
#include "Settings/Settings.hpp"
#include "Settings/WalkExclusions.hpp"
#include "Support/TestVolumes.hpp"

namespace tarnwick {
namespace {

// Children come before the folder flag, so a braced name and list make a folder without further
// mention; file() exists to set the flag to false.
struct Node {
    std::string name;
    std::vector<Node> children;
    bool folder = true;
};

Node file(std::string name) { return Node{std::move(name), {}, false}; }

// Below /w: something for every kind of exclusion, and neighbours that only
// look like them.
std::vector<Node> wTree() {
    // The test picks subtrees by position: "a" must stay first and the last entry must stay last,
    // or the walks that start at those folders get children that don't belong to their root.
    return {
        Node{"a",
             {Node{"keep", {file("x")}}, Node{"keeper", {file("x")}}, file("b.tmp"), file("c.txt"), file(".tmp"),
              Node{"Foo.app", {Node{"Contents", {file("Info.plist")}}}}, Node{"Foo.apps", {file("y")}},
              Node{"d", {Node{"build", {file("o")}}, Node{"builds", {file("o")}}}}}},
        Node{"cafe\xcc\x81", {file("menu")}},  // the excluded "café" spelled decomposed
        Node{"caf", {file("e")}},
        Node{"K", {file("k")}},  // the excluded Kelvin sign's canonical form
        Node{"vol", {Node{"data", {file("f")}}}},
        Node{"Backups.backupdb", {file("b")}},
        Node{"deep", {Node{"x", {Node{"y", {file("z.tmp"), file("ok"), file("okay"), Node{"build", {}}}}}}}},
        Node{"\xff\xfe", {Node{"inner.app", {file("i")}}, file("plain")}},
        Node{"\xc3\xa9t\xc3\xa9", {file("sun.tmp"), file("sun")}},
    };
}

struct Visit {
    std::string path;
    bool excluded;
};

// Feeds the entries below root in walk order, leaving out what lies below an
// excluded folder, and compares each answer with the policy's own.
void walkAndCompare(const PathPolicy& policy, const std::string& root, const std::vector<Node>& children,
                    std::vector<Visit>& seen) {
    // One object serves the whole walk, so anything it keeps from one entry to the next is tested
    // too, including the return from a deep folder to its parent's next sibling.
    WalkExclusions exclusions(policy, root);
    const std::function<void(const std::string&, const std::vector<Node>&, int)> visit =
        [&](const std::string& folder, const std::vector<Node>& nodes, int level) {
            for (const Node& node : nodes) {
                // A root of "/w/" must give "/w/a", not "/w//a", so that paths match across roots.
                const std::string path = folder + (folder.back() == '/' ? "" : "/") + node.name;
                const bool expected = policy.isExcludedEntry(path);
                const bool got = exclusions.isExcludedEntry(path, node.name, level, node.folder);
                EXPECT_EQ(got, expected) << "root " << root << ": " << path;
                seen.push_back({path, got});
                // Descending follows the policy's answer, not the one under test, so a wrong
                // answer is reported without changing which entries come next. Levels count from
                // the root: "/w/a/keep" is at level 2 in a walk from "/w" and at level 1 from
                // "/w/a".
                if (node.folder && !expected) visit(path, node.children, level + 1);
            }
        };
    visit(root, children, 1);
}

TEST(WalkExclusions, AnswersAsThePolicyDoesForEveryEntryOfAWalk) {
    test::TempDir home;
    test::ScopedEnv homeEnv("HOME", home.path());
    test::ScopedEnv supportEnv("TARNWICK_SUPPORT_DIR", std::nullopt);
    Settings settings;
    // The rules for café and the Kelvin sign are spelled with other code points than the tree's
    // names, so they match only if both sides are normalised.
    settings.rules = {SettingsRule::skip("**/*.app/**"),    SettingsRule::skip("*.tmp"),
                      SettingsRule::skip("/w/**/build/**"), SettingsRule::skip("/w/a/keep"),
                      SettingsRule::skip("/w/caf\xc3\xa9"), SettingsRule::skip("/w/\xe2\x84\xaa"),
                      SettingsRule::skip("/other"),         SettingsRule::skip("/w/deep/x/y/ok"),         SettingsRule::skip("/\xc3\xa9t\xc3\xa9s/**/sun")};
    PathPolicy policy({"/"}, 16384, RuleSet(settings));
    // The probe is given its listing and its volumes, so no real disk decides the result. Only
    // "/w/vol" lists a Backups.backupdb at its top, and no rule names that folder, so its
    // exclusion comes from here.
    policy.backupVolumes = std::make_shared<BackupVolumeProbe>(
        [](const std::string& root) {
            return root == "/w/vol" ? std::vector<std::string>{"Backups.backupdb"} : std::vector<std::string>{"x"};
        },
        [] { return std::vector<std::string>{"/", "/w/vol"}; });

    const std::vector<Node> inW = wTree();
    const std::vector<Node> fromTop = {Node{"w", inW}, Node{"other", {file("o")}}, Node{"usr", {Node{"lib", {}}}},
                                       Node{"\xc3\xa9t\xc3\xa9s", {Node{"a", {file("sun"), file("moon")}}}},
                                       Node{"\xc3\xa9t\xc3\xa9", {file("sun")}}};
    struct Case {
        std::string root;
        std::vector<Node> children;
    };
    // The same entries are reached from several roots, with and without a trailing slash, because
    // level and starting folder differ while the answer must not.
    const std::vector<Case> cases = {
        {"/w", inW},
        {"/w/", inW},
        {"/", fromTop},
        {"/w/a", inW[0].children},
        {"/w/\xc3\xa9t\xc3\xa9", inW.back().children},
        {"/\xc3\xa9t\xc3\xa9s", fromTop[3].children},
    };
    std::map<std::string, bool> answers;
    for (const Case& c : cases) {
        std::vector<Visit> seen;
        walkAndCompare(policy, c.root, c.children, seen);
        // An empty walk would compare nothing and still pass.
        ASSERT_FALSE(seen.empty()) << c.root;
        // A path met again overwrites its earlier answer; nothing is lost, as each visit was
        // already compared with the policy.
        for (const Visit& v : seen) answers[v.path] = v.excluded;
    }

    // The comparison above covered each kind of exclusion and its near misses.
    const std::map<std::string, bool> expected = {
        {"/w/a/keep", true},
        {"/w/a/keeper", false},
        {"/w/a/b.tmp", true},
        {"/w/a/c.txt", false},
        {"/w/a/Foo.app", true},
        {"/w/a/Foo.apps", false},
        {"/w/a/Foo.apps/y", false},
        {"/w/a/d/build", true},
        {"/w/a/d/builds", false},
        {"/w/deep/x/y/build", true},
        {"/w/deep/x/y/z.tmp", true},
        {"/w/deep/x/y/ok", true},
        {"/w/deep/x/y/okay", false},
        {"/w/cafe\xcc\x81", true},
        {"/w/caf", false},
        {"/w/K", true},
        {"/w/vol", true},
        {"/w/Backups.backupdb", true},
        {"/w/\xff\xfe/inner.app", true},
        {"/w/\xff\xfe/plain", false},
        {"/other", true},
        {"/usr", true},
        {"/\xc3\xa9t\xc3\xa9s/a/sun", true},
        {"/\xc3\xa9t\xc3\xa9s/a/moon", false},
        {"/\xc3\xa9t\xc3\xa9/sun", false},
    };
    // The presence check is fatal because at() would throw for a path no walk reached, for example
    // one below a folder that became excluded.
    for (const auto& [path, excluded] : expected) {
        ASSERT_TRUE(answers.count(path)) << path << " was never asked";
        EXPECT_EQ(answers.at(path), excluded) << path;
    }
}

}  // namespace
}  // namespace tarnwick
