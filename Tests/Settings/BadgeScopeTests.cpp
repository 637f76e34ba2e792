/*
 * Follows the badge scope from a PathPolicy to the file a reader loads. BadgeScope turns the
 * policy into compact JSON and back and decides whether a path lies inside it; BadgeScopePublisher
 * writes it through BadgeScopeFile only when it differs from what is there. Further tests cover
 * failed writes, the order in which FinderShare picks the folder, and the reader of the
 * compression flag. Tests whose rules or folders depend on the home point HOME at a temporary
 * folder first.
 */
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

// Builds a policy from roots and rules alone; the other settings keep their defaults and the
// number is the same each time, so two policies differ only by what the test passes in.
PathPolicy policyWith(const std::vector<std::string>& roots, std::vector<SettingsRule> rules) {
    Settings settings;
    settings.rules = std::move(rules);
    return PathPolicy(roots, 16384, RuleSet(settings));
}

// The order of the members matters: home must exist before homeEnv takes its path, and it is
// destroyed last, after both environment guards.
struct BadgeEnvironment {
    test::TempDir home;
    test::ScopedEnv homeEnv{"HOME", home.path()};
    test::ScopedEnv supportEnv{"TARNWICK_SUPPORT_DIR", std::nullopt};
};

TEST(BadgeScope, CompactBytesHaveSortedKeys) {
    BadgeScope scope({"/a", "/b"}, {"/a/x"}, {"*.tmp"});
    // A fixed key order without spaces gives equal scopes equal bytes.
    EXPECT_EQ(scope.encoded(), R"({"exclude":["/a/x"],"excludeGlobs":["*.tmp"],"include":["/a","/b"],"version":1})");
    auto bytes = scope.encoded();
    // decoded takes raw bytes, not a string, hence the copy; the scope must survive the round trip
    // unchanged.
    EXPECT_EQ(BadgeScope::decoded(std::vector<std::uint8_t>(bytes.begin(), bytes.end())), scope);
}

TEST(BadgeScope, ReaderNeedsTheFourKeysWithTheirTypes) {
    struct Case {
        const char* text;
        bool readable;
    };
    // The version must be a whole number, but its value is not judged: 2 and -7 are read like 1,
    // and an unknown key is passed over. A missing key, a fraction, a number among the paths, an
    // outer array or text that breaks off makes the whole scope unreadable; no part of it is used.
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
        // The bytes are taken from a string, so the closing null of the literal is not among them.
        std::string text = c.text;
        EXPECT_EQ(BadgeScope::decoded(std::vector<std::uint8_t>(text.begin(), text.end())).has_value(), c.readable)
            << c.text;
    }
}

TEST(BadgeScope, ContainsFollowsIncludeExcludeAndGlobs) {
    BadgeEnvironment env;
    // One rule is a pattern and one a plain path; they must end up in different lists,
    // excludeGlobs and exclude.
    PathPolicy policy = policyWith({"/"}, {SettingsRule::skip("*.photoslibrary"), SettingsRule::skip("/data/skip")});
    BadgeScope scope(policy);
    EXPECT_EQ(scope.include, std::vector<std::string>{"/"});
    // The policy's list is taken over whole, with the folders it excludes on its own as well as
    // /data/skip.
    EXPECT_EQ(scope.exclude, policy.exclude);
    EXPECT_EQ(scope.excludeGlobs, std::vector<std::string>{"*.photoslibrary"});
    // contains takes compiled patterns as an argument, so a reader can compile them once and use
    // them for many paths.
    std::vector<Glob> globs = {Glob("*.photoslibrary")};
    EXPECT_TRUE(scope.contains("/data/a.txt", globs));
    EXPECT_FALSE(scope.contains("/etc/a.txt", globs));  // the built-in list travels in exclude
    EXPECT_FALSE(scope.contains("/data/skip/a.txt", globs));
    // The pattern matches a folder above the file, not the file's own name, and that is enough to
    // keep the file out.
    EXPECT_FALSE(scope.contains("/data/P.photoslibrary/a.jpg", globs));
    // The caller's compiled globs count, not the pattern strings.
    EXPECT_TRUE(scope.contains("/data/P.photoslibrary/a.jpg", {}));

    // Prefixes hold by whole path components: /Applications2/x begins with the same characters but
    // lies in another folder.
    BadgeScope narrow({"/Applications"}, {}, {});
    EXPECT_FALSE(narrow.contains("/Applications2/x", {}));
    EXPECT_TRUE(narrow.contains("/Applications/x", {}));
}

