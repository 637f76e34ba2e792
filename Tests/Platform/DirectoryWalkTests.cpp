/*
 * Walks the same folders twice, once with glibc fts and once with the walk under test, turns each
 * reported entry into a line of text and requires both lists to be equal, order included. ftsLines
 * gives the expected list, walkLines the actual one, and a table of cases feeds both. Equal lists
 * could still share a gap, so the tests also look for particular lines in the walk's own output.
 * The lines hold inodes, sizes and modification times, so a tree must be finished before the first
 * of the two runs and left alone until the second ends.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <fts.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Platform/DirectoryWalk.hpp"
#include "Support/DeepFolders.hpp"
#include "Support/OtherUser.hpp"
#include "Support/TestVolumes.hpp"

namespace tarnwick {
namespace {

using Kind = sys::DirectoryWalk::Kind;
using Order = sys::DirectoryWalk::Order;
using SkipIf = std::function<bool(const std::string&)>;

// What a walk is asked for beyond its order; fts takes the same as its
// options, and always refuses paths too long for a call by path.
struct Asked {
    bool followRoot = false;   // FTS_COMFOLLOW
    bool everyVolume = false;  // without FTS_XDEV
    // ftsLines does not read this field. On a tree with paths beyond PATH_MAX the two lists can
    // agree only when it is set.
    bool refuseLong = false;
};

// These words and those of ftsText form one vocabulary: a kind must get the same word in both or
// every comparison that meets it fails. The switch has no default, so a compiler can warn about a
// new kind; the "?" it would yield matches no word of ftsText.
const char* kindText(Kind kind) {
    switch (kind) {
        case Kind::folder: return "folder";
        case Kind::folderDone: return "folderDone";
        case Kind::unreadableFolder: return "unreadableFolder";
        case Kind::file: return "file";
        case Kind::symlink: return "symlink";
        case Kind::other: return "other";
        case Kind::cycle: return "cycle";
        case Kind::noStatus: return "noStatus";
    }
    return "?";
}

const char* ftsText(int info) {
    switch (info) {
        case FTS_D: return "folder";
        case FTS_DP: return "folderDone";
        case FTS_DNR: return "unreadableFolder";
        case FTS_F: return "file";
        // fts tells a link with a missing target apart when it was asked to follow it, as with a
        // followed root that leads nowhere. The walk has one kind for both, so they share a word
        // here.
        case FTS_SL:
        case FTS_SLNONE: return "symlink";
        case FTS_DEFAULT: return "other";
        case FTS_DC: return "cycle";
        case FTS_NS: return "noStatus";
        // kindText cannot return this word, so an fts result without a counterpart in the walk,
        // such as FTS_ERR, makes the lists differ instead of passing unnoticed.
        default: return "fts-only";
    }
}

// One line per entry: what a caller of the walk can see of it.
std::string line(const char* kind, const std::string& path, const std::string& name, long level, const struct stat* st,
                 int error, const struct stat* parent = nullptr) {
    // Kind and path come first, each followed by a space, because the tests search for "kind path
    // " at the start of a line.
    std::string out = std::string(kind) + " " + path + " name=" + name + " level=" + std::to_string(level);
    // Device and inode are enough to show that the walk hands out the status of the right parent.
    // The root has none, so its line lacks this part.
    if (parent) out += " parent=" + std::to_string(parent->st_dev) + ":" + std::to_string(parent->st_ino);
    if (st) {
        // The access time is left out on purpose: reading a folder in the first run can move it,
        // and the second run would then differ.
        out += " ino=" + std::to_string(st->st_ino) + " mode=" + std::to_string(st->st_mode) +
               " size=" + std::to_string(st->st_size) + " blocks=" + std::to_string(st->st_blocks) +
               " mtime=" + std::to_string(st->st_mtim.tv_sec) + "." + std::to_string(st->st_mtim.tv_nsec);
    }
    if (error != 0) out += " error=" + std::to_string(error);
    return out;
}

// strcmp compares bytes as unsigned values and ignores the locale: "B" (0x42) comes before "a"
// (0x61), and "z" (0x7a) before a name starting with 0xc3.
int ftsByName(const FTSENT** a, const FTSENT** b) { return std::strcmp((*a)->fts_name, (*b)->fts_name); }

// What glibc fts reports with the options the walk stands in for.
std::vector<std::string> ftsLines(const std::string& root, Order order, const SkipIf& skipIf, Asked asked = {}) {
    // fts_open takes pointers to writable, null-terminated text, and a null pointer ends its list
    // of roots.
    std::vector<char> text(root.begin(), root.end());
    text.push_back('\0');
    char* paths[] = {text.data(), nullptr};
    // FTS_PHYSICAL reports links as links, and FTS_COMFOLLOW lifts that for the root alone. With
    // FTS_NOCHDIR fts stays in the current folder and opens everything by its full path, which is
    // why over-long paths fail for it.
    const int options = FTS_NOCHDIR | FTS_PHYSICAL | (asked.everyVolume ? 0 : FTS_XDEV) | (asked.followRoot ? FTS_COMFOLLOW : 0);
    // Without a comparison function fts keeps the order in which each folder lists its entries.
    FTS* fts = ::fts_open(paths, options, order == Order::byName ? ftsByName : nullptr);
    std::vector<std::string> out;
    // An empty list stands for a failed open; expectWhatFtsReports rejects it. A missing root is
    // different: it still yields one noStatus line.
    if (!fts) return out;
    while (FTSENT* e = ::fts_read(fts)) {
        const std::string path(e->fts_path, e->fts_pathlen);
        // For these two results fts leaves the status undefined, so it must not be read.
        const bool hasStatus = e->fts_info != FTS_NS && e->fts_info != FTS_ERR;
        // fts_errno has a meaning only for results that report a failure. For the others a zero
        // goes in, which also demands that the walk's error() be zero there.
        const int error = e->fts_info == FTS_NS || e->fts_info == FTS_DNR ? e->fts_errno : 0;
        // The root's parent in fts is a placeholder at level -1 without a status, so it is read
        // only from level 1 on.
        const struct stat* parent = e->fts_level > 0 ? e->fts_parent->fts_statp : nullptr;
        out.push_back(
            line(ftsText(e->fts_info), path, e->fts_name, e->fts_level, hasStatus ? e->fts_statp : nullptr, error, parent));
        // The skip has to be set before the next fts_read, while this entry is still the current
        // one. Asking on FTS_D alone puts the question once per folder, before its contents are
        // read.
        if (e->fts_info == FTS_D && skipIf && skipIf(path)) ::fts_set(fts, e, FTS_SKIP);
    }
    ::fts_close(fts);
    return out;
}

std::vector<std::string> walkLines(const std::string& root, Order order, const SkipIf& skipIf, Asked asked = {}) {
    // The three options are applied before the first call of next(), so they already hold for the
    // root.
    sys::DirectoryWalk walk(root, order);
    if (asked.followRoot) walk.followLinkedRoot();
    if (asked.everyVolume) walk.enterEveryVolume();
    if (asked.refuseLong) walk.refuseLongPaths();
    std::vector<std::string> out;
    while (walk.next()) {
        const bool hasStatus = walk.kind() != Kind::noStatus;
        const struct stat* parent = walk.level() > 0 ? &walk.parentStatus() : nullptr;
        // The error is passed on unfiltered, unlike in ftsLines: a leftover error on an ordinary
        // file or folder would show up as a difference.
        out.push_back(line(kindText(walk.kind()), walk.path(), walk.name(), walk.level(), hasStatus ? &walk.status() : nullptr,
                           walk.error(), parent));
        if (walk.kind() == Kind::folder && skipIf && skipIf(walk.path())) walk.skip();
    }
    return out;
}

// A walk asked for the same as fts reports the same lines, and fts reports
// something: the comparison saw a walk.
struct FtsCase {
    const char* what;
    std::string root;
    Order order;
    SkipIf skipIf;
    Asked asked = {};
};

// An empty expected list ends the whole table, while a mismatch lets the remaining cases run.
// Callers wrap the call in ASSERT_NO_FATAL_FAILURE because a fatal failure in here returns only
// from this function.
void expectWhatFtsReports(const std::vector<FtsCase>& cases) {
    for (const FtsCase& c : cases) {
        const auto expected = ftsLines(c.root, c.order, c.skipIf, c.asked);
        ASSERT_FALSE(expected.empty()) << c.what;
        EXPECT_EQ(walkLines(c.root, c.order, c.skipIf, c.asked), expected) << c.what;
    }
}

void folder(const std::string& path) { ASSERT_EQ(::mkdir(path.c_str(), 0755), 0) << path; }

// A tree with every kind of entry and names whose byte order differs from
// their order in any folder listing or in any locale.
void fillTree(const std::string& top) {
    // mkdir makes one level at a time, so each parent stands before its children, as "deep" before
    // "deep/x". The last byte of "z\xff" is not valid UTF-8: names have to be treated as plain
    // bytes.
    for (const char* name : {"b", "a", "B", "a.b", "a-b", "\xc3\xa4", "z\xff", "deep", "deep/x", "deep/x/y", "empty", "skipme",
                             "skipme/inside", "target"})
        folder(top + "/" + name);
    // The size follows from the length of the name, 6000 bytes for "f1" and 9000 for "a/f", so a
    // status attached to the wrong entry is likely to show.
    for (const char* name : {"f1", "F0", "a/f", "a/g", "b/h", "deep/x/y/file", "skipme/inside/hidden", "skipme/f", "target/t",
                             "\xc3\xa4/\xc3\xa4"})
        test::makeFile(top, name, std::string(std::strlen(name) * 3000, 'x'));
    ASSERT_EQ(::symlink("target", (top + "/link").c_str()), 0);
    ASSERT_EQ(::symlink("no such place", (top + "/dangling").c_str()), 0);
    ASSERT_EQ(::mkfifo((top + "/pipe").c_str(), 0644), 0);
    // A second name for the same inode in another folder: each name must get a line of its own.
    ASSERT_EQ(::link((top + "/f1").c_str(), (top + "/b/f1-again").c_str()), 0);
}

// A temporary folder with the tree of fillTree as "tree" in it.
class DirectoryWalkTree : public ::testing::Test {
protected:
    void SetUp() override {
        folder(top);
        fillTree(top);
    }
    // A link beside the tree that names it.
    std::string linkToTree() const {
        const std::string linked = dir / "tree-link";
        // EXPECT is used because gtest's ASSERT macros cannot return from a function that has a
        // result.
        EXPECT_EQ(::symlink("tree", linked.c_str()), 0);
        return linked;
    }

    test::TempDir dir;
    // Built from dir, so it must stay declared after it: members are initialised in the order of
    // their declaration.
    const std::string top = dir / "tree";
};

TEST_F(DirectoryWalkTree, ReportsWhatFtsReportsInTheSameOrder) {
    test::makeFile(dir.path(), "plain", "x");
    linkToTree();

    // An empty function means that nothing is skipped; both line makers test for it before
    // calling.
    const SkipIf none;
    const SkipIf skipSome = [&](const std::string& path) { return path == top + "/skipme" || path == top + "/deep/x"; };
    ASSERT_NO_FATAL_FAILURE(expectWhatFtsReports({
        {"by name", top, Order::byName, none},
        {"as listed", top, Order::asListed, none},
        {"skipped folders", top, Order::byName, skipSome},
        {"skipped folders as listed", top, Order::asListed, skipSome},
        {"root with a trailing slash", top + "/", Order::byName, none},
        {"a folder below the root", top + "/deep", Order::byName, none},
        {"the root skipped", top, Order::byName, [&](const std::string& path) { return path == top; }},
        {"a file as the root", dir / "plain", Order::byName, none},
        {"a link as the root, not followed", dir / "tree-link", Order::byName, none},
        {"a missing root", dir / "missing", Order::byName, none},
        {"an empty folder as the root", top + "/empty", Order::byName, none},
    }));

    // Spot checks that the comparison above saw what it should.
    const auto lines = walkLines(top, Order::byName, none);
    // Gives the index of the first line with this kind and path, or -1. The added space keeps
    // ".../a" from also matching ".../a-b".
    const auto at = [&](const std::string& prefix) {
        for (std::size_t i = 0; i < lines.size(); ++i)
            if (lines[i].rfind(prefix + " ", 0) == 0) return static_cast<long>(i);
        return -1L;
    };
    EXPECT_LT(at("folder " + top + "/B"), at("folder " + top + "/a"));
    EXPECT_LT(at("folder " + top + "/a-b"), at("folder " + top + "/a.b"));
    // If the bytes were compared as signed values, 0xc3 would be negative and this order would
    // turn round.
    EXPECT_LT(at("folder " + top + "/z\xff"), at("folder " + top + "/\xc3\xa4"));
    EXPECT_GE(at("symlink " + top + "/link"), 0);
    EXPECT_EQ(at("file " + top + "/link/t"), -1);
    EXPECT_GE(at("other " + top + "/pipe"), 0);
    // A folder's closing line comes after everything inside it, and the next sibling starts only
    // after that.
    EXPECT_LT(at("file " + top + "/deep/x/y/file"), at("folderDone " + top + "/deep/x/y"));
    EXPECT_LT(at("folderDone " + top + "/deep"), at("folder " + top + "/empty"));
    const auto skipped = walkLines(top, Order::byName, skipSome);
    for (const auto& entry : skipped) EXPECT_EQ(entry.find(top + "/skipme/"), std::string::npos) << entry;
}

bool hasLine(const std::vector<std::string>& lines, const std::string& prefix) {
    for (const auto& entry : lines)
        if (entry.rfind(prefix + " ", 0) == 0) return true;
    return false;
}

// What the walk is asked for: a linked root followed, every volume entered,
// paths too long for a call by path refused; links below the root are never
// followed, and a skipped folder is never entered.
TEST_F(DirectoryWalkTree, WhatTheCallerAsksForMatchesFts) {
    test::makeFile(dir.path(), "plain", "x");
    const std::string linked = linkToTree();
    ASSERT_EQ(::symlink("plain", (dir / "plain-link").c_str()), 0);
    ASSERT_EQ(::symlink("nowhere", (dir / "nowhere-link").c_str()), 0);
    folder(dir / "long");
    const std::string bottom = test::deepFile(dir / "long", "bottom", "x");
    ASSERT_GT(bottom.size(), static_cast<std::size_t>(PATH_MAX));

    const SkipIf none;
    // Entries carry the root's path as the caller gave it, so the folder to skip is named through
    // the link and not through the tree it leads to.
    const SkipIf skipSome = [&](const std::string& path) { return path == linked + "/skipme"; };
    ASSERT_NO_FATAL_FAILURE(expectWhatFtsReports({
        {"a linked root followed", linked, Order::byName, none, {.followRoot = true}},
        {"a linked root followed, a folder skipped", linked, Order::byName, skipSome, {.followRoot = true}},
        {"a root linked to nowhere", dir / "nowhere-link", Order::byName, none, {.followRoot = true}},
        {"a root linked to a file", dir / "plain-link", Order::byName, none, {.followRoot = true}},
        {"a plain root with links followed", top, Order::byName, none, {.followRoot = true}},
        {"every volume", top, Order::byName, none, {.everyVolume = true}},
        {"paths beyond the limit refused", dir / "long", Order::byName, none, {.refuseLong = true}},
        {"all of them", linked, Order::byName, skipSome, {.followRoot = true, .everyVolume = true, .refuseLong = true}},
    }));

    // Spot checks that the comparison above saw what it should.
    const auto followed = walkLines(linked, Order::byName, skipSome, {.followRoot = true});
    EXPECT_TRUE(hasLine(followed, "file " + linked + "/target/t"));
    EXPECT_TRUE(hasLine(followed, "symlink " + linked + "/link"));
    EXPECT_FALSE(hasLine(followed, "file " + linked + "/link/t"));
    EXPECT_TRUE(hasLine(followed, "folder " + linked + "/skipme"));
    EXPECT_FALSE(hasLine(followed, "folder " + linked + "/skipme/inside"));
    // With no target to follow, the link itself is reported instead of an error.
    EXPECT_TRUE(hasLine(walkLines(dir / "nowhere-link", Order::byName, none, {.followRoot = true}),
                        "symlink " + dir / "nowhere-link"));
    EXPECT_FALSE(hasLine(walkLines(linked, Order::byName, none), "file " + linked + "/target/t"));

    const auto refused = walkLines(dir / "long", Order::byName, none, {.refuseLong = true});
    std::size_t tooLong = 0;
    for (const auto& entry : refused) {
        if (entry.find(" error=" + std::to_string(ENAMETOOLONG)) != std::string::npos) ++tooLong;
        EXPECT_EQ(entry.find(bottom + " "), std::string::npos) << entry;
    }
    // Exactly one entry carries the error: the walk does not go on below the place where the path
    // became too long.
    EXPECT_EQ(tooLong, 1u);
    // Unasked, the walk goes down relative to each folder and reaches the bottom.
    EXPECT_TRUE(hasLine(walkLines(dir / "long", Order::byName, none), "file " + bottom));
}

TEST_F(DirectoryWalkTree, AnUnreadableFolderBelowAFollowedRootIsReportedAsFtsDoes) {
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const std::string linked = linkToTree();
    const Asked asked{.followRoot = true, .everyVolume = true, .refuseLong = true};
    // Mode 0 does not hold root back, so both walks run as an ordinary user to meet a folder they
    // cannot read.
    const bool ran = test::asOtherUser(dir.path(), [&] {
        if (::chmod((top + "/a").c_str(), 0) != 0) return false;
        const auto have = walkLines(linked, Order::byName, {}, asked);
        // unreadableFolder takes the place of the closing line, so a folderDone for the same path
        // would be one line too many.
        return hasLine(have, "unreadableFolder " + linked + "/a") && !hasLine(have, "folderDone " + linked + "/a") &&
               have == ftsLines(linked, Order::byName, {}, asked);
    });
    EXPECT_TRUE(ran);
}

TEST(DirectoryWalk, DeepTreesMatchFtsAndHoldFewDescriptors) {
    test::TempDir dir;
    // Thirty levels more than the walk keeps open, so it has to manage without the descriptors of
    // some folders on its path.
    const std::size_t depth = sys::DirectoryWalk::heldFolders + 30;
    std::string path = dir.path();
    for (std::size_t i = 0; i < depth; ++i) {
        path += "/d";
        folder(path);
        // "f" sorts after "d", so these files are due only on the way back up, when the walk must
        // resume folders it went through long before.
        if (i % 10 == 0) test::makeFile(path, "f", "x");
    }
    EXPECT_EQ(walkLines(dir.path(), Order::byName, {}), ftsLines(dir.path(), Order::byName, {}));

    // The count includes the dot entries and the descriptor of this listing itself. They are the
    // same in every call and cancel out in the differences.
    const auto openDescriptors = [] {
        long count = 0;
        DIR* fds = ::opendir("/proc/self/fd");
        while (fds && ::readdir(fds)) ++count;
        if (fds) ::closedir(fds);
        return count;
    };
    const long before = openDescriptors();
    long most = before;
    int deepest = 0;
    sys::DirectoryWalk walk(dir.path(), Order::byName);
    while (walk.next()) {
        deepest = std::max(deepest, walk.level());
        if (walk.kind() == Kind::folder && walk.level() % 16 == 0) most = std::max(most, openDescriptors());
    }
    EXPECT_EQ(deepest, static_cast<int>(depth));
    EXPECT_LE(most - before, static_cast<long>(sys::DirectoryWalk::heldFolders) + 1);
    // The lower bound shows that the samples were taken while folders were held open; without it
    // the limit above could pass on a count that never rose.
    EXPECT_GT(most - before, 16);
    // The walk object still exists here, so its descriptors must be gone once next() has returned
    // false, not only on destruction.
    EXPECT_EQ(openDescriptors(), before);
}

TEST_F(DirectoryWalkTree, AnUnreadableFolderIsReportedAsFtsDoes) {
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const std::string locked = top + "/a";
    const bool ran = test::asOtherUser(dir.path(), [&] {
        if (::chmod(locked.c_str(), 0) != 0) return false;
        const auto want = ftsLines(top, Order::byName, {});
        const auto have = walkLines(top, Order::byName, {});
        bool sawLocked = false;
        // If both walks could read the folder their lists would agree as well, so the line for the
        // locked folder is looked for separately.
        for (const auto& entry : have) sawLocked = sawLocked || entry.rfind("unreadableFolder " + locked + " ", 0) == 0;
        return sawLocked && want == have;
    });
    EXPECT_TRUE(ran);
}

// A volume's mount point: the highest folder above the path on the same
// device; empty when a folder on the way cannot be read.
std::string mountPointOf(const std::string& path) {
    // Climbs one folder at a time until the device changes. With /mnt/x on its own device,
    // /mnt/x/a/b goes to /mnt/x/a, then /mnt/x, and stops there because /mnt differs.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return {};
    std::string mountPoint = path;
    for (;;) {
        // Expects an absolute path without a trailing slash. For a folder directly under "/" the
        // result is empty, which is read as "/" below and ends the climb.
        const std::string up = mountPoint.substr(0, mountPoint.rfind('/'));
        struct stat above {};
        if (::lstat(up.empty() ? "/" : up.c_str(), &above) != 0) return {};
        if (above.st_dev != st.st_dev || up.empty()) return mountPoint;
        mountPoint = up;
    }
}

// A folder of the test's own on the XFS volume, the volume's mount point and
// the folder above it.
class DirectoryWalkMount : public ::testing::Test {
protected:
    void SetUp() override {
        const auto volume = test::xfsVolume();
        if (!volume) {
            // A missing volume fails in CI, where a skip could go unnoticed, and only skips the
            // test elsewhere.
            if (test::runningInCI()) FAIL() << "the XFS test volume is missing (TARNWICK_TEST_XFS is not set)";
            GTEST_SKIP() << "needs the XFS test volume: run the tests with scripts/test.sh";
        }
        dir = std::make_unique<test::TempDir>(*volume);
        mountPoint = mountPointOf(*volume);
        ASSERT_FALSE(mountPoint.empty());
        parent = mountPoint.substr(0, mountPoint.rfind('/'));
        // Empty when the mount point lies directly under "/"; the tests need a named folder to
        // start from.
        ASSERT_FALSE(parent.empty());
    }

    std::unique_ptr<test::TempDir> dir;
    std::string mountPoint;
    std::string parent;
};

TEST_F(DirectoryWalkMount, AFolderOnAnotherVolumeIsReportedWithoutItsContents) {
    test::makeFile(dir->path(), "inside", "x");

    const auto lines = walkLines(parent, Order::byName, {});
    EXPECT_EQ(lines, ftsLines(parent, Order::byName, {}));
    std::vector<std::string> kinds;
    for (const auto& entry : lines) {
        EXPECT_EQ(entry.find(mountPoint + "/"), std::string::npos) << entry;
        // The spaces on both sides match the mount point's own path and no longer one that begins
        // with it.
        if (entry.find(" " + mountPoint + " ") != std::string::npos) kinds.push_back(entry.substr(0, entry.find(' ')));
    }
    EXPECT_EQ(kinds, (std::vector<std::string>{"folder", "folderDone"}));
}

// A mount point below the root is entered only when every volume is asked
// for; the walk is kept to the way down to the test's own folder.
TEST_F(DirectoryWalkMount, AMountPointIsCrossedOnlyWhenAsked) {
    const std::string inside = test::makeFile(dir->path(), "inside", "x");
    // Only the folders on the way to the test's own folder, and that folder, are entered.
    const SkipIf offTheWay = [&](const std::string& path) {
        // Keeps the folders above the test's folder, that folder and what is below it. The added
        // slashes compare whole names: for /v/x/t, the folder /v/x is kept and /v/xy is skipped.
        return !(dir->path() + "/").starts_with(path + "/") && !(path + "/").starts_with(dir->path() + "/");
    };

    const auto crossed = walkLines(parent, Order::byName, offTheWay, {.everyVolume = true});
    EXPECT_EQ(crossed, ftsLines(parent, Order::byName, offTheWay, {.everyVolume = true}));
    EXPECT_TRUE(hasLine(crossed, "file " + inside));
    const auto kept = walkLines(parent, Order::byName, offTheWay);
    EXPECT_EQ(kept, ftsLines(parent, Order::byName, offTheWay));
    // The mount point itself is still opened and closed in the list; only what lies on the other
    // volume is absent.
    EXPECT_TRUE(hasLine(kept, "folderDone " + mountPoint));
    EXPECT_FALSE(hasLine(kept, "file " + inside));
}

}  // namespace
}  // namespace tarnwick
