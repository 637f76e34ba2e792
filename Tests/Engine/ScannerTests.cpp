#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <limits>

#include "Engine/Scanner.hpp"
#include "Platform/FileFlags.hpp"
#include "Platform/SysConstants.hpp"
#include "Support/SubvolumeTree.hpp"
#include "Support/TestMounts.hpp"
#include "Support/OtherUser.hpp"
#include "Support/TestVolumes.hpp"

namespace tarnwick {
namespace {

using test::makeFile;
using test::ScopedEnv;
using test::TempDir;

TEST(Scanner, ComponentLessTable) {
    struct Case {
        const char* a;
        const char* b;
        bool less;
    };
    const Case cases[] = {
        {"/a/b", "/a/b/c", true}, {"/a/b/c", "/a/b", false}, {"/a/B", "/a/a", true},
        {"/a", "/a", false},      {"/a/b", "/a/a/z", false}, {"/a/a/z", "/a/b", true},
        {"/a/b c", "/a/b/c", false},  // a blank sorts before "/" as bytes, but components compare first
        {"/a/\xc3\xa9", "/a/z", false},  // bytes are unsigned
    };
    for (const auto& c : cases) EXPECT_EQ(Scanner::componentLess(c.a, c.b), c.less) << c.a << " < " << c.b;
}

TEST(Scanner, DisjointKeepsOnlyOutermostRoots) {
    EXPECT_EQ(Scanner::disjoint({"/a/b", "/a", "/c"}), (std::vector<std::string>{"/a", "/c"}));
    EXPECT_EQ(Scanner::disjoint({"/a", "/a/b"}), (std::vector<std::string>{"/a"}));
    EXPECT_EQ(Scanner::disjoint({"/a", "/ab"}), (std::vector<std::string>{"/a", "/ab"}));
}

// The folder that holds a path's volume top: where that volume is mounted.
std::string mountPointOf(std::string path) {
    struct stat own {}, above {};
    if (::stat(path.c_str(), &own) != 0) return path;
    while (path != "/") {
        const std::string parent = path.rfind('/') == 0 ? "/" : path.substr(0, path.rfind('/'));
        if (::stat(parent.c_str(), &above) != 0 || above.st_dev != own.st_dev) break;
        path = parent;
    }
    return path;
}

// A root inside another is walked as part of it only where the outer walk
// reaches it: a subvolume of the same btrfs file system yes; another mounted
// file system, or a folder elsewhere behind a symbolic link, no: that is a
// root of its own.
TEST(Scanner, DisjointKeepsARootTheOuterWalkDoesNotReach) {
    TARNWICK_REQUIRE_BTRFS(volume);
    const auto tree = test::SubvolumeTree::make(volume.path());
    ASSERT_FALSE(tree.real.empty());
    const std::string top = mountPointOf(volume.path());
    ASSERT_NE(top, "/");
    const std::string above = top.substr(0, top.rfind('/'));
    ASSERT_EQ(::mkdir((volume / "outside").c_str(), 0755), 0);
    ASSERT_EQ(::symlink((volume / "outside").c_str(), (tree.real + "/away").c_str()), 0);
    ASSERT_EQ(::symlink((tree.real + "/sub/nested").c_str(), (tree.real + "/back").c_str()), 0);
    struct Case {
        const char* what;
        std::vector<std::string> roots;
        std::vector<std::string> kept;
    };
    const Case cases[] = {
        {"a subvolume", {tree.real, tree.real + "/sub/nested"}, {tree.real}},
        {"a folder through a linked root", {tree.link, tree.link + "/sub"}, {tree.link}},
        {"another file system mounted inside", {above, volume.path()}, {above, volume.path()}},
        {"a link to a folder elsewhere", {tree.real, tree.real + "/away"}, {tree.real, tree.real + "/away"}},
        {"a link to a folder of the same tree", {tree.real, tree.real + "/back"}, {tree.real}},
    };
    for (const auto& c : cases) EXPECT_EQ(Scanner::disjoint(c.roots), c.kept) << c.what;
}

// One folder under two spellings (a link above it, as /home leading to
// /var/home) is walked once, through the outer root that reaches it.
TEST(Scanner, DisjointWalksAFolderNamedTwiceOnce) {
    TempDir base;
    const std::string b = base.path();
    std::filesystem::create_directories(b + "/vh/user/Projects");
    std::filesystem::create_directories(b + "/elsewhere");
    std::filesystem::create_directory_symlink("vh", b + "/hl");
    struct Case {
        const char* what;
        std::vector<std::string> roots;
        std::vector<std::string> kept;
    };
    const Case cases[] = {
        {"the inner root through the link", {b + "/vh/user", b + "/hl/user/Projects"}, {b + "/vh/user"}},
        {"the inner root through the link, listed first", {b + "/hl/user/Projects", b + "/vh/user"}, {b + "/vh/user"}},
        {"the outer root through the link", {b + "/hl/user", b + "/vh/user/Projects"}, {b + "/hl/user"}},
        {"the same folder twice", {b + "/vh/user", b + "/hl/user"}, {b + "/vh/user"}},
        {"another folder", {b + "/hl/user", b + "/elsewhere"}, {b + "/hl/user", b + "/elsewhere"}},
        {"a root not there yet", {b + "/hl/user", b + "/gone/user"}, {b + "/hl/user", b + "/gone/user"}},
    };
    for (const auto& c : cases) EXPECT_EQ(Scanner::disjoint(c.roots), c.kept) << c.what;
}

// A bind mount shows a folder under a path of its own, which no link names:
// the folder is known by its file system, subvolume and inode, so a root
// through the bind mount and one through the real path are walked once.
TEST(ScannerAsRoot, DisjointWalksAFolderBoundOnAnotherPathOnce) {
    TARNWICK_REQUIRE_ROOT_TO_MOUNT();
    TARNWICK_REQUIRE_BTRFS(volume);
    const std::string real = volume / "real";
    const std::string bound = volume / "bound";
    std::filesystem::create_directories(real + "/sub");
    std::filesystem::create_directories(bound);
    std::filesystem::create_directories(volume / "elsewhere");
    ASSERT_EQ(::mount(real.c_str(), bound.c_str(), nullptr, MS_BIND, nullptr), 0);
    struct Case {
        const char* what;
        std::vector<std::string> roots;
        std::vector<std::string> kept;
    };
    const Case cases[] = {
        {"the same folder twice", {real, bound}, {real}},
        {"the bound folder first", {bound, real}, {bound}},
        {"the inner root through the bind mount", {bound + "/sub", real}, {real}},
        {"the outer root through the bind mount", {real + "/sub", bound}, {bound}},
        {"another folder", {bound, volume / "elsewhere"}, {bound, volume / "elsewhere"}},
    };
    for (const auto& c : cases) EXPECT_EQ(Scanner::disjoint(c.roots), c.kept) << c.what;
    ASSERT_EQ(::umount2(bound.c_str(), MNT_DETACH), 0);
}

// A read-only snapshot inside a root is not walked: its files are copies
// that cannot be compressed in place, old or recently changed.
TEST(Scanner, DoesNotWalkReadOnlySnapshotsInsideTheRoot) {
    TARNWICK_REQUIRE_BTRFS(volume);
    const std::string home = volume / "home";
    ASSERT_TRUE(test::makeSubvolume(home));
    std::filesystem::create_directories(home + "/.snapshots");
    const std::string old = makeFile(home, "old.txt", std::string(20000, 'a'));
    const std::time_t monthAgo = std::time(nullptr) - 30 * 86400;
    struct timespec times[2] = {{monthAgo, 0}, {monthAgo, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, old.c_str(), times, 0), 0);
    const std::string young = makeFile(home, "young.txt", std::string(20000, 'b'));
    test::ReadOnlySnapshot snapshot(home, home + "/.snapshots/1");
    ASSERT_TRUE(snapshot.made());
    TempDir support;
    ScopedEnv homeEnv{"HOME", support.path()};
    ScopedEnv supportEnv{"TARNWICK_SUPPORT_DIR", support / "support"};
    auto store = std::make_shared<StateStore>(support / "support/state.sqlite");
    Scanner scanner(PathPolicy({home}, 1, RuleSet()), store);
    std::vector<std::string> found;
    std::vector<std::string> recent;
    const std::int64_t now = std::time(nullptr);
    for (;;) {
        auto batch = scanner.next(1000, 1000000, now - 3600, now, false);
        found.insert(found.end(), batch.candidates.begin(), batch.candidates.end());
        for (const auto& r : batch.recent) recent.push_back(r.path);
        if (batch.finished) break;
    }
    EXPECT_EQ(found, std::vector<std::string>{old});
    EXPECT_EQ(recent, std::vector<std::string>{young});
}

// A temporary home, support folder and store for scanner tests.
struct ScanFixture {
    TempDir home;
    ScopedEnv homeEnv{"HOME", home.path()};
    ScopedEnv support{"TARNWICK_SUPPORT_DIR", home / "support"};
    std::shared_ptr<StateStore> store = std::make_shared<StateStore>(home / "support/state.sqlite");