TEST(BadgeScopePublisher, PublishingTwiceWritesOnce) {
    BadgeEnvironment env;
    test::TempDir share;
    // Neither a nor b exists yet; writing the scope has to make both.
    auto file = std::make_shared<BadgeScopeFile>(share / "a/b");
    BadgeScopePublisher publisher(file);
    PathPolicy policy = policyWith({env.home.path()}, {SettingsRule::skip("~/Movies"), SettingsRule::skip("*.tmp")});

    // publish returns true when it wrote the file and false when it found it unchanged.
    ASSERT_TRUE(publisher.publish(policy));
    struct stat first {};
    ASSERT_EQ(::stat(file->url().c_str(), &first), 0);
    EXPECT_EQ(file->url(), share / "a/b/scope.json");

    // Key order on disk: exclude, excludeGlobs, include, version; compact.
    std::string text = readText(file->url());
    // Position 0 means the text begins with this key.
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
    // The same inode shows that the file was not replaced by a new one, and the same date that it
    // was not rewritten in place.
    EXPECT_EQ(second.st_ino, first.st_ino);
    EXPECT_EQ(second.st_mtim.tv_sec, first.st_mtim.tv_sec);
    EXPECT_EQ(second.st_mtim.tv_nsec, first.st_mtim.tv_nsec);
    ASSERT_TRUE(file->stamp().has_value());
    // The stamp is the file's modification date down to the nanosecond, so a reader can notice two
    // writes within one second.
    EXPECT_EQ(file->stamp()->sec, first.st_mtim.tv_sec);
    EXPECT_EQ(file->stamp()->nsec, first.st_mtim.tv_nsec);

    // Another root is a real change.
    EXPECT_TRUE(publisher.publish(policyWith({env.home.path(), "/srv"}, {SettingsRule::skip("~/Movies")})));
    EXPECT_EQ(file->read()->include, (std::vector<std::string>{env.home.path(), "/srv"}));
}

