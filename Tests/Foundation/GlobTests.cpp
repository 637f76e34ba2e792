/*
 * Tests a glob matcher that compiles a pattern into segments and a path into parts, both split at
 * slashes and held as Unicode scalars. A pattern without a slash is tried against single names;
 * one with a slash is matched from the root, where a double star spans whole parts. Each table
 * case is asked through the full match, which also accepts a matching parent, the entry-only
 * match, and a part-by-part walk that must agree with the latter. A naive reference matcher then
 * checks random patterns, and large inputs check that matching stays bounded.
 */
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

#include "Foundation/Glob.hpp"
#include "Support/TestVolumes.hpp"

namespace tarnwick {
namespace {

using test::ScopedEnv;

std::string repeat(const std::string& piece, std::size_t count) {
    std::string out;
    out.reserve(piece.size() * count);
    for (std::size_t i = 0; i < count; ++i) out += piece;
    return out;
}

// matchesEntry the way a walk asks it: part by part from the root, the last
// part on its own.
bool stepwise(const Glob& glob, const Glob::Path& path) {
    // The code below hands over the last part through back(), which needs at least one part.
    if (path.parts.empty()) return glob.matchesEntry(path);
    Glob::Position at = glob.start();
    // The position carries what the parent folders have matched so far, so a walk can advance once
    // per folder and reuse it for each entry inside.
    for (std::size_t i = 0; i + 1 < path.parts.size(); ++i) at = glob.advance(at, path.parts[i]);
    return glob.matchesEntryAfter(at, path.parts.back());
}

TEST(Glob, MatchingTable) {
    // matches is also true when a parent of the path matches; matchesEntry asks about the path
    // itself. "*.log" on "/a/x.log/d" is therefore true for the first and false for the second.
    struct Case {
        std::string pattern;
        std::string path;
        bool matches;
        bool matchesEntry;
    };
    // Slashes at either end produce empty parts, so "/a/b/" has an empty last part and its entry
    // is not "b". In a class, a "]" placed first is a member: "[]-a]" is the range from "]" to
    // "a", which includes "_", and "[]" has no closing bracket left, so it is literal text. A
    // backslash inside a class is an ordinary member, a reversed range such as "[z-a]" matches
    // nothing, and a lone backslash at the end of a pattern stands for itself.
    const std::vector<Case> cases = {
        // Basename mode: any part, or the last part only.
        {"*.log", "/a/b/c.log", true, true},
        {"*.log", "/a/x.log/d", true, false},
        {"*.log", "/a/b/c.LOG", false, false},
        {"*.JPG", "/a/photo.jpg", false, false},
        {"b", "/a/b/", true, false},
        {"*", "/", false, false},
        {"*", "/.hidden", true, true},
        {"", "/a", false, false},
        {"", "", false, false},
        // Whole-path mode, with parents or without.
        {"/a/*/c", "/a/b/c", true, true},
        {"/a/*/c", "/a/b/c/d", true, false},
        {"/a/*/c", "/a/c", false, false},
        {"/a/*/c", "/a/b/x/c", false, false},
        {"/a/b/", "/a/b/c", false, false},
        {"/a/b", "/a//b", false, false},
        {"/a/b", "/a/b", true, true},
        {"/a/b", "/a/bc", false, false},
        {"/a", "/", false, false},
        {"/", "/", true, true},
        {"/", "/a", false, false},
        {"a/b", "/a/b", false, false},
        // The double star: zero or more whole parts, fewest first.
        {"/a/**/c", "/a/c", true, true},
        {"/a/**/c", "/a/b/x/c", true, true},
        {"/a/**", "/a", true, true},
        {"/a/**", "/a/b/c", true, true},
        {"/a/**", "/ab", false, false},
        {"**/node_modules", "/node_modules", true, true},
        {"**/node_modules", "/x/node_modules/y/z", true, false},
        {"**/node_modules", "/x/node_modules2", false, false},
        {"/a/**/b", "/a/b/x/b", true, true},  // the first "b" is too early for a whole-path match
        {"/a/**/b", "/a/b/x/c", true, false},
        {"/a/**/**/c", "/a/c", true, true},
        {"**/a/**/b", "/x/a/y/z/b", true, true},
        {"**/a/**/b", "/x/b/y/a", false, false},
        {"/a/**/b/**/c", "/a/b/b/c/c", true, true},
        {"/a/**/x*/c", "/a/q/xy/xz/c", true, true},
        {"/a/**/x*/c", "/a/q/xy/c/d", true, false},
        {"**/*.app/**", "/Applications/Foo.app", true, true},
        {"**/*.app/**", "/Applications/Foo.app/Contents/MacOS/Foo", true, true},
        {"**/*.app/**", "/Applications/Foo.apps", false, false},
        // Backtracking within one part.
        {"a*b*c", "/aXbYbZc", true, true},
        {"*ab", "/aab", true, true},
        {"a*a", "/aaa", true, true},
        {"a*a", "/a", false, false},
        {"*x*y", "/xxxy", true, true},
        {"*x*y", "/xyxz", false, false},
        {"a**b", "/aXYb", true, true},
        {"*?", "/", false, false},
        {"?", "/ab", false, false},
        {"??", "/ab", true, true},
        // Classes.
        {"[a-c]x", "/bx", true, true},
        {"[!a-c]x", "/bx", false, false},
        {"[^a-c]x", "/dx", true, true},
        {"[]]x", "/]x", true, true},
        {"[!]]x", "/]x", false, false},
        {"[!]]x", "/ax", true, true},
        {"[]-a]", "/_", true, true},
        {"[a-]x", "/-x", true, true},
        {"[-a]x", "/-x", true, true},
        {"[a-]x", "/bx", false, false},
        {"[z-a]x", "/mx", false, false},
        {"[ab", "/[ab", true, true},
        {"[ab", "/a", false, false},
        {"[]", "/[]", true, true},
        {"[!]", "/[!]", true, true},
        {"[\\]x", "/\\x", true, true},
        {"[a-c][0-9]", "/b7", true, true},
        {"[a-c][0-9]", "/b", false, false},
        // Escapes.
        {"\\*", "/a/*", true, true},
        {"\\*", "/a/b", false, false},
        {"\\?x", "/?x", true, true},
        {"\\?x", "/ax", false, false},
        {"\\[a]", "/[a]", true, true},
        {"\\[a]", "/a", false, false},
        {"a\\\\", "/a\\", true, true},
        {"a\\", "/a\\", true, true},
        {"a\\", "/a", false, false},
        // Scalars, not bytes; no case folding, no normalisation.
        {"?.txt", "/\xc3\xa9.txt", true, true},
        {"??.txt", "/\xc3\xa9.txt", false, false},
        {"[\xc3\xa0-\xc3\xbf]", "/\xc3\xa9", true, true},
        {"caf\xc3\xa9", "/caf\xc3\xa9", true, true},
        {"caf\xc3\xa9", "/cafe\xcc\x81", false, false},
        {"?", "/\xf0\x9f\x98\x80", true, true},
        // Bytes that are not UTF-8 still match themselves, one byte each.
        {"a\xff", "/a\xff", true, true},
        {"a\xff", "/a\xfe", false, false},
        {"a?", "/a\xff", true, true},
        {"??", "/\xc3", false, false},
    };
    for (const Case& c : cases) {
        const Glob glob(c.pattern);
        const Glob::Path path(c.path);
        EXPECT_EQ(glob.matches(path), c.matches) << "matches: \"" << c.pattern << "\" on \"" << c.path << '"';
        // The overload taking text has to agree with the one taking a compiled path.
        EXPECT_EQ(glob.matches(std::string_view(c.path)), c.matches) << "\"" << c.pattern << "\" on \"" << c.path << '"';
        EXPECT_EQ(glob.matchesEntry(path), c.matchesEntry)
            << "matchesEntry: \"" << c.pattern << "\" on \"" << c.path << '"';
        EXPECT_EQ(stepwise(glob, path), c.matchesEntry) << "stepwise: \"" << c.pattern << "\" on \"" << c.path << '"';
    }
}

TEST(Glob, CompilationKeepsEmptyPiecesAndMarksDoubleStars) {
    const Glob glob("/a/**/*.c/");
    EXPECT_EQ(glob.pattern, "/a/**/*.c/");
    EXPECT_FALSE(glob.basenameOnly);
    // The outer slashes leave an empty first and last segment, so this pattern has five. globstar
    // runs parallel to segments and is set only where a whole segment is "**".
    EXPECT_EQ(glob.segments, (std::vector<Glob::Scalars>{{}, {U'a'}, {U'*', U'*'}, {U'*', U'.', U'c'}, {}}));
    EXPECT_EQ(glob.globstar, (std::vector<bool>{false, false, true, false, false}));

    const Glob name("x**");
    // Two stars inside a longer name are plain stars, and without a slash the pattern applies to
    // single names.
    EXPECT_TRUE(name.basenameOnly);
    EXPECT_EQ(name.globstar, (std::vector<bool>{false}));

    const Glob empty("");
    EXPECT_TRUE(empty.basenameOnly);
    // No segments at all, unlike "/", which has two empty ones; the table shows that "" matches
    // nothing while "/" matches the root.
    EXPECT_TRUE(empty.segments.empty());

    EXPECT_EQ(Glob::Path("/a//b/").parts, (std::vector<Glob::Scalars>{{}, {U'a'}, {}, {U'b'}, {}}));
    EXPECT_EQ(Glob::Path("/").parts, (std::vector<Glob::Scalars>{{}, {}}));
    EXPECT_EQ(Glob::Path("caf\xc3\xa9").parts, (std::vector<Glob::Scalars>{{U'c', U'a', U'f', U'\u00e9'}}));
}

TEST(Glob, LeadingTildeStandsForTheHomeFolder) {
    // HOME ends in a slash on purpose: the expansion must not double it, because an empty part in
    // the middle would stop "/home/pat/Library" from matching.
    ScopedEnv home("HOME", "/home/pat/");
    const Glob glob("~/Library/Caches/**");
    EXPECT_EQ(glob.pattern, "~/Library/Caches/**");
    EXPECT_TRUE(glob.matches("/home/pat/Library/Caches/x/y"));
    EXPECT_FALSE(glob.matches("/home/other/Library/Caches/x"));
    EXPECT_EQ(Glob::expandHome("~/a"), "/home/pat/a");
    // Only a leading "~/" is expanded. A bare "~" has no slash and stays a name pattern that
    // matches an entry called "~".
    EXPECT_EQ(Glob::expandHome("~"), "~");
    EXPECT_EQ(Glob::expandHome("~pat/a"), "~pat/a");
    EXPECT_EQ(Glob::expandHome("/a/~/b"), "/a/~/b");
    EXPECT_TRUE(Glob("~").basenameOnly);
    EXPECT_TRUE(Glob("~").matches("/x/~"));

    // Compiled while HOME still names the first folder, so it differs from the next glob although
    // both keep the same pattern text.
    const Glob before("~/a");
    ScopedEnv otherHome("HOME", "/home/sam");
    const Glob after("~/a");
    EXPECT_EQ(before.pattern, after.pattern);
    EXPECT_NE(before, after) << "the expansion is part of the compiled value";
    EXPECT_EQ(after, Glob("~/a"));
    EXPECT_EQ(std::hash<Glob>{}(after), std::hash<Glob>{}(Glob("~/a")));
    // Two equal globs collapse into one element, which needs equality and hash to agree on the
    // compiled value.
    std::unordered_set<Glob> set{after, Glob("~/a"), Glob("*.log")};
    EXPECT_EQ(set.size(), 2u);
}

TEST(Glob, ProblemsAndGlobCharacters) {
    const std::vector<std::string> unreachable = {"a/b", "x/**", "~x/y", "*/a", "./a", "***/a"};
    for (const std::string& pattern : unreachable)
        EXPECT_EQ(Glob::problem(pattern), "glob \"" + pattern +
                                              "\" has a \"/\" but does not start with \"/\", \"~/\" or \"**/\", so it "
                                              "can never match")
            << pattern;
    const std::vector<std::string> sound = {"**", "*.txt", "/a/b", "~/a", "**/a", "", "/", "~", "a\\b"};
    for (const std::string& pattern : sound) EXPECT_EQ(Glob::problem(pattern), std::nullopt) << pattern;

    struct Case {
        std::string text;
        bool glob;
    };
    // Only "*", "?" and "[" mark a text as a glob, and an unclosed "[" is enough. Backslashes, "]"
    // and braces do not count.
    const std::vector<Case> cases = {
        {"a[1]", true}, {"x?y", true},   {"*", true},      {"[", true},
        {"/Users/a/b.txt", false}, {"a\\b", false}, {"", false}, {"a]b{c}", false},
    };
    for (const Case& c : cases) EXPECT_EQ(Glob::isGlob(c.text), c.glob) << c.text;
}

// The rules taken literally: every star and every double star tries every
// split, fewest first. Slow, but plainly right on small inputs.
struct ReferenceMatcher {
    static bool part(const std::string& seg, std::size_t i, const std::string& text, std::size_t j) {
        if (i == seg.size()) return j == text.size();
        // The star is handled before the end-of-text check because it may match nothing: "a*" on
        // "a" reaches this point with no text left. For the same reason k runs up to and including
        // text.size().
        if (seg[i] == '*') {
            for (std::size_t k = j; k <= text.size(); ++k)
                if (part(seg, i + 1, text, k)) return true;
            return false;
        }
        if (j == text.size()) return false;
        if (seg[i] == '?' || seg[i] == text[j]) return part(seg, i + 1, text, j + 1);
        return false;
    }
    static bool segments(const std::vector<std::string>& segs, std::size_t s, const std::vector<std::string>& parts,
                         std::size_t p, bool parentToo) {
        // With parentToo, leftover parts are fine because a parent has matched, but p > 0 demands
        // that at least one part was used, so a double star taking no parts is not a match by
        // itself.
        if (s == segs.size()) return parentToo ? p > 0 : p == parts.size();
        if (segs[s] == "**") {
            for (std::size_t j = p; j <= parts.size(); ++j)
                if (segments(segs, s + 1, parts, j, parentToo)) return true;
            return false;
        }
        if (p == parts.size() || !part(segs[s], 0, parts[p], 0)) return false;
        return segments(segs, s + 1, parts, p + 1, parentToo);
    }
    static std::vector<std::string> split(const std::string& text) {
        // Starting with one empty string gives "/a" the parts "" and "a", the same layout that
        // Glob::Path uses.
        std::vector<std::string> out(1);
        for (char c : text) {
            if (c == '/') out.emplace_back();
            else out.back() += c;
        }
        return out;
    }
};

TEST(Glob, AgreesWithTryingEverySplitOnRandomPatterns) {
    // A xorshift generator with a fixed seed gives the same patterns on each run, so a failure can
    // be repeated. The seed must not be zero, since shifting and xoring zero yields zero forever.
    std::uint64_t state = 0x9E3779B97F4A7C15ULL;
    const auto next = [&](std::uint64_t bound) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state % bound;
    };
    // "**" becomes a double star segment and "" an empty one, so doubled and trailing slashes are
    // covered too.
    const std::vector<std::string> patternPieces = {"a", "b", "*", "?", "ab", "*a", "a*", "**", "*b*", ""};
    const std::vector<std::string> pathPieces = {"a", "b", "ab", "ba", "aab", "", "bb"};
    for (int round = 0; round < 20000; ++round) {
        std::string pattern = next(4) == 0 ? "**" : "";
        for (std::uint64_t i = 0, n = 1 + next(5); i < n; ++i) pattern += "/" + patternPieces[next(patternPieces.size())];
        std::string path;
        for (std::uint64_t i = 0, n = 1 + next(6); i < n; ++i) path += "/" + pathPieces[next(pathPieces.size())];
        const auto segs = ReferenceMatcher::split(pattern);
        const auto parts = ReferenceMatcher::split(path);
        const Glob glob(pattern);
        const Glob::Path compiled(path);
        // The reference tries every split, which is affordable because paths have at most seven
        // parts. ASSERT stops at the first disagreement instead of reporting thousands.
        ASSERT_EQ(glob.matches(compiled), ReferenceMatcher::segments(segs, 0, parts, 0, true)) << pattern << " on " << path;
        ASSERT_EQ(glob.matchesEntry(compiled), ReferenceMatcher::segments(segs, 0, parts, 0, false))
            << pattern << " on " << path;
        ASSERT_EQ(stepwise(glob, compiled), ReferenceMatcher::segments(segs, 0, parts, 0, false))
            << "stepwise: " << pattern << " on " << path;
    }
}

// Each of these would run for ages with plain recursive backtracking (every
// star or double star trying every split); bounded matching finishes them at
// once. They prove the bound by finishing, not by a clock.
TEST(Glob, HostilePatternsFinish) {
    // Thirty stars each followed by a letter, against a part that almost fits.
    const Glob stars(repeat("*a", 30) + "*b");
    // No "b" exists in the part, so naive backtracking would try every way of sharing 200 letters
    // among the stars before giving up.
    EXPECT_FALSE(stars.matches("/" + repeat("a", 200)));
    EXPECT_TRUE(stars.matches("/" + repeat("a", 200) + "b"));

    // Thousands of stars in a row, and a long part.
    const Glob manyStars(repeat("*", 5000) + "x");
    EXPECT_FALSE(manyStars.matchesEntry(Glob::Path("/" + repeat("y", 5000))));
    EXPECT_TRUE(manyStars.matchesEntry(Glob::Path("/" + repeat("y", 5000) + "x")));
    const Glob interleaved(repeat("a*", 1000) + "b");
    EXPECT_FALSE(interleaved.matches("/" + repeat("a", 1500)));

    // Forty double stars, each before a part that the path repeats eighty times.
    const Glob deep(repeat("/**/a", 40) + "/b");
    EXPECT_FALSE(deep.matches(repeat("/a", 80) + "/c"));
    // Forty of the eighty "a" parts satisfy the pattern's own, and the double stars absorb the
    // other forty.
    EXPECT_TRUE(deep.matches(repeat("/a", 80) + "/b"));
    // The parent ending in "/b" does match, but the entry "c" below it does not, so the entry-only
    // answer is false both here and in the stepwise walk.
    EXPECT_FALSE(deep.matchesEntry(Glob::Path(repeat("/a", 80) + "/b/c")));
    EXPECT_FALSE(stepwise(deep, Glob::Path(repeat("/a", 80) + "/b/c")));
    EXPECT_TRUE(stepwise(deep, Glob::Path(repeat("/a", 80) + "/b")));

    // Unclosed brackets are literal; looking for their "]" must not make
    // every element scan to the end of the segment.
    const Glob brackets("*" + repeat("[", 3000) + "x");
    EXPECT_FALSE(brackets.matches("/" + repeat("[", 3000) + "y"));
    // The star takes the "q" and the 3000 brackets then match one by one as literals.
    EXPECT_TRUE(brackets.matches("/q" + repeat("[", 3000) + "x"));

    // A very long path of many parts.
    const Glob name("**/needle");
    // A matcher that recursed once per part would go 100,000 levels deep here.
    EXPECT_FALSE(name.matches(repeat("/hay", 100000)));
    EXPECT_TRUE(name.matches(repeat("/hay", 100000) + "/needle"));
}

}  // namespace
}  // namespace tarnwick
