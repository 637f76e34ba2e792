/*
 * Checks which folders become include roots by default and which volumes count as compressing.
 * Most scope tests call DefaultScope::roots, either with a FolderProbe of two lambdas that stand
 * in for the system, or with a default probe that looks at real folders on btrfs, tmpfs or a
 * locked directory. Where a call takes no home argument, the test hands the home over through the
 * HOME variable. The last test asks VolumeFacts directly, the question on which the second half of
 * the probe turns.
 */
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "Settings/DefaultScope.hpp"
#include "Settings/Settings.hpp"
#include "Settings/VolumeFacts.hpp"
#include "Support/OtherUser.hpp"
#include "Support/TestVolumes.hpp"

namespace tarnwick {
namespace {

TEST(DefaultScope, CandidatesPassBothTestsInOrder) {
    struct Case {
        const char* what;
        // Paths the first lambda refuses; an empty set makes each folder writable. The folder /h
        // need not exist, since the lambdas alone answer.
        std::set<std::string> notWritable;
        std::set<std::string> noCompression;
        std::vector<std::string> expected;
    };
    // The macOS folders and the package prefixes are never offered, even
    // where a folder of that name passes both tests.
    const std::vector<Case> cases = {
        {"every test passes", {}, {}, {"/h"}},
        {"home not writable", {"/h"}, {}, {}},
        {"home on a volume without compression", {}, {"/h"}, {}},
    };
    // A home of "/" (a service's) is the whole system disk: never a root,
    // though it passes both tests.
    for (const std::string& home : {std::string("/"), std::string("//")}) {
        // Both answers are yes, so an empty result can come from nothing but the refusal of the
        // system root. The spelling "//" must be seen as the same folder.
        FolderProbe passes{[](const std::string&) { return true; }, [](const std::string&) { return true; }};
        EXPECT_EQ(DefaultScope::roots(home, passes), std::vector<std::string>{}) << home;
        test::ScopedEnv rootHome("HOME", home);
        EXPECT_EQ(Settings::defaultInclude(), std::vector<std::string>{}) << home;
        EXPECT_EQ(Settings().include, std::vector<std::string>{}) << home;
    }
    for (const Case& c : cases) {
        // Fresh for each case. With /h not writable, the list must stay empty: a volume test made
        // too early would record /h, whose count in notWritable is 1, not 0.
        std::vector<std::string> volumeTests;
        FolderProbe probe{[&](const std::string& p) { return c.notWritable.count(p) == 0; },
                          [&](const std::string& p) {
                              volumeTests.push_back(p);
                              return c.noCompression.count(p) == 0;
                          }};
        EXPECT_EQ(DefaultScope::roots("/h", probe), c.expected) << c.what;
        // The volume is examined only for a writable folder.
        for (const std::string& tested : volumeTests) EXPECT_EQ(c.notWritable.count(tested), 0u) << c.what;
    }
}

TEST(DefaultScope, RootsOnThisMachineAreTheHomeAlone) {
    TARNWICK_REQUIRE_BTRFS(volume);
    test::ScopedEnv home("HOME", volume.path());
    std::vector<std::string> roots = DefaultScope::roots();
    // An assertion that ends the test, because front() on an empty vector is undefined.
    ASSERT_FALSE(roots.empty());
    EXPECT_EQ(roots.front(), volume.path());
    EXPECT_EQ(roots, std::vector<std::string>{volume.path()});
}

TEST(DefaultScope, HomeOnAVolumeWithoutCompressionIsLeftOut) {
    test::TempDir shm("/dev/shm");
    test::ScopedEnv home("HOME", shm.path());
    for (const std::string& root : DefaultScope::roots()) EXPECT_NE(root, shm.path());
}

TEST(DefaultScope, LinkToAWritableFolderStaysUnderTheLinkPath) {
    TARNWICK_REQUIRE_BTRFS(volume);
    ASSERT_EQ(::mkdir((volume / "real").c_str(), 0755), 0);
    ASSERT_EQ(::symlink((volume / "real").c_str(), (volume / "link").c_str()), 0);
    std::vector<std::string> roots = DefaultScope::roots(volume / "link", FolderProbe{});
    ASSERT_FALSE(roots.empty());
    EXPECT_EQ(roots.front(), volume / "link");
    // A missing folder may leave the list empty, so emptiness is tested before front() is read.
    auto missing = DefaultScope::roots(volume / "missing", FolderProbe{});
    EXPECT_TRUE(missing.empty() || missing.front() != volume / "missing");
}

// Root may write anywhere; only another user shows the write test at work.
// Playing two users needs root.
TEST(DefaultScopeAsRoot, FolderTheUserMayNotWriteIsLeftOut) {
    TARNWICK_REQUIRE_ROOT("playing two users");
    TARNWICK_REQUIRE_BTRFS(volume);
    // The other user needs the execute bit here to reach the two folders inside; without it the
    // open folder would fail as well.
    ASSERT_EQ(::chmod(volume.path().c_str(), 0755), 0);
    const std::string locked = volume / "locked";
    const std::string open = volume / "open";
    ASSERT_EQ(::mkdir(locked.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(open.c_str(), 0777), 0);
    // The umask cuts the mode given to mkdir (0777 becomes 0755 under umask 022), while chmod sets
    // it in full.
    ASSERT_EQ(::chmod(open.c_str(), 0777), 0);

    // Root cannot come back after setuid, so a child gives up its rights. It leaves by _exit,
    // which runs no destructors and so cannot remove the parent's folders.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group goes first: once the user is changed, the process may no longer change its
        // group.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
        auto first = [](const std::string& home) {
            auto roots = DefaultScope::roots(home, FolderProbe{});
            return !roots.empty() && roots.front() == home;
        };
        if (first(locked)) ::_exit(11);
        if (!first(open)) ::_exit(12);
        ::_exit(0);
    }
    int result = 0;
    ASSERT_EQ(::waitpid(child, &result, 0), child);
    ASSERT_TRUE(WIFEXITED(result));
    EXPECT_EQ(WEXITSTATUS(result), 0) << "10: could not drop to nobody, 11: read-only folder kept, 12: writable folder left out";
}

TEST(DefaultScope, RealHomeComesFromThePasswordDatabase) {
    test::TempDir other;
    // HOME points elsewhere, so a match with pw_dir shows that the variable was not consulted.
    test::ScopedEnv home("HOME", other.path());
    passwd* entry = ::getpwuid(::getuid());
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(DefaultScope::realHome(), entry->pw_dir);
}

TEST(VolumeFacts, CompressionOnlyWhereTheKernelCompresses) {
    TARNWICK_REQUIRE_BTRFS(btrfs);
    EXPECT_TRUE(VolumeFacts::supportsCompression(btrfs.path()));
    std::string file = test::makeFile(btrfs.path(), "f", "x");
    EXPECT_TRUE(VolumeFacts::supportsCompression(file));
    // A path that cannot be examined gives false, even below a volume that compresses.
    EXPECT_FALSE(VolumeFacts::supportsCompression(btrfs / "missing/folder"));
    if (auto xfs = test::xfsVolume()) {
        EXPECT_FALSE(VolumeFacts::supportsCompression(*xfs)) << "XFS clones but does not compress";
    }

    struct Other {
        const char* folder;
        unsigned long magic;
        const char* name;
    };
    for (const Other& other : {Other{"/dev/shm", 0x01021994, "tmpfs"}, Other{"/var/tmp", 0xEF53, "ext4"}}) {
        struct statfs facts {};
        // The machine decides what is mounted at these paths, so the file system type is confirmed
        // before false is demanded; a btrfs /var/tmp would rightly give true.
        if (::statfs(other.folder, &facts) != 0 || static_cast<unsigned long>(facts.f_type) != other.magic) {
            std::cout << "not checked: " << other.folder << " is not " << other.name << " on this machine\n";
            continue;
        }
        test::TempDir dir(other.folder);
        EXPECT_FALSE(VolumeFacts::supportsCompression(dir.path())) << other.name;
    }
}

}  // namespace
}  // namespace tarnwick