// Paths are bytes: a watched folder, a kept folder or a pattern whose names
// are not UTF-8 is published beside the text ones and read back as it was,
// and the reader keeps such a folder out as the engine does.
TEST(BadgeScopePublisher, PathsThatAreNoTextArePublishedAndReadBackAsTheyWere) {
    BadgeEnvironment env;
    // The byte e9 announces a longer sequence in UTF-8, and alone at the end of the name it is not
    // valid.
    const std::string latin = env.home / "caf\xe9";
    // The bytes ff and fe never occur in UTF-8. The escape ends before the i, which is no
    // hexadecimal digit.
    const std::string kept = env.home / "\xff\xfeinv";
    struct Case {
        const char* name;
        std::vector<std::string> roots;
        std::vector<SettingsRule> rules;
        std::string inside;   // a path the scope must hold
        std::string outside;  // a path it must not
    };
    // The bytes appear in turn as a root, as a skipped path, as a pattern and mixed with text
    // entries, so each of the three lists has to carry them.
    const std::vector<Case> cases = {
        {"a watched folder", {latin}, {}, latin + "/a.txt", env.home / "other/a.txt"},
        {"a kept folder", {env.home.path()}, {SettingsRule::skip(kept)}, env.home / "a.txt", kept + "/a.txt"},
        {"a kept name anywhere", {env.home.path()}, {SettingsRule::skip("**/\xff\xfeinv")}, env.home / "a.txt",
         env.home / "x/\xff\xfeinv/a.txt"},
        {"text and bytes together", {env.home.path(), latin}, {SettingsRule::skip(kept), SettingsRule::skip("*.tmp")},
         latin + "/b.txt", kept + "/b.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir share;
        auto file = std::make_shared<BadgeScopeFile>(share.path());
        const PathPolicy policy = policyWith(c.roots, c.rules);
        bool published = false;
        // A new publisher is made for each call, so the second one can learn that nothing changed
        // only from the file, not from its own memory.
        ASSERT_NO_THROW(published = BadgeScopePublisher(file).publish(policy));
        EXPECT_TRUE(published);
        const auto read = file->read();
        ASSERT_TRUE(read.has_value()) << readText(file->url());
        EXPECT_EQ(*read, BadgeScope(policy));
        std::vector<Glob> globs;
        // The patterns are compiled from what was read back, as a reader would do, so a byte lost
        // on the way would show in the two checks below.
        for (const auto& pattern : read->excludeGlobs) globs.emplace_back(pattern);
        EXPECT_TRUE(read->contains(c.inside, globs));
        EXPECT_FALSE(read->contains(c.outside, globs));
        // Publishing the same scope again finds it unchanged.
        EXPECT_FALSE(BadgeScopePublisher(file).publish(policy));
    }
}

TEST(BadgeScopePublisher, DamagedOrIncompleteFileIsOverwritten) {
    BadgeEnvironment env;
    test::TempDir share;
    auto file = std::make_shared<BadgeScopeFile>(share.path());
    // The key excludeGlobs is missing, so the file is unreadable as a whole although its root is
    // the one published below. It must not pass for an equal scope and be left as it is.
    test::makeFile(share.path(), "scope.json", R"({"version":1,"include":["/a"],"exclude":[]})");
    EXPECT_EQ(file->read(), std::nullopt);
    EXPECT_TRUE(BadgeScopePublisher(file).publish(policyWith({"/a"}, {})));
    ASSERT_TRUE(file->read().has_value());
    EXPECT_EQ(file->read()->include, std::vector<std::string>{"/a"});
}

TEST(BadgeScopeFile, MissingFileHasNoScopeAndNoStamp) {
    test::TempDir share;
    // Not even the folder exists; both calls answer nullopt and do not throw, since having no
    // scope yet is an ordinary state.
    BadgeScopeFile file(share / "nothing");
    EXPECT_EQ(file.read(), std::nullopt);
    EXPECT_EQ(file.stamp(), std::nullopt);
}

TEST(BadgeScopeFile, WriteFailureIsThrownAndTheOldFileStays) {
    test::TempDir share;
    test::makeFile(share.path(), "blocker", "not a folder");
    // The parent is a regular file, so the folder cannot be made and the write must fail.
    BadgeScopeFile file(share / "blocker/inner");
    EXPECT_THROW(file.write(BadgeScope({"/a"}, {}, {})), TarnwickError);
    // A folder that may no longer be written: thrown, the file as it was.
    test::TempDir folder;
    BadgeScopeFile good(folder.path());
    good.write(BadgeScope({"/a"}, {}, {}));
    // This mode forbids making entries in the folder but not writing into a file already there, so
    // the throw expected below means that a write needs a new entry. The mode is given back
    // afterwards so the folder can be emptied.
    ASSERT_EQ(::chmod(folder.path().c_str(), 0555), 0);
    EXPECT_THROW(good.write(BadgeScope({"/b"}, {}, {})), TarnwickError);
    ::chmod(folder.path().c_str(), 0755);
    // The old scope is still complete and readable after the failed write.
    EXPECT_EQ(good.read()->include, std::vector<std::string>{"/a"});
}

TEST(FinderShare, LookupOrder) {
    test::TempDir support;
    test::TempDir otherHome;
    test::TempDir dataHome;
    // The home is the last choice, so it is set throughout and must lose to the others wherever
    // they apply.
    test::ScopedEnv home("HOME", otherHome.path());
    {
        // The folder x is never made, so the ".." has to be resolved in the text of the path. The
        // support folder also wins over the data folder set beside it.
        test::ScopedEnv env("TARNWICK_SUPPORT_DIR", support / "x/..");
        test::ScopedEnv data("XDG_DATA_HOME", dataHome.path());
        EXPECT_EQ(FinderShare::directory(), support / "group");
    }
    // Neither form of the variable names a folder, so the lookup passes on to the next choice.
    for (const std::optional<std::string>& value : {std::optional<std::string>(""), std::optional<std::string>()}) {
        test::ScopedEnv env("TARNWICK_SUPPORT_DIR", value);
        EXPECT_EQ(FinderShare::group(), std::nullopt);
        // No app-group container here: the data folder of the base directories.
        {
            test::ScopedEnv data("XDG_DATA_HOME", dataHome.path());
            EXPECT_EQ(FinderShare::directory(), dataHome / "Tarnwick/group");
        }
        // An unset data folder and a relative one lead alike to the home, as the XDG rules accept
        // absolute paths only.
        for (const std::optional<std::string>& data : {std::optional<std::string>(), std::optional<std::string>("rel")}) {
            test::ScopedEnv dataEnv("XDG_DATA_HOME", data);
            EXPECT_EQ(FinderShare::directory(), otherHome / FinderShare::relativePath);
            // Spelled out beside the constant, so a change of relativePath does not go unnoticed.
            EXPECT_EQ(FinderShare::directory(), otherHome / ".local/share/Tarnwick/group");
        }
    }
}

TEST(StatCompressionFlag, OnlyARegularFileWithTheFlag) {
    test::ScopedEmulatedCompression emulated;  // the flag of an empty file lives in its record
    TARNWICK_REQUIRE_XFS(xfs);
    std::string compressed = test::makeFile(xfs.path(), "compressed", "");
    ASSERT_EQ(sys::lchflags(compressed, sys::UF_COMPRESSED), 0);
    std::string plain = test::makeFile(xfs.path(), "plain", "data");
    // The link points at the flagged file, so following it would answer true; the false expected
    // below shows that the link itself is judged.
    ASSERT_EQ(::symlink(compressed.c_str(), (xfs / "link").c_str()), 0);

    StatCompressionFlag flags;
    EXPECT_TRUE(flags.isCompressed(compressed));
    EXPECT_FALSE(flags.isCompressed(plain));
    EXPECT_FALSE(flags.isCompressed(xfs / "link"));
    // A folder and a missing path give false as well, so a caller need not check beforehand what
    // the path is.
    EXPECT_FALSE(flags.isCompressed(xfs.path()));
    EXPECT_FALSE(flags.isCompressed(xfs / "missing"));
}

}  // namespace
}  // namespace tarnwick
