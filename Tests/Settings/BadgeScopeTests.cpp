#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "Platform/FileFlags.hpp"
#include "Platform/TarnwickError.hpp"
#include "Platform/SysConstants.hpp"
#include "Settings/BadgeScope.hpp"
#include "Settings/BadgeScopeFile.hpp"
#include "Settings/BadgeScopePublisher.hpp"
#include "Settings/DefaultScope.hpp"
#include "Settings/FinderShare.hpp"
#include "Settings/PathPolicy.hpp"
#include "Settings/Settings.hpp"
#include "Settings/StatCompressionFlag.hpp"
#include "Support/TestVolumes.hpp"

namespace tarnwick {
namespace {
using test::readText;

PathPolicy policyWith(const std::vector<std::string>& roots, std::vector<SettingsRule> rules) {
    Settings settings;
    settings.rules = std::move(rules);
    return PathPolicy(roots, 16384, RuleSet(settings));
}

struct BadgeEnvironment {
    test::TempDir home;
    test::ScopedEnv homeEnv{"HOME", home.path()};
    test::ScopedEnv supportEnv{"TARNWICK_SUPPORT_DIR", std::nullopt};
};

TEST(BadgeScope, CompactBytesHaveSortedKeys) {
    BadgeScope scope({"/a", "/b"}, {"/a/x"}, {"*.tmp"});
    EXPECT_EQ(scope.encoded(), R"({"exclude":["/a/x"],"excludeGlobs":["*.tmp"],"include":["/a","/b"],"version":1})");
    auto bytes = scope.encoded();
    EXPECT_EQ(BadgeScope::decoded(std::vector<std::uint8_t>(bytes.begin(), bytes.end())), scope);
}

TEST(BadgeScope, ReaderNeedsTheFourKeysWithTheirTypes) {
    struct Case {
        const char* text;
        bool readable;
    };
    const std::vector<Case> cases = {
        {R"({"version":1,"include":["/a"],"exclude":[],"excludeGlobs":[]})", true},
        {R"({"version":2,"include":["/a"],"exclude":[],"excludeGlobs":[],"other":true})", true},
        {R"({"version":-7,"include":[],"exclude":[],"excludeGlobs":[]})", true},
        {R"({"version":1,"include":["/a"],"exclude":[]})", false},
        {R"({"version":1.5,"include":[],"exclude":[],"excludeGlobs":[]})", false},
        {R"({"version":"1","include":[],"exclude":[],"excludeGlobs":[]})", false},
        {R"({"version":1,"include":[3],"exclude":[],"excludeGlobs":[]})", false},
        {R"({"version":1,"include":"/a","exclude":[],"excludeGlobs":[]})", false},
        {R"([1,2])", false},
        {R"({"version":1,)", false},
        {"", false},
    };
    for (const Case& c : cases) {
        std::string text = c.text;
        EXPECT_EQ(BadgeScope::decoded(std::vector<std::uint8_t>(text.begin(), text.end())).has_value(), c.readable)
            << c.text;
    }
}

TEST(BadgeScope, ContainsFollowsIncludeExcludeAndGlobs) {
    BadgeEnvironment env;
    PathPolicy policy = policyWith({"/"}, {SettingsRule::skip("*.photoslibrary"), SettingsRule::skip("/data/skip")});
    BadgeScope scope(policy);
    EXPECT_EQ(scope.include, std::vector<std::string>{"/"});
    EXPECT_EQ(scope.exclude, policy.exclude);
    EXPECT_EQ(scope.excludeGlobs, std::vector<std::string>{"*.photoslibrary"});
    std::vector<Glob> globs = {Glob("*.photoslibrary")};
    EXPECT_TRUE(scope.contains("/data/a.txt", globs));
    EXPECT_FALSE(scope.contains("/private/var/a.txt", globs));  // the built-in list travels in exclude
    EXPECT_FALSE(scope.contains("/data/skip/a.txt", globs));
    EXPECT_FALSE(scope.contains("/data/P.photoslibrary/a.jpg", globs));
    // The caller's compiled globs count, not the pattern strings.
    EXPECT_TRUE(scope.contains("/data/P.photoslibrary/a.jpg", {}));

    BadgeScope narrow({"/Applications"}, {}, {});
    EXPECT_FALSE(narrow.contains("/Applications2/x", {}));
    EXPECT_TRUE(narrow.contains("/Applications/x", {}));
}

TEST(BadgeScopePublisher, PublishingTwiceWritesOnce) {
    BadgeEnvironment env;
    test::TempDir share;
    auto file = std::make_shared<BadgeScopeFile>(share / "a/b");
    BadgeScopePublisher publisher(file);
    PathPolicy policy = policyWith({env.home.path()}, {SettingsRule::skip("~/Movies"), SettingsRule::skip("*.tmp")});

    ASSERT_TRUE(publisher.publish(policy));
    struct stat first {};
    ASSERT_EQ(::stat(file->url().c_str(), &first), 0);
    EXPECT_EQ(file->url(), share / "a/b/scope.json");

    // Key order on disk: exclude, excludeGlobs, include, version; compact.
    std::string text = readText(file->url());
    EXPECT_EQ(text.find("{\"exclude\":["), 0u);
    EXPECT_LT(text.find("\"exclude\":"), text.find("\"excludeGlobs\":"));
    EXPECT_LT(text.find("\"excludeGlobs\":[\"*.tmp\"]"), text.find("\"include\":"));
    EXPECT_LT(text.find("\"include\":"), text.find("\"version\":1}"));
    EXPECT_EQ(text.find('\n'), std::string::npos);
    EXPECT_EQ(text, BadgeScope(policy).encoded());

    ::usleep(20000);  // a rewrite would now show a new date
    EXPECT_FALSE(publisher.publish(policy));
    // A rule that is no pruning path skip does not travel either.
    PathPolicy withCompressRule = policyWith({env.home.path()}, {SettingsRule::skip("~/Movies"), SettingsRule::skip("*.tmp"),
                                                                 SettingsRule(SettingsRule::Action::compress)});
    EXPECT_FALSE(publisher.publish(withCompressRule));
    struct stat second {};
    ASSERT_EQ(::stat(file->url().c_str(), &second), 0);
    EXPECT_EQ(second.st_ino, first.st_ino);
    EXPECT_EQ(second.st_mtim.tv_sec, first.st_mtim.tv_sec);
    EXPECT_EQ(second.st_mtim.tv_nsec, first.st_mtim.tv_nsec);
    ASSERT_TRUE(file->stamp().has_value());
    EXPECT_EQ(file->stamp()->sec, first.st_mtim.tv_sec);
    EXPECT_EQ(file->stamp()->nsec, first.st_mtim.tv_nsec);

    // Another root is a real change.
    EXPECT_TRUE(publisher.publish(policyWith({env.home.path(), "/srv"}, {SettingsRule::skip("~/Movies")})));
    EXPECT_EQ(file->read()->include, (std::vector<std::string>{env.home.path(), "/srv"}));
}

TEST(BadgeScopePublisher, DamagedOrIncompleteFileIsOverwritten) {
    BadgeEnvironment env;
    test::TempDir share;
    auto file = std::make_shared<BadgeScopeFile>(share.path());
    test::makeFile(share.path(), "scope.json", R"({"version":1,"include":["/a"],"exclude":[]})");
    EXPECT_EQ(file->read(), std::nullopt);
    EXPECT_TRUE(BadgeScopePublisher(file).publish(policyWith({"/a"}, {})));
    ASSERT_TRUE(file->read().has_value());
    EXPECT_EQ(file->read()->include, std::vector<std::string>{"/a"});
}

TEST(BadgeScopeFile, MissingFileHasNoScopeAndNoStamp) {
    test::TempDir share;
    BadgeScopeFile file(share / "nothing");
    EXPECT_EQ(file.read(), std::nullopt);
    EXPECT_EQ(file.stamp(), std::nullopt);
}

TEST(BadgeScopeFile, WriteFailureIsThrownAndTheOldFileStays) {
    test::TempDir share;
    test::makeFile(share.path(), "blocker", "not a folder");
    BadgeScopeFile file(share / "blocker/inner");
    EXPECT_THROW(file.write(BadgeScope({"/a"}, {}, {})), TarnwickError);
    // A path that is not UTF-8 cannot be encoded: thrown, nothing written.
    BadgeScopeFile good(share.path());
    good.write(BadgeScope({"/a"}, {}, {}));
    EXPECT_THROW(good.write(BadgeScope({"/caf\xFF"}, {}, {})), TarnwickError);
    EXPECT_EQ(good.read()->include, std::vector<std::string>{"/a"});
}

TEST(FinderShare, LookupOrder) {
    test::TempDir support;
    test::TempDir otherHome;
    test::ScopedEnv home("HOME", otherHome.path());
    const std::string realHome = DefaultScope::realHome();
    ASSERT_NE(realHome, otherHome.path());
    {
        test::ScopedEnv env("TARNWICK_SUPPORT_DIR", support / "x/..");
        EXPECT_EQ(FinderShare::directory(), support / "group");
    }
    for (const std::optional<std::string>& value : {std::optional<std::string>(""), std::optional<std::string>()}) {
        test::ScopedEnv env("TARNWICK_SUPPORT_DIR", value);
        EXPECT_EQ(FinderShare::group(), std::nullopt);
        // No app-group container here: the real home from the password database, not HOME.
        EXPECT_EQ(FinderShare::directory(),
                  (realHome == "/" ? "" : realHome) + "/Library/Application Support/Tarnwick/finder");
    }
}

TEST(StatCompressionFlag, OnlyARegularFileWithTheFlag) {
    test::ScopedEmulatedCompression emulated;  // the flag of an empty file lives in its record
    TARNWICK_REQUIRE_XFS(xfs);
    std::string compressed = test::makeFile(xfs.path(), "compressed", "");
    ASSERT_EQ(sys::lchflags(compressed, sys::UF_COMPRESSED), 0);
    std::string plain = test::makeFile(xfs.path(), "plain", "data");
    ASSERT_EQ(::symlink(compressed.c_str(), (xfs / "link").c_str()), 0);

    StatCompressionFlag flags;
    EXPECT_TRUE(flags.isCompressed(compressed));
    EXPECT_FALSE(flags.isCompressed(plain));
    EXPECT_FALSE(flags.isCompressed(xfs / "link"));
    EXPECT_FALSE(flags.isCompressed(xfs.path()));
    EXPECT_FALSE(flags.isCompressed(xfs / "missing"));
}

}  // namespace
}  // namespace tarnwick