    PathPolicy policy(const std::vector<std::string>& include, std::int64_t minSize = 1) {
        return PathPolicy(include, minSize, RuleSet());
    }
};

std::vector<std::string> walkAll(Scanner& s) {
    std::vector<std::string> found;
    for (;;) {
        auto batch = s.next(1000, 1000000, std::numeric_limits<std::int64_t>::max(), 0, false);
        found.insert(found.end(), batch.candidates.begin(), batch.candidates.end());
        if (batch.finished) return found;
    }
}

// A walk takes in the subvolumes of the root's btrfs file system, whatever
// their device numbers; a root that is a symbolic link, or lies below one, is
// walked through it, and its files keep their paths under the root as named.
TEST(Scanner, WalksSubvolumesAndLinkedRootsUnderTheRootsOwnName) {
    TARNWICK_REQUIRE_BTRFS(volume);
    const auto tree = test::SubvolumeTree::make(volume.path());
    ASSERT_FALSE(tree.real.empty());
    for (const auto& [what, root] : tree.roots()) {
        ScanFixture f;
        Scanner s(f.policy({root}), f.store);
        std::vector<std::string> expected;
        for (const auto& file : tree.files) expected.push_back(root + file);
        EXPECT_EQ(walkAll(s), expected) << what;
    }
}

TEST(Scanner, ResumesAfterTheCursorInWalkOrder) {
    ScanFixture f;
    TempDir q;
    TempDir r;
    makeFile(q.path(), "q.txt", "q");
    for (const char* dir : {"a", "m", "z"}) std::filesystem::create_directories(r / dir);
    makeFile(r / "a", "early.txt", "a");
    makeFile(r / "m", "w.txt", "w");
    makeFile(r / "m", "x.txt", "x");
    makeFile(r / "m", "y.txt", "y");
    makeFile(r / "z", "late.txt", "z");

    Scanner s(f.policy({q.path(), r.path()}), f.store, std::vector<std::string>{q.path(), r.path()}, r / "m/x.txt");
    EXPECT_EQ(walkAll(s), (std::vector<std::string>{r / "m/y.txt", r / "z/late.txt"}));

    Scanner fresh(f.policy({q.path(), r.path()}), f.store, std::vector<std::string>{q.path(), r.path()}, "/elsewhere/x");
    EXPECT_EQ(walkAll(fresh).size(), 6u) << "a cursor no root contains is dropped";
}

// A root on another file system inside another root is walked after it: a
// cursor in it resumes there, and the outer root, walked before, is not
// walked again.
TEST(Scanner, ResumesInTheInnermostRootThatHoldsTheCursor) {
    TARNWICK_REQUIRE_BTRFS(volume);
    ScanFixture f;
    const std::string top = mountPointOf(volume.path());
    ASSERT_NE(top, "/");
    const std::string above = top.substr(0, top.rfind('/'));
    for (const char* name : {"a.txt", "b.txt", "c.txt"}) makeFile(volume.path(), name, "text");
    const std::vector<std::string> roots{above, volume.path()};
    Scanner s(f.policy(roots), f.store, roots, volume / "b.txt");
    EXPECT_EQ(walkAll(s), std::vector<std::string>{volume / "c.txt"});
}

TEST(Scanner, SlicesAreBudgetedAndResumeWhereTheyStopped) {
    ScanFixture f;
    TempDir r;
    for (int i = 0; i < 10; ++i) makeFile(r.path(), "f" + std::to_string(i), "data");
    Scanner s(f.policy({r.path()}), f.store);

    auto none = s.next(0, 100, std::numeric_limits<std::int64_t>::max(), 0, false);
    EXPECT_EQ(none, Scanner::Batch{}) << "limit 0 reads no entry";

    auto first = s.next(3, 100, std::numeric_limits<std::int64_t>::max(), 0, false);
    ASSERT_EQ(first.candidates.size(), 3u);
    EXPECT_FALSE(first.finished);
    EXPECT_EQ(first.resumeAfter, first.candidates.back());
    auto rest = walkAll(s);
    EXPECT_EQ(rest.size(), 7u);
    EXPECT_TRUE(Scanner::componentLess(first.candidates.back(), rest.front()));

    s.cancel();
    auto cancelled = s.next(10, 100, std::numeric_limits<std::int64_t>::max(), 0, false);
    EXPECT_TRUE(cancelled.candidates.empty());
    EXPECT_EQ(cancelled.resumeAfter, rest.back());
}

TEST(Scanner, RecentFilesAreKeptApart) {
    ScanFixture f;
    TempDir r;
    makeFile(r.path(), "fresh.bin", std::string(20 * 1024, 'x'));
    Scanner s(f.policy({r.path()}), f.store);
    const std::int64_t now = ::time(nullptr);
    auto batch = s.next(10, 100, now - 6 * 3600, now, false);
    EXPECT_TRUE(batch.candidates.empty());
    ASSERT_EQ(batch.recent.size(), 1u);
    EXPECT_EQ(batch.recent[0].path, r / "fresh.bin");
}

// Of a folder of files the scan offers only the plain one; as root also an
// immutable file and one of another owner are passed by.
void expectOnlyThePlainFileIsACandidate(bool asRoot) {
    ScanFixture f;
    TempDir r;
    makeFile(r.path(), "plain.txt", "text");
    makeFile(r.path(), "photo.JPG", "jpeg");
    makeFile(r.path(), "linked.txt", "two names");
    std::filesystem::create_hard_link(r / "linked.txt", r / "linked2.txt");
    makeFile(r.path(), "tiny", "");
    if (asRoot) {
        makeFile(r.path(), "flagged.txt", "x");
        ASSERT_EQ(sys::lchflags(r / "flagged.txt", sys::UF_IMMUTABLE), 0);
        makeFile(r.path(), "theirs.txt", "other owner");
        ASSERT_EQ(::chown((r / "theirs.txt").c_str(), 65534, 65534), 0);
    }
    Scanner s(f.policy({r.path()}), f.store);
    auto found = walkAll(s);
    if (asRoot) {
        ASSERT_EQ(sys::lchflags(r / "flagged.txt", 0), 0);
    }
    EXPECT_EQ(found, (std::vector<std::string>{r / "plain.txt"}));
}

TEST(Scanner, CandidateTestsTable) { expectOnlyThePlainFileIsACandidate(false); }

// Setting the immutable attribute and giving a file to another owner need root.
TEST(ScannerAsRoot, CandidateTestsTable) {
    TARNWICK_REQUIRE_ROOT("setting the immutable attribute, giving a file to another owner");
    expectOnlyThePlainFileIsACandidate(true);
}

// The scan draws the same line as the gate: a compressed file is found again
// once its later bytes would save the minimum, and only then.
TEST(Scanner, ACompressedFileWrittenSinceIsACandidateAgain) {
    TARNWICK_REQUIRE_BTRFS(r);
    ScanFixture f;
    std::string text;
    while (text.size() < (1u << 20)) text += "entry " + std::to_string(text.size() % 401) + " of the journal\n";
    const std::vector<std::uint8_t> more(text.begin(), text.end());
    const std::string plain = makeFile(r.path(), "a-plain.txt", text);
    const std::string compressed = makeFile(r.path(), "b-compressed.txt", text);
    const std::string grown = makeFile(r.path(), "c-grown.txt", text);
    const std::string noisy = makeFile(r.path(), "d-noisy.txt", text);
    for (const auto& path : {compressed, grown, noisy}) ASSERT_TRUE(test::compressNatively(path)) << path;
    ASSERT_TRUE(test::appendDurably(grown, more));
    ASSERT_TRUE(test::appendDurably(noisy, test::seededBytes(1 << 20, 9)));
    Scanner s(f.policy({r.path()}), f.store);
    EXPECT_EQ(walkAll(s), (std::vector<std::string>{plain, grown}));
}

// Playing two users needs root.
TEST(ScannerAsRoot, ReadOnlyFilesAreNotCandidatesForTheirOwner) {
    TARNWICK_REQUIRE_ROOT("playing two users");
    TempDir r;
    ASSERT_EQ(::chmod(r.path().c_str(), 0777), 0);
    makeFile(r.path(), "ro.txt", "read only");
    makeFile(r.path(), "rw.txt", "writable");
    ASSERT_EQ(::chown((r / "ro.txt").c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chown((r / "rw.txt").c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod((r / "ro.txt").c_str(), 0444), 0);
    TempDir storeDir;
    ASSERT_EQ(::chmod(storeDir.path().c_str(), 0777), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
        ::setenv("HOME", storeDir.path().c_str(), 1);
        ::setenv("TARNWICK_SUPPORT_DIR", (storeDir / "support").c_str(), 1);
        auto store = std::make_shared<StateStore>(storeDir / "support/state.sqlite");
        Scanner s(PathPolicy({r.path()}, 1, RuleSet()), store);
        auto found = walkAll(s);
        ::_exit(found == std::vector<std::string>{r / "rw.txt"} ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Scanner, FilterStoredLeavesOutHotFiles) {
    ScanFixture f;
    TempDir r;
    makeFile(r.path(), "hot.txt", "h");
    makeFile(r.path(), "cold.txt", "c");
    f.store->addHot({{r / "hot.txt", 100}}, false);
    Scanner s(f.policy({r.path()}), f.store);
    auto batch = s.next(10, 100, std::numeric_limits<std::int64_t>::max(), 1000, true);
    EXPECT_EQ(batch.candidates, std::vector<std::string>{r / "cold.txt"});
}

}  // namespace
}  // namespace tarnwick
