/*
 * Tests how PathPolicy sorts paths into built-in excluded, excluded by a rule, in scope or outside
 * the include roots, and how it judges a file's status for compression. The tests typically fix
 * HOME and related variables through PolicyEnvironment, build a policy from roots, a minimum size
 * and rulesOf(), then run a table of cases through it. The environment has to be set before the
 * policy is built, since the built-in places derive from it. Several tests need real folders,
 * links, a btrfs subvolume or a second user, because the answers there depend on the file system
 * and not on the path text alone.
 */
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "Foundation/MountedVolumes.hpp"
#include "Platform/FileStatus.hpp"
#include "Platform/SysConstants.hpp"
#include "Platform/Trash.hpp"
#include "Settings/Explain.hpp"
#include "Settings/PathPolicy.hpp"
#include "Settings/Settings.hpp"
#include "Support/OtherUser.hpp"
#include "Support/TestVolumes.hpp"

namespace tarnwick {

// Failures name the verdict instead of its bytes.
void PrintTo(const PathPolicy::Verdict& verdict, std::ostream* out) {
    // The enumerator's value indexes this array, so the names must stand in the order of
    // Verdict::Kind, and a new kind needs a name here or the read runs past the end. The function
    // stays outside the unnamed namespace because gtest finds it by argument-dependent lookup in
    // the namespace of PathPolicy.
    static const char* const kinds[] = {"builtInExcluded", "excluded", "inScope", "outsideInclude"};
    *out << kinds[static_cast<int>(verdict.kind())] << "(" << verdict.detail() << ")";
}

namespace {

using Verdict = PathPolicy::Verdict;

// Wraps the rules in otherwise default Settings, from which a RuleSet is built. The order given is
// kept and matters: a compressAll() ahead of a skip changes what the skip does.
RuleSet rulesOf(std::vector<SettingsRule> rules) {
    Settings settings;
    settings.rules = std::move(rules);
    return RuleSet(settings);
}

// A rule with an action and no pattern. Placed before skip rules, it keeps them from pruning whole
// folders.
SettingsRule compressAll() { return SettingsRule(SettingsRule::Action::compress); }

// A home folder of its own, and no support folder that could cover the test paths.
struct PolicyEnvironment {
    // Members are initialised in the order they are declared, so the folder must come before
    // homeEnv, which reads its path. Destruction runs the other way round: the variables are
    // released before the folder they point to.
    test::TempDir home;
    test::ScopedEnv homeEnv{"HOME", home.path()};
    // nullopt unsets a variable. Values inherited from the machine running the tests would
    // otherwise move the support, data and cache folders away from the ~/.local/share and ~/.cache
    // paths the tests expect.
    test::ScopedEnv supportEnv{"TARNWICK_SUPPORT_DIR", std::nullopt};
    test::ScopedEnv dataEnv{"XDG_DATA_HOME", std::nullopt};
    test::ScopedEnv cacheEnv{"XDG_CACHE_HOME", std::nullopt};
};

// The root is compared as written: "/a/" holds "/a/b" but not "/a", and both "/" and "" hold
// whatever the table tries. A match must end at a path component, so "/Applications" does not hold
// "/Applications2". Composed and decomposed accents count as equal, while bytes that are not UTF-8
// are compared as they are.
TEST(PathPolicy, ContainsTheRootAndBelowButNoPrefixSibling) {
    struct Case {
        std::string root;
        std::string path;
        bool expected;
    };
    const std::string decomposed = "/Users/e\xCC\x81";  // e + combining acute
    const std::string precomposed = "/Users/\xC3\xA9";  // é
    // In the table the literal for é followed by 2 is split in two, because a hex escape swallows
    // the hex digits after it: "\xA92" would be read as one escape that does not fit a char.
    const std::vector<Case> cases = {
        {"/Applications", "/Applications", true},
        {"/Applications", "/Applications/Mail.app", true},
        {"/Applications", "/Applications2", false},
        {"/Applications", "/Applications2/x", false},
        {"/Applications", "/Applic", false},
        {"/a/", "/a/b", true},
        {"/a/", "/a", false},
        {"/", "/anything/at/all", true},
        {"", "/x", true},
        {"", "", true},
        {decomposed, precomposed, true},
        {decomposed, precomposed + "/Documents/a.txt", true},
        {precomposed, decomposed + "/x", true},
        {decomposed, precomposed + "x", false},
        {"/Users/\xC3\xA9", "/Users/\xC3\xA9" "2", false},
        {"/caf\xFF", "/caf\xFF/x", true},  // not UTF-8: bytes
        {decomposed, "/Users/f", false},   // an ASCII difference before the root's accent
        {decomposed, "/Users", false},     // the path ends inside the root
        {"/Users/e", precomposed, false},  // é is not e in any spelling
    };
    for (const Case& c : cases) EXPECT_EQ(PathPolicy::contains(c.root, c.path), c.expected) << c.root << " | " << c.path;
}

// Exclusions come before the include roots: the photo library below /Users/u lies under neither
// root of top, yet its verdict is excluded and not outsideInclude. The three policies differ only
// in how their skips take effect: top prunes by prefix and glob, below has a compress rule in
// front that stops the pruning, and named has a pattern without a leading "/" or "~", which
// becomes a glob.
TEST(PathPolicy, VerdictDecidesInOrder) {
    PolicyEnvironment env;
    const std::string home = env.home.path();
    SettingsRule movies = SettingsRule::skip("~/Movies");
    SettingsRule library = SettingsRule::skip("*.photoslibrary");
    SettingsRule relative = SettingsRule::skip("Movies");
    PathPolicy top({home, "/Applications"}, 16384, rulesOf({movies, library}));
    PathPolicy below({home, "/Applications"}, 16384, rulesOf({compressAll(), movies, library}));
    PathPolicy named({home}, 16384, rulesOf({relative}));

    struct Case {
        const char* what;
        // A reference, so the three policies above must outlive the table.
        const PathPolicy& policy;
        std::string path;
        Verdict verdict;
        // The flags are not each other's opposites. A path outside the roots is neither excluded
        // nor in scope, and one skipped below a compress rule is in scope and user-excluded at
        // once. A backup counts as user-excluded although its verdict is built-in, while a system
        // folder does not.
        bool excluded;
        bool inScope;
        bool userExcluded;
    };
    // The detail names the entry that decided. /usr/lib/x.so reports "/usr/lib" and
    // /usr/local/bin/x reports "/usr", so the narrower place must win over the wider one that also
    // holds the path.
    const std::vector<Case> cases = {
        {"a root itself", top, "/Applications", Verdict::inScope("/Applications"), false, true, false},
        {"a prefix sibling of a root", top, "/Applications2", Verdict::outsideInclude(), false, false, false},
        {"the first root that contains the path", top, home + "/a.txt", Verdict::inScope(home), false, true, false},
        {"the cache folder of the home", top, home + "/.cache/x/y", Verdict::builtInExcluded(home + "/.cache"), true,
         false, false},
        {"a backup before anything else", top, "/Volumes/X/Backups.backupdb/a",
         Verdict::builtInExcluded("backups"), true, false, true},
        {"a pruning prefix", top, home + "/Movies/m.mov", Verdict::excluded(home + "/Movies"), true, false, true},
        {"the pruning prefix itself", top, home + "/Movies", Verdict::excluded(home + "/Movies"), true, false, true},
        {"a sibling of the pruning prefix", top, home + "/Movies2/m", Verdict::inScope(home), false, true, false},
        {"a pruning glob", top, "/Users/u/Pictures/P.photoslibrary/a.jpg", Verdict::excluded("*.photoslibrary"), true,
         false, true},
        {"a prefix below a compress rule", below, home + "/Movies/m.mov", Verdict::inScope(home), false, true, true},
        {"a glob below a compress rule", below, home + "/P.photoslibrary/a", Verdict::inScope(home), false, true, true},
        {"a relative pattern is a glob", named, home + "/x/Movies/m", Verdict::excluded("Movies"), true, false, true},
        {"a system folder", top, "/usr/lib/x.so", Verdict::builtInExcluded("/usr/lib"), true, false, false},
        {"the rest of /usr", top, "/usr/local/bin/x", Verdict::builtInExcluded("/usr"), true, false, false},
        {"a relative path matches no root", top, "a/b", Verdict::outsideInclude(), false, false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.policy.verdict(c.path), c.verdict) << c.what;
        EXPECT_EQ(c.policy.isExcluded(c.path), c.excluded) << c.what;
        // Nothing in this table makes the directory test differ from the plain one, so both share
        // one expectation.
        EXPECT_EQ(c.policy.isExcludedDirectory(c.path), c.excluded) << c.what;
        EXPECT_EQ(c.policy.isInScope(c.path), c.inScope) << c.what;
        EXPECT_EQ(c.policy.isUserExcluded(c.path), c.userExcluded) << c.what;
    }
    // Shows where a skip prefix is kept. One that may prune stands in exclude; behind a compress
    // rule it is left out of exclude and stays in skipPrefixes, from where isUserExcluded can
    // still report it while the verdict remains in scope.
    EXPECT_TRUE(std::find(top.exclude.begin(), top.exclude.end(), home + "/Movies") != top.exclude.end());
    EXPECT_TRUE(std::find(below.exclude.begin(), below.exclude.end(), home + "/Movies") == below.exclude.end());
    EXPECT_EQ(below.skipPrefixes, std::vector<std::string>{home + "/Movies"});
    ASSERT_EQ(named.excludeGlobs.size(), 1u);
    EXPECT_TRUE(named.skipPrefixes.empty());
}

// isExcludedEntry relies on the walk having asked about the parent folders first. A glob is
// matched against the entry alone, so a.jpg inside the excluded library answers false; code
// holding an arbitrary path needs isExcluded instead. Built-in places still cover what lies below
// them, as /proc/1 shows.
TEST(PathPolicy, WalkerEntryTestMatchesTheEntryOnly) {
    PolicyEnvironment env;
    // One glob matches by the entry's name wherever it stands, the other by the full path with a
    // wildcard folder in the middle.
    PathPolicy policy({"/"}, 16384, rulesOf({SettingsRule::skip("*.photoslibrary"), SettingsRule::skip("/data/*/tmp")}));
    struct Case {
        std::string path;
        bool expected;
    };
    const std::vector<Case> cases = {
        {"/Users/u/Pictures/P.photoslibrary", true},
        {"/Users/u/Pictures/P.photoslibrary/a.jpg", false},  // the walk never gets here
        {"/data/x/tmp", true},
        {"/data/x/tmp/y", false},
        {"/Volumes/X/2024-01-15-123456.backup", true},
        {"/mnt/.MobileBackups", true},
        {"/proc/1", true},
        {"/usr/lib", true},
        {"/home/u/file", false},
    };
    for (const Case& c : cases) EXPECT_EQ(policy.isExcludedEntry(c.path), c.expected) << c.path;
}

TEST(PathPolicy, BuiltInListPutsTheLinuxPlacesFirstAndTheMacPlacesOnlyWhereTheyExist) {
    PolicyEnvironment env;
    test::TempDir support;
    const std::string home = env.home.path();
    const std::vector<std::string> macHome = {home + "/Library/Application Support/Tarnwick", home + "/Library/Caches",
                                              home + "/Library/Application Support/MobileSync", home + "/.Trash"};
    const auto listed = [](const std::vector<std::string>& list, const std::string& entry) {
        return std::find(list.begin(), list.end(), entry) != list.end();
    };
    std::vector<std::string> list;
    {
        // The ".." must be resolved, since the list is expected to hold the plain support.path().
        // The inner scope limits the variable to this one call; the lists and the policy further
        // down are built without it.
        test::ScopedEnv supportEnv("TARNWICK_SUPPORT_DIR", support / "x/..");
        list = PathPolicy::builtInExcludes();
    }
    // The default support folder stays listed even when the variable names another one, and comes
    // before it.
    const std::vector<std::string> linuxFirst = {home + "/.local/share/Tarnwick", support.path(), home + "/.cache",
                                                 home + "/.local/share/Trash"};
    // Must stop the test on a short list, because the next line steps four entries past begin().
    ASSERT_GE(list.size(), linuxFirst.size());
    EXPECT_EQ(std::vector<std::string>(list.begin(), list.begin() + 4), linuxFirst);
    const std::string uid = std::to_string(::getuid());
    // The braces need a single element type, so the plain literals are wrapped in std::string to
    // match the concatenated ones.
    for (const std::string& linux : {"/.Trash/" + uid, "/.Trash-" + uid, std::string("/proc"), std::string("/sys"),
                                     std::string("/dev"), std::string("/run")}) {
        EXPECT_TRUE(listed(list, linux)) << linux;
    }
    // No place that this machine lacks; the home's macOS places once they exist.
    for (const std::string& mac : macHome) EXPECT_FALSE(listed(list, mac)) << mac;
    // Only a place missing on this machine can be asserted as unlisted; where one exists the loop
    // makes no claim about it.
    for (const char* absent : {"/System", "/Library/Apple", "/Volumes/.timemachine", "/.Spotlight-V100"}) {
        sys::FileStatus status;
        if (sys::lstat(absent, &status) != 0) {
            EXPECT_FALSE(listed(list, absent)) << absent;
        }
    }
    // The list is worked out anew on each call, so creating the folders is enough for the second
    // call to include them.
    for (const std::string& mac : macHome) std::filesystem::create_directories(mac);
    list = PathPolicy::builtInExcludes();
    for (const std::string& mac : macHome) EXPECT_TRUE(listed(list, mac)) << mac;
    // If "/usr" were missing, find would return end() and the comparison would fail, so this
    // checks its presence as well as its order.
    EXPECT_LT(std::find(list.begin(), list.end(), "/usr"), std::find(list.begin(), list.end(), macHome.front()));

    // Built after the macOS folders were created; the ~/Library/Caches expectation below depends
    // on that.
    PathPolicy policy({"/"}, 16384, rulesOf({}));
    EXPECT_EQ(policy.verdict(home + "/.cache/thumbnails/a.png"), Verdict::builtInExcluded(home + "/.cache"));
    EXPECT_EQ(policy.verdict("/proc/self/status"), Verdict::builtInExcluded("/proc"));
    EXPECT_EQ(policy.verdict(home + "/.local/share/Tarnwick/state.sqlite"),
              Verdict::builtInExcluded(home + "/.local/share/Tarnwick"));
    EXPECT_EQ(policy.verdict(home + "/.local/share/Trash/files/a"),
              Verdict::builtInExcluded(home + "/.local/share/Trash"));
    EXPECT_EQ(policy.verdict(home + "/Library/Caches/a"), Verdict::builtInExcluded(home + "/Library/Caches"));
    EXPECT_EQ(policy.verdict(home + "/Documents/a"), Verdict::inScope("/"));
}

// However the support folder, the cache and the data folder are named (the
// default spelled out, with a trailing slash, through "~", or a link to it),
// each place is listed once, as the Scope tab and the settings report show
// the list.
TEST(PathPolicy, EachBuiltInPlaceIsListedOnce) {
    struct Case {
        const char* what;
        const char* variable;
        std::string value;
    };
    PolicyEnvironment env;
    const std::string home = env.home.path();
    // The link below needs a real folder to lead to, so that its name and the default can be
    // recognised as one place.
    for (const char* folder : {"/.local/share/Tarnwick", "/.cache", "/.local/share/Trash"})
        std::filesystem::create_directories(home + folder);
    ASSERT_EQ(::symlink((home + "/.local/share/Tarnwick").c_str(), (home + "/support-link").c_str()), 0);
    // An empty value stands for "leave the variable unset" and is turned into nullopt in the loop.
    const std::vector<Case> cases = {
        {"nothing set", "TARNWICK_SUPPORT_DIR", ""},
        {"the default support folder", "TARNWICK_SUPPORT_DIR", home + "/.local/share/Tarnwick"},
        {"the default with a trailing slash", "TARNWICK_SUPPORT_DIR", home + "/.local/share/Tarnwick/"},
        {"the default through ~", "TARNWICK_SUPPORT_DIR", "~/.local/share/Tarnwick"},
        {"a link to the default", "TARNWICK_SUPPORT_DIR", home + "/support-link"},
        {"the default cache", "XDG_CACHE_HOME", home + "/.cache"},
        {"the default data folder", "XDG_DATA_HOME", home + "/.local/share"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::ScopedEnv set(c.variable, c.value.empty() ? std::nullopt : std::optional<std::string>(c.value));
        // No roots, no rules and no minimum size: only the built-in lists are looked at.
        const PathPolicy policy({}, 0, rulesOf({}));
        for (const auto& list : {policy.builtIn, policy.presentBuiltIn()}) {
            // Sorting brings equal entries next to each other, which is what adjacent_find needs;
            // it is done on a copy because the list itself is const.
            std::vector<std::string> sorted = list;
            std::sort(sorted.begin(), sorted.end());
            const auto twice = std::adjacent_find(sorted.begin(), sorted.end());
            // The message is evaluated only when the expectation fails, and then twice is not
            // end(), so reading *twice is valid.
            EXPECT_TRUE(twice == sorted.end()) << "twice: " << *twice;
        }
        // Having no duplicates would also hold for a list that had lost the support folder, so its
        // single presence is checked separately.
        const auto shown = policy.presentBuiltIn();
        EXPECT_EQ(std::count(shown.begin(), shown.end(), home + "/.local/share/Tarnwick"), 1);
    }
}

TEST(PathPolicy, LinuxSystemFoldersAreBuiltIn) {
    PolicyEnvironment env;
    struct Case {
        std::string path;
        Verdict verdict;
    };
    // These policies have no skip rules, so a path is excluded exactly when its verdict is
    // built-in.
    const auto check = [](const PathPolicy& policy, const std::vector<Case>& cases, const std::string& what) {
        for (const Case& c : cases) {
            EXPECT_EQ(policy.verdict(c.path), c.verdict) << what << ": " << c.path;
            EXPECT_EQ(policy.isExcluded(c.path), c.verdict.kind() == Verdict::Kind::builtInExcluded)
                << what << ": " << c.path;
        }
    };
    // Holds wherever the home lies. /lib32, /lib64 and /libx32 need entries of their own because
    // "/lib" ends at a path component, and for the same reason /etcetera, /library and /optional
    // stay in scope.
    const std::vector<Case> everywhere = {
        {"/etc/shadow", Verdict::builtInExcluded("/etc")},
        {"/usr/local/share/doc/x", Verdict::builtInExcluded("/usr")},
        {"/usr/lib/x.so", Verdict::builtInExcluded("/usr/lib")},
        {"/boot/vmlinuz", Verdict::builtInExcluded("/boot")},
        {"/lib/x86_64-linux-gnu/libc.so.6", Verdict::builtInExcluded("/lib")},
        {"/lib32/libc.so.6", Verdict::builtInExcluded("/lib32")},
        {"/lib64/ld-linux-x86-64.so.2", Verdict::builtInExcluded("/lib64")},
        {"/libx32/libc.so.6", Verdict::builtInExcluded("/libx32")},
        {"/bin/sh", Verdict::builtInExcluded("/bin")},
        {"/sbin/init", Verdict::builtInExcluded("/sbin")},
        {"/opt/app/data.bin", Verdict::builtInExcluded("/opt")},
        {"/srv/www/index.html", Verdict::builtInExcluded("/srv")},
        {"/etcetera/notes.txt", Verdict::inScope("/")},
        {"/library/book.txt", Verdict::inScope("/")},
        {"/optional/a", Verdict::inScope("/")},
        {"/variants/a", Verdict::inScope("/")},
        {"/home/tester/Documents/a.txt", Verdict::inScope("/")},
    };
    {
        // The home is only a name here and the test does not create it. The block ends this
        // value's life before HOME is set to the second home.
        test::ScopedEnv plainHome("HOME", "/home/tester");
        const PathPolicy policy({"/"}, 16384, rulesOf({}));
        check(policy, everywhere, "home outside /var");
        // With the home elsewhere /var is closed as a whole, including another person's folder in
        // /var/home.
        check(policy,
              {{"/var/lib/dpkg/status", Verdict::builtInExcluded("/var")},
               {"/var/log/syslog", Verdict::builtInExcluded("/var")},
               {"/var/home/someone/a.txt", Verdict::builtInExcluded("/var")}},
              "home outside /var");
    }

    // Image-based systems keep the home folders below /var: that way stays
    // open, every system folder beside it is closed.
    test::ScopedEnv varHome("HOME", "/var/home/tester");
    const PathPolicy policy({"/"}, 16384, rulesOf({}));
    check(policy, everywhere, "home below /var");
    check(policy,
          {{"/var/home/tester/Documents/a.txt", Verdict::inScope("/")},
           {"/var/lib/dpkg/status", Verdict::builtInExcluded("/var/lib")},
           {"/var/log/syslog", Verdict::builtInExcluded("/var/log")},
           {"/var/cache/apt/pkgcache.bin", Verdict::builtInExcluded("/var/cache")}},
          "home below /var");
    // A single "/var" entry would cover the home as well, so it has to be replaced by entries for
    // the folders beside it, such as /var/lib and /var/log.
    EXPECT_TRUE(std::find(policy.builtIn.begin(), policy.builtIn.end(), "/var") == policy.builtIn.end());
}

TEST(PathPolicy, VolumeTrashFoldersOnlyForRealFileSystemsAndOnce) {
    const std::string trash = ".Trash-" + std::to_string(::getuid());
    // The mount point is the fifth field and the file system type follows the " - ". proc,
    // devtmpfs, devpts, cgroup and tmpfs must yield nothing; /mnt/data is mounted twice and must
    // appear once. The stick below /run stays although /run itself is a dropped tmpfs, because
    // each mount is judged by its own type.
    const std::vector<MountEntry> table = MountedVolumes::parseMountInfo(
        "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
        "23 22 0:21 / /proc rw shared:5 - proc proc rw\n"
        "24 22 0:5 / /dev rw shared:2 - devtmpfs udev rw\n"
        "25 24 0:22 / /dev/pts rw shared:3 - devpts devpts rw\n"
        "26 24 0:22 / /dev/pts rw shared:3 - devpts devpts rw\n"
        "27 22 0:23 / /sys/fs/cgroup/memory rw shared:4 - cgroup cgroup rw,memory\n"
        "28 22 0:24 / /run rw shared:6 - tmpfs tmpfs rw\n"
        "29 22 8:17 / /mnt/data rw shared:7 - xfs /dev/sdb1 rw\n"
        "30 22 8:17 / /mnt/data rw shared:8 - xfs /dev/sdb1 rw\n"
        "31 22 8:33 / /run/media/u/STICK rw shared:9 - vfat /dev/sdc1 rw\n"
        "32 22 8:49 / /home rw shared:10 - btrfs /dev/sdd1 rw\n");
    const std::string shared = ".Trash/" + std::to_string(::getuid());
    // Results follow the table's order, with the shared .Trash/uid before .Trash-uid for each
    // mount. The root mount must not produce a double slash.
    EXPECT_EQ(PathPolicy::volumeTrashFolders(table),
              (std::vector<std::string>{"/" + shared, "/" + trash, "/mnt/data/" + shared, "/mnt/data/" + trash,
                                        "/run/media/u/STICK/" + shared, "/run/media/u/STICK/" + trash,
                                        "/home/" + shared, "/home/" + trash}));

    // The user id must match as a whole component: for user 1000, ".Trash/10000" is somebody
    // else's folder. The shared ".Trash" without an id is not this user's either, and the home's
    // own Trash has a different form.
    EXPECT_TRUE(PathPolicy::isVolumeTrash("/" + trash));
    EXPECT_TRUE(PathPolicy::isVolumeTrash("/mnt/data/" + trash));
    EXPECT_TRUE(PathPolicy::isVolumeTrash("/mnt/data/" + shared));
    EXPECT_FALSE(PathPolicy::isVolumeTrash("/mnt/data/" + shared + "0"));
    EXPECT_FALSE(PathPolicy::isVolumeTrash("/mnt/data/.Trash"));
    EXPECT_FALSE(PathPolicy::isVolumeTrash("/mnt/data/" + trash + "x"));
    EXPECT_FALSE(PathPolicy::isVolumeTrash("/mnt/data/x" + trash));
    EXPECT_FALSE(PathPolicy::isVolumeTrash("/home/u/.local/share/Trash"));
}

TEST(PathPolicy, SupportFolderNamedByTheEnvironmentIsBuiltIn) {
    PolicyEnvironment env;
    test::TempDir support;
    test::ScopedEnv supportEnv("TARNWICK_SUPPORT_DIR", support.path());
    PathPolicy policy({"/"}, 16384, rulesOf({}));
    EXPECT_EQ(policy.verdict(support / "journal/x"), Verdict::builtInExcluded(support.path()));
}

TEST(PathPolicy, RootsAndPrefixesAreStandardised) {
    PolicyEnvironment env;
    // Neither path is created, so this is a matter of text: in "/data/./a/../b/" the "." drops
    // out, "a/.." cancels and the trailing slash goes, leaving "/data/b". The second root is then
    // equal to the first, and both are kept.
    PathPolicy policy({"/data/./a/../b/", "/data/b"}, 4096, rulesOf({SettingsRule::skip("/data/b/x/../y/")}));
    EXPECT_EQ(policy.include, (std::vector<std::string>{"/data/b", "/data/b"}));
    // The user's prefix comes first in exclude.
    EXPECT_EQ(policy.exclude.front(), "/data/b/y");
    EXPECT_EQ(policy.verdict("/data/b/y/z"), Verdict::excluded("/data/b/y"));
    EXPECT_EQ(policy.minSize, 4096);
}

TEST(PathPolicy, DefaultsWatchTheHomeFolder) {
    PolicyEnvironment env;
    PathPolicy policy = PathPolicy::defaults();
    EXPECT_EQ(policy.include, (std::vector<std::string>{env.home.path()}));
    EXPECT_EQ(policy.minSize, 16384);
    EXPECT_EQ(policy.rules, RuleSet());
}

// Describes a regular file with one link, owned by the current user, with the flags left at their
// default. It passes the status tests if the size does, so a case that changes one field shows the
// effect of that field alone.
sys::FileStatus candidateStatus(std::int64_t size) {
    sys::FileStatus status;
    status.size = size;
    status.nlink = 1;
    status.uid = ::getuid();
    status.mode = S_IFREG | 0644;
    return status;
}

TEST(PathPolicy, CandidateTestsFromTheStatus) {
    PolicyEnvironment env;
    test::TempDir dir;
    // The file holds 10 bytes while the statuses claim 16384 or more: size, links, flags and owner
    // are taken from the status passed in, not read again from disk.
    std::string file = test::makeFile(dir.path(), "f", std::string(10, 'x'));
    PathPolicy policy({dir.path()}, 16384, rulesOf({}));
    struct Case {
        const char* what;
        sys::FileStatus status;
        bool expected;
    };
    // Takes the status by value, so each case gets its own altered copy.
    auto with = [](sys::FileStatus status, auto change) {
        change(status);
        return status;
    };
    // The minimum is inclusive: 16384 passes and 16383 does not. The refused cases other than the
    // size one use 20000 bytes, so that size cannot be the reason. Hidden and no-dump are the
    // flags shown to be harmless; compressed, dataless, immutable and tracked each refuse the
    // file.
    const std::vector<Case> cases = {
        {"exactly the minimum size, hidden", with(candidateStatus(16384), [](auto& s) { s.flags = sys::UF_HIDDEN; }), true},
        {"no-dump is allowed", with(candidateStatus(16384), [](auto& s) { s.flags = sys::UF_NODUMP; }), true},
        {"one byte too small", candidateStatus(16383), false},
        {"two hard links", with(candidateStatus(20000), [](auto& s) { s.nlink = 2; }), false},
        {"compressed", with(candidateStatus(20000), [](auto& s) { s.flags = sys::UF_COMPRESSED; }), false},
        {"dataless", with(candidateStatus(20000), [](auto& s) { s.flags = sys::SF_DATALESS; }), false},
        {"immutable", with(candidateStatus(20000), [](auto& s) { s.flags = sys::UF_IMMUTABLE; }), false},
        {"tracked", with(candidateStatus(20000), [](auto& s) { s.flags = sys::UF_TRACKED; }), false},
        {"another owner", with(candidateStatus(20000), [](auto& s) { s.uid = ::getuid() + 1; }), false},
    };
    for (const Case& c : cases) EXPECT_EQ(policy.isCandidate(c.status, file), c.expected) << c.what;
    // A fitting status is not enough: the path itself is consulted too, and a file that is missing
    // is no candidate.
    EXPECT_FALSE(policy.isCandidate(candidateStatus(20000), dir / "missing"));
}

// Root may write anything; the write test only means something for another user.
// Playing two users needs root.
TEST(PathPolicyAsRoot, CandidateNeedsWriteAccessAsAnOrdinaryUser) {
    TARNWICK_REQUIRE_ROOT("playing two users");
    test::TempDir dir;
    // The child has to pass through this folder as another user; otherwise neither file would be
    // within its reach and the writable one would be refused.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    std::string writable = test::makeFile(dir.path(), "writable", "x");
    std::string readOnly = test::makeFile(dir.path(), "readonly", "x");
    const uid_t nobody = 65534;
    // Both files go to the child's user, so the owner test passes for both and the write
    // permission is the only difference left.
    ASSERT_EQ(::chown(writable.c_str(), nobody, nobody), 0);
    ASSERT_EQ(::chown(readOnly.c_str(), nobody, nobody), 0);
    ASSERT_EQ(::chmod(readOnly.c_str(), 0444), 0);

    // Giving up root cannot be undone within a process, so a child does it and the test runner
    // keeps its rights. A failed expectation in the child would not reach the parent's results;
    // the exit code carries the outcome instead. _exit skips the destructors and exit handlers
    // inherited from the parent.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group has to change first: once the user id is dropped, the right to change the
        // group is gone.
        if (::setgid(nobody) != 0 || ::setuid(nobody) != 0) ::_exit(10);
        // The minimum of 1 lets the one-byte files pass the size test.
        PathPolicy policy({dir.path()}, 1, RuleSet());
        sys::FileStatus status;
        status.size = 1;
        status.nlink = 1;
        status.uid = nobody;
        if (!policy.isCandidate(status, writable)) ::_exit(11);
        if (policy.isCandidate(status, readOnly)) ::_exit(12);
        ::_exit(0);
    }
    int result = 0;
    ASSERT_EQ(::waitpid(child, &result, 0), child);
    // The exit code is meaningful only after a normal exit; a child killed by a signal stops the
    // test here.
    ASSERT_TRUE(WIFEXITED(result));
    EXPECT_EQ(WEXITSTATUS(result), 0) << "10: could not drop to nobody, 11: writable refused, 12: read-only accepted";
}

TEST(PathPolicy, CopiesShareTheBackupProbe) {
    PolicyEnvironment env;
    PathPolicy policy({"/"}, 1, rulesOf({}));
    PathPolicy copy = policy;
    // The two policies built from the same arguments compare unequal below, so this compares which
    // probe is held and not what it contains. A copy shares its source's probe, a separately built
    // policy gets its own.
    EXPECT_EQ(copy.backupVolumes, policy.backupVolumes);
    PathPolicy other({"/"}, 1, rulesOf({}));
    EXPECT_NE(other.backupVolumes, policy.backupVolumes);
}

// The home the password database gives this user, whether or not it exists.
std::string passwordHome() {
    // getpwuid_r puts the entry's strings into this buffer and pw_dir points into it. The returned
    // std::string copies the text before the buffer is released.
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    // A user without an entry is reported as success with a null result, so both have to be
    // checked. Either way the caller gets an empty string.
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return {};
    return found->pw_dir;
}

// With HOME unset or empty every part of the program uses the password
// database's home, the Trash included.
TEST(PathPolicy, WithoutAHomeVariableTheTrashAndCacheOfThePasswordHomeAreBuiltIn) {
    PolicyEnvironment env;
    const std::string home = passwordHome();
    // An empty home would turn the expectations below into paths such as "/.cache", so the test
    // stops here.
    ASSERT_FALSE(home.empty());
    // Unset and empty are separate states of the variable and must lead to the same home. The
    // inner guard replaces the temporary HOME set by env, whose other unset variables still apply.
    for (const std::optional<std::string>& value : {std::optional<std::string>(), std::optional<std::string>("")}) {
        test::ScopedEnv homeEnv("HOME", value);
        const std::string what = value ? "HOME empty" : "HOME unset";
        EXPECT_EQ(sys::Trash::homeFolder(), home + "/.local/share/Trash") << what;
        const PathPolicy policy({"/"}, 16384, rulesOf({}));
        EXPECT_EQ(policy.verdict(home + "/.local/share/Trash/files/a.txt"),
                  Verdict::builtInExcluded(home + "/.local/share/Trash"))
            << what;
        EXPECT_EQ(policy.verdict(home + "/.cache/a.txt"), Verdict::builtInExcluded(home + "/.cache")) << what;
        EXPECT_EQ(policy.verdict(home + "/.local/share/Tarnwick/state.sqlite"),
                  Verdict::builtInExcluded(home + "/.local/share/Tarnwick"))
            << what;
        EXPECT_EQ(policy.verdict(home + "/Documents/a.txt"), Verdict::inScope("/")) << what;
    }
}

// The Trash puts an item of a btrfs subvolume into the subvolume's own top
// folder (a rename cannot leave a subvolume), which no mount point names.
TEST(PathPolicy, ATrashInTheTopOfASubvolumeIsBuiltInAndOneInAPlainFolderIsNot) {
    // Also provides volume, the mounted btrfs folder used below.
    TARNWICK_REQUIRE_BTRFS(volume);
    PolicyEnvironment env;
    const std::string sub = volume / "Sub";
    ASSERT_EQ(std::system(("btrfs -q subvolume create '" + sub + "'").c_str()), 0);
    ASSERT_EQ(::mkdir((volume / "plain").c_str(), 0755), 0);
    const std::string uid = std::to_string(::getuid());
    const std::string own = sub + "/.Trash-" + uid;
    const std::string shared = sub + "/.Trash/" + uid;
    const PathPolicy policy({volume.path()}, 16384, rulesOf({}));
    struct Case {
        std::string path;
        Verdict verdict;
    };
    // The Trash folders are not created; what counts is the folder they would stand in. Directly
    // in Sub, the top of a subvolume, they are built-in. In Sub/proj or in the ordinary folder
    // plain the same name is user data and stays in scope, as does a name with another user's id.
    const std::vector<Case> cases = {
        {own, Verdict::builtInExcluded(own)},
        {own + "/files/node_modules/pkg/index.js", Verdict::builtInExcluded(own)},
        {shared + "/files/a.txt", Verdict::builtInExcluded(shared)},
        {sub + "/proj/.Trash-" + uid + "/files/a.txt", Verdict::inScope(volume.path())},
        {volume / "plain/.Trash-" + uid + "/files/a.txt", Verdict::inScope(volume.path())},
        {sub + "/.Trash-" + uid + "0/files/a.txt", Verdict::inScope(volume.path())},
        {sub + "/.Trash/" + uid + "0/a.txt", Verdict::inScope(volume.path())},
        {sub + "/proj/index.js", Verdict::inScope(volume.path())},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(policy.verdict(c.path), c.verdict) << c.path;
        const bool excluded = c.verdict.kind() == Verdict::Kind::builtInExcluded;
        EXPECT_EQ(policy.isExcluded(c.path), excluded) << c.path;
        EXPECT_EQ(policy.isInScope(c.path), !excluded) << c.path;
        EXPECT_EQ(policy.isBuiltInExcluded(c.path), excluded) << c.path;
    }
    // A walk that reaches the folder leaves it out.
    EXPECT_TRUE(policy.isExcludedEntry(own));
    EXPECT_TRUE(policy.isExcludedEntry(shared));
    // The "/" binds before the "+", so the id is appended as text to the joined path and does not
    // become a component of its own.
    EXPECT_FALSE(policy.isExcludedEntry(volume / "plain/.Trash-" + uid));
}

// A Trash or cache moved elsewhere and linked back (as dotfile managers and
// users short of space do) is walked under its real path: the excludes hold
// there too, and explain says so on both paths. With the home itself reached
// through a link (/home a link to /var/home), a walk of the home as named
// meets the real place spelled through that link: they hold there as well.
TEST(PathPolicy, ATrashOrCacheReachedThroughALinkIsBuiltInAtItsRealPlace) {
    struct Case {
        std::string what;
        std::string link;    // below the home
        std::string target;  // the link's text
        std::string real;    // what the link leads to, below the home
        std::string inside;  // a file below the link
    };
    // Relative link texts resolve from the link's own folder: "../../TrashStore" in .local/share
    // leads to TrashStore in the home. In the data folder case the link sits above the Trash, so
    // resolving only the last component would miss it. "/SUPPORT" is a marker for an absolute
    // target, which is known only once the home exists.
    const std::vector<Case> cases = {
        {"Trash", ".local/share/Trash", "../../TrashStore", "TrashStore", "files/old.txt"},
        {"cache", ".cache", "realcache", "realcache", "app/blob.bin"},
        {"data folder", ".local", "dotfiles/local", "dotfiles/local", "share/Trash/files/old.txt"},
        {"support folder", ".local/share/Tarnwick", "/SUPPORT", "elsewhere/Tarnwick", "state.sqlite"},
    };
    for (const bool linkedHome : {false, true}) {
    for (const Case& c : cases) {
        SCOPED_TRACE(linkedHome ? "home reached through a link" : "home at its real path");
        // Created anew for each case, so no link or folder from an earlier case is left in the
        // home.
        PolicyEnvironment env;
        const std::string realHome = env.home.path();
        test::TempDir above;
        const std::string named = above / "home";
        if (linkedHome) {
            ASSERT_EQ(::symlink(realHome.c_str(), named.c_str()), 0);
        }
        test::ScopedEnv homeVar{"HOME", linkedHome ? named : realHome};
        const std::string home = realHome;
        const std::string link = home + "/" + c.link;
        const std::string real = home + "/" + c.real;
        // The link's parent must exist, but the link's own name must stay free for symlink().
        std::filesystem::create_directories(std::filesystem::path(link).parent_path());
        std::filesystem::create_directories(real);
        const std::string text = c.target == "/SUPPORT" ? real : c.target;
        ASSERT_EQ(::symlink(text.c_str(), link.c_str()), 0) << c.what;
        const std::string viaReal = real + "/" + c.inside;
        std::filesystem::create_directories(std::filesystem::path(viaReal).parent_path());
        test::makeFile(std::filesystem::path(viaReal).parent_path(), std::filesystem::path(viaReal).filename(), "x");

        // The path a walk from the include root would produce. With the linked home and the Trash
        // case it is named/TrashStore/files/old.txt: through the home's link, but not through the
        // Trash's.
        const std::string walked = linkedHome ? named + "/" + c.real + "/" + c.inside : viaReal;
        const PathPolicy policy({linkedHome ? named : home}, 16384, rulesOf({}));
        EXPECT_TRUE(policy.isExcluded(walked)) << c.what << ": " << walked;
        // Asks about the file's folder, as a walk does before it goes down into it.
        EXPECT_TRUE(policy.isExcludedEntry(walked.substr(0, walked.rfind('/')))) << c.what << ": " << walked;
        EXPECT_EQ(policy.verdict(walked).kind(), Verdict::Kind::builtInExcluded) << c.what << ": " << walked;
        const Verdict verdict = policy.verdict(viaReal);
        EXPECT_EQ(verdict.kind(), Verdict::Kind::builtInExcluded) << c.what << ": " << viaReal;
        // The place reported must hold the path in its real spelling; naming only the link would
        // not explain this path to a user. Which folder it is may vary, as in the data folder
        // case, so containment is checked and not an exact name.
        EXPECT_TRUE(PathPolicy::contains(verdict.detail(), viaReal)) << c.what << ": " << verdict.detail();
        EXPECT_TRUE(policy.isExcluded(viaReal)) << c.what;
        EXPECT_TRUE(policy.isBuiltInExcluded(viaReal)) << c.what;
        EXPECT_TRUE(policy.isExcludedEntry(verdict.detail())) << c.what;
        // With the linked home the include root is the link's name, so inScope(home) cannot be the
        // verdict there.
        if (!linkedHome) {
            EXPECT_EQ(policy.verdict(home + "/Documents/a.txt"), Verdict::inScope(home)) << c.what;
        }

        Settings settings;
        settings.include = {linkedHome ? named : home};
        // Explain works from the settings and not from the policy above, so its answer is checked
        // for the real path, the path through the link and the walked path.
        for (const std::string& path : {viaReal, link + "/" + c.inside, walked}) {
            const auto lines = Explain::lines(path, settings);
            ASSERT_GE(lines.size(), 2u) << c.what;
            // rfind with position 0 can match only at the start, so this tests for a prefix.
            EXPECT_EQ(lines[1].rfind("not touched: built-in exclude ", 0), 0u) << c.what << ": " << path << ": " << lines[1];
        }
    }
    }
}

// A home reached through a link: a rule written from "~/" holds for the home
// as written and for its real place, where cleanup and the walks of a real
// root meet the files, in the engine's scope, its per-file rules and explain.
TEST(PathPolicy, RulesWrittenFromTheHomeHoldAtTheHomesRealPlaceToo) {
    test::TempDir dir;
    const std::string real = dir / "real";
    const std::string linked = dir / "linked";
    for (const char* folder : {"keep", "kept2", "other"}) std::filesystem::create_directories(real + "/" + folder);
    ASSERT_EQ(::symlink(real.c_str(), linked.c_str()), 0);
    // HOME must be the link here, which PolicyEnvironment does not offer, so its other variables
    // are unset by hand.
    test::ScopedEnv homeEnv{"HOME", linked};
    test::ScopedEnv supportEnv{"TARNWICK_SUPPORT_DIR", std::nullopt};
    test::ScopedEnv dataEnv{"XDG_DATA_HOME", std::nullopt};
    test::ScopedEnv cacheEnv{"XDG_CACHE_HOME", std::nullopt};
    Settings settings;
    // Both spellings are roots, so no case is outside the include list and the rules alone make
    // the difference.
    settings.include = {linked, real};
    // The first rule is a plain prefix, the second a glob; both must be carried over to the real
    // home. "keeping" checks that neither reaches too far: it only shares letters with "keep" and
    // does not match "kept*".
    settings.rules = {SettingsRule::skip("~/keep"), SettingsRule::skip("~/kept*")};
    const RuleSet rules(settings);
    const PathPolicy policy(settings.include, 16384, rules);
    struct Case {
        std::string path;
        bool skipped;
    };
    const std::vector<Case> cases = {
        {linked + "/keep/a.txt", true},   {real + "/keep/a.txt", true},   {linked + "/kept2/a.txt", true},
        {real + "/kept2/a.txt", true},    {real + "/other/a.txt", false}, {real + "/keeping/a.txt", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(policy.verdict(c.path).kind() == Verdict::Kind::excluded, c.skipped) << testing::PrintToString(policy.verdict(c.path));
        EXPECT_EQ(policy.isExcluded(c.path), c.skipped);
        EXPECT_EQ(policy.isUserExcluded(c.path), c.skipped);
        // Cuts the file name off, so the skipped folder itself is tested, as a walk would meet it.
        EXPECT_EQ(policy.isExcludedEntry(c.path.substr(0, c.path.rfind('/'))), c.skipped);
        // The per-file rules must agree with the pruning, or a file reached without a walk would
        // be treated differently.
        EXPECT_EQ(rules.effective(c.path, 100000, 0644).skip, c.skipped);
        const auto lines = Explain::lines(c.path, settings);
        ASSERT_GE(lines.size(), 2u);
        // A skipped path has the include root on its second line; a path that is not skipped must
        // not begin that line this way.
        EXPECT_EQ(lines[1].rfind("under include root ", 0) == 0, c.skipped) << lines[1];
    }
}

}  // namespace
}  // namespace tarnwick
