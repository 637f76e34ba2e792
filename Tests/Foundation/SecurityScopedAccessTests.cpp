/*
 * Checks that access to a bookmarked folder is started and stopped in matched pairs, and that bad
 * bookmarks fail with the right error code. The tests that count calls give the scope two hooks
 * that only record the paths they receive. A test then makes a real folder, bookmarks it, resolves
 * the bookmark and compares the recorded paths with the folder.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "Foundation/SystemSecurityScope.hpp"
#include "Platform/PosixError.hpp"
#include "Support/TestVolumes.hpp"

namespace tarnwick {
namespace {

// The hooks capture this object's address, so it must stay in place and outlive the scope that
// calls them. The tests declare it before the scope, which makes it the last of the two to be
// destroyed.
struct Books {
    std::vector<std::string> starts;
    std::vector<std::string> stops;

    SystemSecurityScope::Hooks hooks() {
        return {[this](const std::string& p) { starts.push_back(p); },
                [this](const std::string& p) { stops.push_back(p); }};
    }
};

// Makes one level only, so the parent must exist. A failure is reported but does not end the test,
// and the path is returned either way.
std::string makeFolder(const std::string& path) {
    EXPECT_EQ(::mkdir(path.c_str(), 0755), 0) << path;
    return path;
}

TEST(SecurityScopedAccess, ResolvingTwiceStartsOnceAndOneStopEndsIt) {
    test::TempDir dir;
    std::string folder = makeFolder(dir / "granted");
    Books books;
    SystemSecurityScope scope(books.hooks());

    auto bookmark = scope.makeBookmark(folder);
    EXPECT_EQ(scope.resolveAndStart(bookmark), (ResolvedBookmark{folder, false}));
    // The second resolution gives the same answer but must not reach the start hook again, so one
    // entry is expected below.
    EXPECT_EQ(scope.resolveAndStart(bookmark), (ResolvedBookmark{folder, false}));
    EXPECT_EQ(books.starts, std::vector<std::string>{folder});

    scope.stopAccess(folder);
    // The first stop already ended the access, so this one finds nothing to end and the hook is
    // not called.
    scope.stopAccess(folder);
    EXPECT_EQ(books.stops, std::vector<std::string>{folder});

    // Once stopped, the next resolution starts again.
    scope.resolveAndStart(bookmark);
    EXPECT_EQ(books.starts.size(), 2u);
}

TEST(SecurityScopedAccess, StopOfAPathNeverStartedDoesNothing) {
    Books books;
    SystemSecurityScope scope(books.hooks());
    scope.stopAccess("/nowhere/at/all");
    EXPECT_TRUE(books.stops.empty());
}

TEST(SecurityScopedAccess, StopFindsTheKeyThroughDotsAndTrailingSeparator) {
    test::TempDir dir;
    std::string folder = makeFolder(dir / "granted");
    makeFolder(dir / "other");
    // Each spelling gets a new recorder and scope, so a stop that misses under one spelling cannot
    // be hidden by an earlier success.
    for (const std::string& spelling :
         {folder + "/", dir / "./granted", dir / "other/../granted", dir / "granted/."}) {
        Books books;
        SystemSecurityScope scope(books.hooks());
        scope.resolveAndStart(scope.makeBookmark(folder));
        scope.stopAccess(spelling);
        // The location recorded at the start is stopped, not the argument.
        EXPECT_EQ(books.stops, std::vector<std::string>{folder}) << spelling;
    }
}

TEST(SecurityScopedAccess, BookmarkRecordsTheStandardisedPath) {
    test::TempDir dir;
    std::string folder = makeFolder(dir / "granted");
    SystemSecurityScope scope;
    auto bookmark = scope.makeBookmark(dir / "granted/./../granted/");
    EXPECT_EQ(scope.resolveAndStart(bookmark).path, folder);
}

// The second field of the result is the stale flag. A different folder under the recorded path
// still resolves and still starts access, but with the flag set.
TEST(SecurityScopedAccess, FolderReplacedByAnotherResolvesStaleAndStartsAccess) {
    test::TempDir dir;
    std::string folder = makeFolder(dir / "granted");
    Books books;
    SystemSecurityScope scope(books.hooks());
    auto bookmark = scope.makeBookmark(folder);

    // Made while the old one exists, so the replacement has another inode.
    makeFolder(dir / "replacement");
    // POSIX rename puts a directory over an existing one only if the existing one is empty, so
    // nothing may be created in the granted folder before this.
    ASSERT_EQ(std::rename((dir / "replacement").c_str(), folder.c_str()), 0);

    EXPECT_EQ(scope.resolveAndStart(bookmark), (ResolvedBookmark{folder, true}));
    EXPECT_EQ(books.starts, std::vector<std::string>{folder});
}

TEST(SecurityScopedAccess, MissingFolderFailsWithoutStartingAnything) {
    test::TempDir dir;
    std::string folder = makeFolder(dir / "granted");
    Books books;
    SystemSecurityScope scope(books.hooks());
    auto bookmark = scope.makeBookmark(folder);
    ASSERT_EQ(::rmdir(folder.c_str()), 0);

    try {
        scope.resolveAndStart(bookmark);
        FAIL() << "a bookmark of a deleted folder resolved";
    } catch (const PosixError& error) {
        EXPECT_EQ(error.code(), ENOENT);
    }
    EXPECT_TRUE(books.starts.empty());
    // The failed resolution must leave no record behind, otherwise this stop would reach the hook
    // without a matching start.
    scope.stopAccess(folder);
    EXPECT_TRUE(books.stops.empty());
}

TEST(SecurityScopedAccess, DamagedBookmarkAndMissingFolderFail) {
    test::TempDir dir;
    SystemSecurityScope scope;
    auto bookmark = scope.makeBookmark(makeFolder(dir / "granted"));

    // Four kinds of damage: no bytes at all, the last byte cut off, and one byte changed at offset
    // 4 or at offset 0. All must give EINVAL, while a well-formed bookmark of a deleted folder
    // gives ENOENT.
    std::vector<std::vector<std::uint8_t>> damaged = {
        {},
        std::vector<std::uint8_t>(bookmark.begin(), bookmark.end() - 1),
        [&] { auto b = bookmark; b[4] = 2; return b; }(),   // unknown version
        [&] { auto b = bookmark; b[0] = 'X'; return b; }(),  // not a bookmark
    };
    for (const auto& bytes : damaged) {
        try {
            scope.resolveAndStart(bytes);
            // Unlike FAIL, this does not return from the test, so the remaining damaged forms are
            // still tried.
            ADD_FAILURE() << "a damaged bookmark resolved";
        } catch (const PosixError& error) {
            EXPECT_EQ(error.code(), EINVAL);
        }
    }
    try {
        scope.makeBookmark(dir / "missing");
        FAIL() << "a missing folder was bookmarked";
    } catch (const PosixError& error) {
        EXPECT_EQ(error.code(), ENOENT);
        EXPECT_EQ(error.op(), "bookmark " + (dir / "missing"));
    }
}

}  // namespace
}  // namespace tarnwick
