/*
 * Checks that two stamps of a path are equal while nothing happens there and differ after each
 * change in a table, and that a link is stamped as itself. All cases share one path, so each round
 * clears it, prepares it, stamps it twice, makes the change and stamps again. The checks after the
 * loop rely on the link that the last case leaves behind.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "Platform/PathStamp.hpp"
#include "Support/TestVolumes.hpp"

namespace tarnwick {
namespace {

// A look at a path tells each change of what is there from no change at all,
// without following the link at its end.
TEST(PathStamp, EachChangeAtThePathGivesAnotherStampAndNoChangeTheSame) {
    test::TempDir dir;
    const std::string place = dir / "place";
    const std::string other = dir / "other";
    ASSERT_EQ(::mkdir(other.c_str(), 0700), 0);
    struct Case {
        const char* what;
        std::function<void()> before;
        std::function<void()> change;
    };
    // An ASSERT in these lambdas returns from the lambda alone: the test is marked failed, but the
    // loop goes on.
    const auto folder = [&] { ASSERT_EQ(::mkdir(place.c_str(), 0700), 0); };
    const auto link = [&] { ASSERT_EQ(::symlink(other.c_str(), place.c_str()), 0); };
    const auto removeFolder = [&] { ASSERT_EQ(::rmdir(place.c_str()), 0); };
    const auto removeLink = [&] { ASSERT_EQ(::unlink(place.c_str()), 0); };
    const std::vector<Case> cases = {
        {"a folder made", [] {}, folder},
        {"a folder removed", folder, removeFolder},
        {"a link made", [] {}, link},
        {"a link removed", link, removeLink},
        {"a folder opened to others", folder, [&] { ASSERT_EQ(::chmod(place.c_str(), 0755), 0); }},
        {"a folder moved away and linked back",
         folder,
         [&] {
             // The path still leads to the same folder afterwards, so a stamp that followed the
             // link could miss this change.
             ASSERT_EQ(::rename(place.c_str(), (dir / "moved").c_str()), 0);
             ASSERT_EQ(::symlink((dir / "moved").c_str(), place.c_str()), 0);
         }},
        {"a link swapped for another to the same place",
         link,
         [&] {
             // Both links exist at once before the rename, so they are different inodes with the
             // same target text.
             ASSERT_EQ(::symlink(other.c_str(), (dir / "swap").c_str()), 0);
             ASSERT_EQ(::rename((dir / "swap").c_str(), place.c_str()), 0);
         }},
    };
    for (const Case& c : cases) {
        // The removals below clear a link or a folder left by the case before; their results are
        // ignored because at most one of each pair can succeed.
        SCOPED_TRACE(c.what);
        ::unlink(place.c_str());
        ::rmdir(place.c_str());
        ::rmdir((dir / "moved").c_str());
        ::unlink((dir / "moved").c_str());
        c.before();
        const sys::PathStamp first = sys::PathStamp::of(place);
        EXPECT_EQ(sys::PathStamp::of(place), first);
        c.change();
        EXPECT_NE(sys::PathStamp::of(place), first);
    }
    // An absent path still gives a stamp, one that carries the errno, which lets the "made" and
    // "removed" cases compare absence with presence.
    EXPECT_EQ(sys::PathStamp::of(dir / "missing").error, ENOENT);
    const sys::PathStamp linked = sys::PathStamp::of(place);
    EXPECT_EQ(linked.error, 0);
    EXPECT_EQ(linked.mode & S_IFMT, static_cast<std::uint32_t>(S_IFLNK));
    EXPECT_NE(linked.mountID, 0u);
}

}  // namespace
}  // namespace tarnwick
