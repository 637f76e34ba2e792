/*
 * Table test for WasteMatcher::problems, which takes one waste pattern setting and a prefix and
 * returns its messages. Whole lists are compared, so the wording, the order and the absence of
 * further messages all count.
 */
#include <gtest/gtest.h>

#include "Support/TestVolumes.hpp"
#include "Waste/WasteMatcher.hpp"

namespace tarnwick {
namespace {

TEST(WasteMatcherProblems, EachPatternGetsItsProblemsInOrder) {
    // A fixed HOME lets the table spell the home folder out: "/home/ann" has to be refused as too
    // broad.
    test::ScopedEnv home("HOME", "/home/ann");
    struct Case {
        WastePatternSetting pattern;
        std::vector<std::string> problems;
    };
    const std::string p = "wastePatterns[1]";
    // An unknown kind is reported alone: the first entry also has an empty category and an age of
    // -1, yet expects one message. With a known kind the problems add up, as "a/b" shows with
    // three.
    const std::vector<Case> cases{
        {{"/x", "folder", "", -1}, {p + ".kind must be \"path\", \"glob\" or \"name\""}},
        {{"node_modules", "name"}, {}},
        {{"a/b", "name", "", -2},
         {p + ".minAgeDays must be 0 or more", p + ".category must not be empty",
          p + ".pattern of kind \"name\" must be one folder name"}},
        {{"..", "name"}, {p + ".pattern of kind \"name\" must be one folder name"}},
        {{"", "name"}, {p + ".pattern of kind \"name\" must be one folder name"}},
        {{"~/Library/Caches/Thing", "path", "Caches", 0}, {}},
        {{"Library/Caches", "path"}, {p + ".pattern must start with \"/\" or \"~/\""}},
        {{"~/", "glob"}, {}},
        {{"~/*", "glob"}, {p + ".pattern is too broad: it would list a whole volume or home folder"}},
        {{"/home/ann", "path"}, {p + ".pattern is too broad: it would list a whole volume or home folder"}},
        {{"/*", "path"}, {p + ".pattern is too broad: it would list a whole volume or home folder"}},
        {{"/", "glob"}, {p + ".pattern is too broad: it would list a whole volume or home folder"}},
        {{"~/Library/Caches/*", "path"}, {}},
        {{"~/Library/Cach?s/*", "path"},
         {p + ".pattern of kind \"path\" has wildcard characters; use kind \"glob\""}},
        {{"*/x", "path"},
         {p + ".pattern must start with \"/\" or \"~/\"",
          p + ".pattern of kind \"path\" has wildcard characters; use kind \"glob\""}},
        {{"~/Library/Caches/*/tmp", "glob"}, {}},
    };
    for (const auto& c : cases) {
        // Names the failing entry, since all share one prefix.
        SCOPED_TRACE(c.pattern.pattern + " " + c.pattern.kind);
        EXPECT_EQ(WasteMatcher::problems(c.pattern, p), c.problems);
    }
}

}  // namespace
}  // namespace tarnwick
