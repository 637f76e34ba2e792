/*
 * Checks the remembered path resolution of ResolvedPaths against a fresh one, and realPath against
 * resolvedPath where parts are missing. The first test changes a folder tree step by step and asks
 * for the same path after each step, using a counter to see whether the path was resolved anew.
 * Its steps build on one another, so their order is part of the test.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "Platform/FileStatus.hpp"
#include "Platform/ResolvedPaths.hpp"
#include "Support/TestVolumes.hpp"

namespace tarnwick {
namespace {

// What resolvedPath answers, and whether it was asked for it.
struct Answer {
    std::string real;
    bool resolved = false;
};

Answer ask(const std::string& path) {
    const auto before = sys::testing::resolvedPaths();
    Answer answer;
    EXPECT_EQ(sys::ResolvedPaths::resolved(path, &answer.real), 0) << path;
    // Compared before the direct call below, so that only the call through ResolvedPaths can have
    // moved the counter.
    answer.resolved = sys::testing::resolvedPaths() != before;
    std::string fresh;
    EXPECT_EQ(sys::resolvedPath(path, &fresh), 0) << path;
    // Catches a remembered answer that has gone stale, even where the counter did as expected.
    EXPECT_EQ(answer.real, fresh) << path;
    return answer;
}

// A path is resolved once, and again only after something on its way changed.
TEST(ResolvedPaths, APathIsResolvedAgainOnlyWhenItsWayChanged) {
    test::TempDir dir;
    const std::string way = dir / "way";
    const std::string entry = way + "/entry";
    ASSERT_EQ(::mkdir(way.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((dir / "elsewhere").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((dir / "other").c_str(), 0700), 0);
    struct Case {
        const char* what;
        // A failed ASSERT inside a change leaves that function only; the loop still goes on to
        // ask.
        std::function<void()> change;
        bool resolvedAgain;
    };
    // The entry is missing at first, then a folder, then a link to elsewhere/entry. When way
    // itself becomes a link to other, that link moves off with the old folder, and the path ends
    // at other/entry, which does not exist.
    const std::vector<Case> cases = {
        {"nothing changed", [] {}, false},
        {"the entry made", [&] { ASSERT_EQ(::mkdir(entry.c_str(), 0700), 0); }, true},
        {"nothing changed since", [] {}, false},
        {"the entry moved away and linked back",
         [&] {
             ASSERT_EQ(::rename(entry.c_str(), (dir / "elsewhere/entry").c_str()), 0);
             ASSERT_EQ(::symlink((dir / "elsewhere/entry").c_str(), entry.c_str()), 0);
         },
         true},
        {"a folder on the way linked elsewhere",
         [&] {
             ASSERT_EQ(::rename(way.c_str(), (dir / "way-moved").c_str()), 0);
             ASSERT_EQ(::symlink((dir / "other").c_str(), way.c_str()), 0);
         },
         true},
        {"nothing changed at last", [] {}, false},
    };
    // Nothing is remembered yet, so the first question has to resolve the path.
    EXPECT_TRUE(ask(entry).resolved);
    for (const Case& c : cases) {
        c.change();
        EXPECT_EQ(ask(entry).resolved, c.resolvedAgain) << c.what;
    }
    EXPECT_EQ(ask(entry).real, dir / "other/entry");
}

// A real path needs every part to exist; a resolved path keeps a part that
// does not yet as written.
TEST(ResolvedPaths, ARealPathNeedsEveryPartWhereAResolvedPathKeepsTheMissingOnes) {
    test::TempDir dir;
    ASSERT_EQ(::mkdir((dir / "real").c_str(), 0700), 0);
    ASSERT_EQ(::symlink((dir / "real").c_str(), (dir / "link").c_str()), 0);
    std::string base;
    // The temporary folder may itself lie behind a link, so the expected paths start from its real
    // path.
    ASSERT_EQ(sys::realPath(dir.path(), &base), 0);
    struct Case {
        std::string path;
        int result;
        std::string real;
        std::string resolved;
    };
    // In the second path, the step up from link leaves the folder real and lands in the test
    // folder again. In the third, link is still followed and only the missing name is kept as
    // written.
    const std::vector<Case> cases = {
        {dir / "link", 0, base + "/real", base + "/real"},
        {dir / "link/../link/.", 0, base + "/real", base + "/real"},
        {dir / "link/missing", -1, "", base + "/real/missing"},
    };
    for (const Case& c : cases) {
        std::string real;
        // Cleared so that the ENOENT below can only come from this round.
        errno = 0;
        EXPECT_EQ(sys::realPath(c.path, &real), c.result) << c.path;
        if (c.result == 0) {
            EXPECT_EQ(real, c.real) << c.path;
        } else {
            EXPECT_EQ(errno, ENOENT) << c.path;
        }
        std::string resolved;
        EXPECT_EQ(sys::resolvedPath(c.path, &resolved), 0) << c.path;
        EXPECT_EQ(resolved, c.resolved) << c.path;
    }
}

}  // namespace
}  // namespace tarnwick
