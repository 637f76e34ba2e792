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
#include "Settings/VolumeFacts.hpp"
#include "Support/TestVolumes.hpp"

namespace tarnwick {
namespace {

const std::vector<std::string> fixedCandidates = {"/Applications", "/Users/Shared", "/opt/homebrew", "/usr/local",
                                                  "/opt/local"};

TEST(DefaultScope, CandidatesPassBothTestsInOrder) {
    struct Case {
        const char* what;
        std::set<std::string> notWritable;
        std::set<std::string> noCompression;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"every test passes", {}, {}, {"/h", "/Applications", "/Users/Shared", "/opt/homebrew", "/usr/local", "/opt/local"}},
        {"applications not writable", {"/Applications"}, {}, {"/h", "/Users/Shared", "/opt/homebrew", "/usr/local", "/opt/local"}},
        {"a volume without compression", {}, {"/h", "/usr/local"}, {"/Applications", "/Users/Shared", "/opt/homebrew", "/opt/local"}},
        {"nothing qualifies", {"/h", "/Applications", "/Users/Shared"}, {"/opt/homebrew", "/usr/local", "/opt/local"}, {}},
    };
    for (const Case& c : cases) {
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

TEST(DefaultScope, RootsOnThisMachineKeepTheCandidateOrder) {
    TARNWICK_REQUIRE_XFS(xfs);
    test::ScopedEnv home("HOME", xfs.path());
    std::vector<std::string> roots = DefaultScope::roots();
    ASSERT_FALSE(roots.empty());
    EXPECT_EQ(roots.front(), xfs.path());
    // Whatever else qualifies comes in candidate order, without repeats.
    std::size_t next = 0;
    for (std::size_t i = 1; i < roots.size(); ++i) {
        while (next < fixedCandidates.size() && fixedCandidates[next] != roots[i]) ++next;
        EXPECT_LT(next, fixedCandidates.size()) << roots[i];
        ++next;
    }
}

TEST(DefaultScope, HomeOnAVolumeWithoutCompressionIsLeftOut) {
    test::TempDir shm("/dev/shm");
    test::ScopedEnv home("HOME", shm.path());
    for (const std::string& root : DefaultScope::roots()) EXPECT_NE(root, shm.path());
}

TEST(DefaultScope, LinkToAWritableFolderStaysUnderTheLinkPath) {
    TARNWICK_REQUIRE_XFS(xfs);
    ASSERT_EQ(::mkdir((xfs / "real").c_str(), 0755), 0);
    ASSERT_EQ(::symlink((xfs / "real").c_str(), (xfs / "link").c_str()), 0);
    std::vector<std::string> roots = DefaultScope::roots(xfs / "link", FolderProbe{});
    ASSERT_FALSE(roots.empty());
    EXPECT_EQ(roots.front(), xfs / "link");
    auto missing = DefaultScope::roots(xfs / "missing", FolderProbe{});
    EXPECT_TRUE(missing.empty() || missing.front() != xfs / "missing");
}

// Root may write anywhere; only another user shows the write test at work.
TEST(DefaultScope, FolderTheUserMayNotWriteIsLeftOut) {
    TARNWICK_REQUIRE_XFS(xfs);
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to nobody";
    ASSERT_EQ(::chmod(xfs.path().c_str(), 0755), 0);
    const std::string locked = xfs / "locked";
    const std::string open = xfs / "open";
    ASSERT_EQ(::mkdir(locked.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(open.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(open.c_str(), 0777), 0);

    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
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
    test::ScopedEnv home("HOME", other.path());
    passwd* entry = ::getpwuid(::getuid());
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(DefaultScope::realHome(), entry->pw_dir);
}

TEST(VolumeFacts, CompressionOnlyOnCopyOnWriteVolumes) {
    TARNWICK_REQUIRE_XFS(xfs);
    EXPECT_TRUE(VolumeFacts::supportsCompression(xfs.path()));
    std::string file = test::makeFile(xfs.path(), "f", "x");
    EXPECT_TRUE(VolumeFacts::supportsCompression(file));

    EXPECT_FALSE(VolumeFacts::supportsCompression(xfs / "missing/folder"));

    struct Other {
        const char* folder;
        unsigned long magic;
        const char* name;
    };
    for (const Other& other : {Other{"/dev/shm", 0x01021994, "tmpfs"}, Other{"/var/tmp", 0xEF53, "ext4"}}) {
        struct statfs facts {};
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
