/*
 * Checks how folder grants are accepted, saved, restored and turned into the roots a scan may use.
 * Granting asks a SecurityScopedAccess for a bookmark and writes path and bookmark to a JSON file;
 * a later GrantStore reads that file, and its entries report lost until startAll resolves the
 * bookmarks into active, stale or lost. Tests that need odd resolutions use a scripted access
 * object and a handwritten grants file, while others go through SystemSecurityScope with real
 * folders in a temporary directory. The last tests follow the paths onward into Settings and into
 * BookmarkScope, which lets through only what lies inside an active grant.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Foundation/Clock.hpp"
#include "Foundation/SystemSecurityScope.hpp"
#include "Platform/PosixError.hpp"
#include "Settings/BookmarkScope.hpp"
#include "Settings/DefaultScope.hpp"
#include "Settings/GrantError.hpp"
#include "Settings/GrantRules.hpp"
#include "Settings/GrantStore.hpp"
#include "Settings/GrantSync.hpp"
#include "Support/TestVolumes.hpp"

namespace tarnwick {
namespace {
using test::readText;

std::string makeFolder(const std::string& path) {
    // EXPECT rather than ASSERT, because GoogleTest's fatal assertions work only in functions
    // returning void. mkdir creates one level, so the parent must exist, and a folder that is
    // already there counts as a failure.
    EXPECT_EQ(::mkdir(path.c_str(), 0755), 0) << path;
    return path;
}

// Bookmarks that are the path itself; resolution answers as told.
class FakeAccess final : public SecurityScopedAccess {
public:
    // Matched against the path stored in the bookmark, before any move is applied.
    std::set<std::string> unresolvable;
    // Matched against the path after a move, so a moved folder is stale only if its new path is
    // listed here.
    std::set<std::string> stale;
    std::map<std::string, std::string> movedTo;
    bool refuseBookmarks = false;
    std::vector<std::string> starts;
    std::vector<std::string> stops;

    std::vector<std::uint8_t> makeBookmark(const std::string& path) override {
        if (refuseBookmarks) throw PosixError("bookmark " + path, EACCES);
        // The bookmark is the bytes of the path exactly as passed in, trailing slash included, so
        // tests can write one by hand and tell from its bytes which spelling was bookmarked.
        return std::vector<std::uint8_t>(path.begin(), path.end());
    }
    ResolvedBookmark resolveAndStart(std::span<const std::uint8_t> bookmark) override {
        std::string path(bookmark.begin(), bookmark.end());
        // Throws before anything is recorded in starts: a bookmark that fails to resolve has begun
        // no access and needs no matching stop.
        if (unresolvable.count(path)) throw PosixError("resolve bookmark " + path, ENOENT);
        if (auto moved = movedTo.find(path); moved != movedTo.end()) path = moved->second;
        starts.push_back(path);
        return {path, stale.count(path) != 0};
    }
    void stopAccess(const std::string& path) override { stops.push_back(path); }
};

// The real scope, except that bookmarks may be refused after the first grants.
class RenewalRefused final : public SecurityScopedAccess {
public:
    SystemSecurityScope real;
    // Switched on after the first grants, so that bookmarks exist but a stale one cannot be
    // replaced. Resolving and stopping still reach the real scope.
    bool refuse = false;
    std::vector<std::uint8_t> makeBookmark(const std::string& path) override {
        if (refuse) throw PosixError("bookmark " + path, EPERM);
        return real.makeBookmark(path);
    }
    ResolvedBookmark resolveAndStart(std::span<const std::uint8_t> bookmark) override {
        return real.resolveAndStart(bookmark);
    }
    void stopAccess(const std::string& path) override { real.stopAccess(path); }
};

// Builds the text of a grants file from pairs of path and raw bookmark bytes. The Base64 is
// encoded here by hand, so a test can pair any path with any bookmark without going through
// GrantStore::grant.
std::string grantsFile(const std::vector<std::pair<std::string, std::string>>& grants, int version = 1) {
    nlohmann::json list = nlohmann::json::array();
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (const auto& [path, bookmark] : grants) {
        std::string encoded;
        for (std::size_t i = 0; i < bookmark.size(); i += 3) {
            // Three bytes are packed into 24 bits and cut into four 6-bit indexes. The cast to an
            // unsigned byte matters where char is signed: a byte of 0x80 or more would otherwise
            // turn negative and spill ones over the rest of the chunk.
            std::uint32_t chunk = static_cast<std::uint8_t>(bookmark[i]) << 16;
            if (i + 1 < bookmark.size()) chunk |= static_cast<std::uint8_t>(bookmark[i + 1]) << 8;
            if (i + 2 < bookmark.size()) chunk |= static_cast<std::uint8_t>(bookmark[i + 2]);
            encoded += alphabet[(chunk >> 18) & 63];
            encoded += alphabet[(chunk >> 12) & 63];
            // A short last group is padded with '='. For "/a" the bytes 2F 61 give the chunk
            // 2F6100, indexes 11, 54 and 4, and so "L2E=".
            encoded += i + 1 < bookmark.size() ? alphabet[(chunk >> 6) & 63] : '=';
            encoded += i + 2 < bookmark.size() ? alphabet[chunk & 63] : '=';
        }
        list.push_back({{"path", path}, {"bookmark", encoded}});
    }
    return nlohmann::json{{"version", version}, {"grants", list}}.dump();
}

TEST(GrantRules, ProblemsOfFolders) {
    const std::string apps = GrantRules::applicationsProblem;
    const std::string system = GrantRules::systemFolderProblem;
    const std::string relative = GrantRules::relativeProblem;
    struct Case {
        std::string path;
        // nullopt means the rules have nothing against the folder.
        std::optional<std::string> problem;
    };
    const std::vector<Case> cases = {
        {"/Applications", apps},
        {"/Applications/Utilities", apps},
        {"/applications/utilities", apps},
        {"/APPLICATIONS/", apps},
        {"/x/../Applications", apps},
        {"/System/Volumes/Data/Applications/Tool.app", apps},
        {"/Applications2", std::nullopt},
        {"/System", system},
        {"/system/volumes", system},
        {"/System/Volumes/Data/", system},
        {"/System/Library", std::nullopt},
        {"/home/ann", std::nullopt},
        {"home/ann", relative},
        {"", relative},
    };
    // The cases pin matching by whole path components, without regard to case and after ".." is
    // resolved: "/x/../Applications" is refused, "/Applications2" is not. Under /System only some
    // folders are refused, as "/System/Library" passes. The path is printed on failure to identify
    // the case.
    for (const Case& c : cases) EXPECT_EQ(GrantRules::problem(c.path), c.problem) << c.path;

    EXPECT_EQ(GrantRules::normalize("/a/./b/../c/"), "/a/c");
    EXPECT_TRUE(GrantRules::isWholeDisk("/"));
    EXPECT_TRUE(GrantRules::isWholeDisk("/a/.."));
    EXPECT_FALSE(GrantRules::isWholeDisk("/a"));
}

TEST(GrantRules, WholeDiskRootsAreGrantableDefaultRoots) {
    std::vector<std::string> defaults = DefaultScope::roots(DefaultScope::realHome(), FolderProbe{});
    std::vector<std::string> roots = GrantRules::wholeDiskRoots();
    std::vector<std::string> expected;
    // The expected list is the default roots with the refused ones filtered out, in the same
    // order, so the test holds whatever roots the machine running it has.
    for (const std::string& root : defaults)
        if (!GrantRules::problem(root)) expected.push_back(root);
    EXPECT_EQ(roots, expected);
}

TEST(GrantStore, GrantingTwiceKeepsOneEntryAtTheEnd) {
    test::TempDir dir;
    std::string a = makeFolder(dir / "a");
    std::string b = makeFolder(dir / "b");
    auto access = std::make_shared<SystemSecurityScope>();
    GrantStore store(dir / "support/grants.json", access);
    // grant returns the normalized path, here without the trailing slash, and that is the form it
    // stores.
    EXPECT_EQ(store.grant(a + "/"), a);
    EXPECT_EQ(store.grant(b), b);
    // The third spelling normalizes to the first folder, so its entry moves behind b instead of
    // being added again.
    EXPECT_EQ(store.grant(dir / "b/../a"), a);
    EXPECT_EQ(store.statuses(), (std::vector<GrantStatus>{{b, GrantState::active}, {a, GrantState::active}}));

    // The file holds the same, and a new store reads it back.
    auto json = nlohmann::json::parse(readText(dir / "support/grants.json"));
    EXPECT_EQ(json["version"], 1);
    // ASSERT stops the test here if the count is wrong, since the lines below index into the
    // array.
    ASSERT_EQ(json["grants"].size(), 2u);
    EXPECT_EQ(json["grants"][1]["path"], a);
    GrantStore again(dir / "support/grants.json", access);
    EXPECT_EQ(again.loadProblem(), std::nullopt);
    ASSERT_EQ(again.entries().size(), 2u);
    EXPECT_EQ(again.entries()[1].path, a);
    // Equal bytes show that the bookmark survives the trip through Base64 in the file.
    EXPECT_EQ(again.entries()[1].bookmark, store.entries()[1].bookmark);
    // Until started, every entry reports lost.
    EXPECT_EQ(again.statuses(), (std::vector<GrantStatus>{{b, GrantState::lost}, {a, GrantState::lost}}));
    again.startAll();
    EXPECT_EQ(again.activePaths(), (std::vector<std::string>{b, a}));
}

TEST(GrantStore, GrantRefusals) {
    test::TempDir dir;
    std::string file = test::makeFile(dir.path(), "file", "x");
    auto access = std::make_shared<FakeAccess>();
    GrantStore store(dir / "grants.json", access);
    struct Case {
        std::string path;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"/Applications", GrantRules::applicationsProblem},  // refused before the folder is looked at
        {"/", GrantStore::wholeDiskProblem},
        {"relative", "Not a folder: " + GrantRules::normalize("relative")},  // taken against the current folder
        {file, "Not a folder: " + file},
        {dir / "missing", "Not a folder: " + (dir / "missing")},
    };
    // A try block instead of EXPECT_THROW, because the message has to be compared as well as the
    // type.
    for (const Case& c : cases) {
        try {
            store.grant(c.path);
            ADD_FAILURE() << c.path << " was granted";
        } catch (const GrantError& error) {
            EXPECT_EQ(error.message(), c.message);
        }
    }
    access->refuseBookmarks = true;
    try {
        // The temporary directory is a real folder that no rule refuses, so the grant gets as far
        // as asking for the bookmark and fails there.
        store.grant(dir.path());
        ADD_FAILURE() << "granted without a bookmark";
    } catch (const GrantError& error) {
        EXPECT_EQ(error.message(), "Could not keep access to " + dir.path() + ": bookmark " + dir.path() +
                                       ": Permission denied (errno " + std::to_string(EACCES) + ")");
    }
    EXPECT_TRUE(store.entries().empty());
    // A refused grant leaves no trace on disk either: the file is not created until there is
    // something to save.
    EXPECT_NE(::access((dir / "grants.json").c_str(), F_OK), 0);
}

TEST(GrantStore, SaveFailureKeepsEntriesAndStates) {
    test::TempDir dir;
    std::string folder = makeFolder(dir / "a");
    test::makeFile(dir.path(), "blocker", "not a folder");
    auto access = std::make_shared<FakeAccess>();
    // "blocker" is a regular file, so nothing can be created beneath it and every save fails,
    // whatever the user's permissions.
    GrantStore store(dir / "blocker/grants.json", access);
    try {
        store.grant(folder);
        ADD_FAILURE() << "granted without saving";
    } catch (const GrantError& error) {
        EXPECT_EQ(error.message().rfind("Could not save the folder list: ", 0), 0u) << error.message();
    }
    EXPECT_TRUE(store.entries().empty());
    EXPECT_TRUE(store.statuses().empty());
    // The folder was never stored, yet revoking it throws, because revoke writes the file even
    // when no entry matches.
    EXPECT_THROW(store.revoke(folder), GrantError);

    // With no roots to grant, the result is empty on both sides, even for a store that cannot
    // save.
    GrantStore::WholeDiskResult result = store.grantWholeDisk({});
    EXPECT_TRUE(result.granted.empty());
    EXPECT_TRUE(result.failed.empty());
}

TEST(GrantStore, GrantWholeDiskReportsEachRoot) {
    test::TempDir dir;
    std::string a = makeFolder(dir / "a");
    auto access = std::make_shared<FakeAccess>();
    GrantStore store(dir / "grants.json", access);
    // One refused root does not stop the rest: the second is granted although the first fails, and
    // the failures come back keyed by path with their reasons. The granted path is reported
    // normalized, without the "/.".
    GrantStore::WholeDiskResult result = store.grantWholeDisk({"/Applications", a + "/.", "/", dir / "missing"});
    EXPECT_EQ(result.granted, std::vector<std::string>{a});
    EXPECT_EQ(result.failed, (std::map<std::string, std::string>{
                                 {"/Applications", GrantRules::applicationsProblem},
                                 {"/", GrantStore::wholeDiskProblem},
                                 {dir / "missing", "Not a folder: " + (dir / "missing")}}));
}

TEST(GrantStore, RevokeRewritesTheFileAndStopsAnActiveGrant) {
    test::TempDir dir;
    std::string a = makeFolder(dir / "a");
    auto access = std::make_shared<FakeAccess>();
    GrantStore store(dir / "grants.json", access);
    store.grant(a);
    struct stat before {};
    ASSERT_EQ(::stat((dir / "grants.json").c_str(), &before), 0);

    store.revoke(dir / "never");
    struct stat after {};
    ASSERT_EQ(::stat((dir / "grants.json").c_str(), &after), 0);
    // A different inode means a new file took the place of the old one, rather than the old one
    // being overwritten in place.
    EXPECT_NE(after.st_ino, before.st_ino);  // written again
    EXPECT_EQ(store.statuses(), (std::vector<GrantStatus>{{a, GrantState::active}}));
    EXPECT_TRUE(access->stops.empty());

    store.revoke(a + "/");
    EXPECT_TRUE(store.entries().empty());
    EXPECT_EQ(access->stops, std::vector<std::string>{a});
    EXPECT_EQ(nlohmann::json::parse(readText(dir / "grants.json"))["grants"].size(), 0u);
}

TEST(GrantStore, DamagedFileIsMovedAsideAndReported) {
    test::TempDir dir;
    // The half second is dropped in the names of files moved aside, which carry whole seconds.
    auto clock = std::make_shared<VirtualClock>(1700000000.5);
    auto access = std::make_shared<FakeAccess>();
    const std::string file = dir / "grants.json";
    struct Case {
        std::string content;
        std::string problem;
    };
    const std::vector<Case> cases = {
        {R"({"version":1})", R"(the key "grants" is missing)"},
        {R"({"grants":[]})", R"(the key "version" is missing)"},
        {R"({"version":1,"grants":[{"path":"/a"}]})", "grants[0].bookmark is missing or not a string"},
        {R"({"version":1,"grants":[{"path":"/a","bookmark":"@@@@"}]})", "grants[0].bookmark is not Base64"},
    };
    std::vector<std::string> keptAs;
    for (const Case& c : cases) {
        // The previous round moved the file away, so the name is free again.
        test::makeFile(dir.path(), "grants.json", c.content);
        GrantStore store(file, access, clock);
        EXPECT_TRUE(store.entries().empty());
        // Every one in the same second: none overwrites an earlier one.
        std::string target = file + ".damaged-1700000000";
        // The first file kept in a given second has no counter, and the following ones get -1, -2
        // and -3.
        if (!keptAs.empty()) target.append("-").append(std::to_string(keptAs.size()));
        EXPECT_EQ(store.loadProblem(), "grants file is not readable: " + c.problem + "; kept as " + target);
        keptAs.push_back(target);
        EXPECT_NE(::access(file.c_str(), F_OK), 0);
    }
    // Read only after the last round, so that a file overwritten by a later one would show up
    // here.
    for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(readText(keptAs[i]), cases[i].content);

    test::makeFile(dir.path(), "grants.json", "not json");
    GrantStore syntax(file, access, clock);
    ASSERT_TRUE(syntax.loadProblem().has_value());
    // Only the prefix is compared, since the rest depends on the JSON parser's wording.
    EXPECT_EQ(syntax.loadProblem()->rfind("grants file is not readable: ", 0), 0u);
}

TEST(GrantStore, AnyVersionAndUnknownKeysAreRead) {
    test::TempDir dir;
    auto access = std::make_shared<FakeAccess>();
    // Version 3 instead of the 1 that the store writes: the key must be present, but its value
    // does not keep the entries from loading.
    nlohmann::json content = nlohmann::json::parse(grantsFile({{"/data/a", "/data/a"}}, 3));
    content["extra"] = true;
    content["grants"][0]["note"] = "x";
    test::makeFile(dir.path(), "grants.json", content.dump());
    GrantStore store(dir / "grants.json", access);
    EXPECT_EQ(store.loadProblem(), std::nullopt);
    ASSERT_EQ(store.entries().size(), 1u);
    EXPECT_EQ(store.entries()[0].path, "/data/a");
    EXPECT_EQ(store.entries()[0].bookmark, (std::vector<std::uint8_t>{'/', 'd', 'a', 't', 'a', '/', 'a'}));
}

TEST(GrantStore, DeletedFolderIsLostAndReplacedFolderIsStale) {
    test::TempDir dir;
    std::string kept = makeFolder(dir / "kept");
    std::string deleted = makeFolder(dir / "deleted");
    std::string replaced = makeFolder(dir / "replaced");
    auto access = std::make_shared<RenewalRefused>();
    GrantStore store(dir / "grants.json", access);
    store.grant(kept);
    store.grant(deleted);
    store.grant(replaced);
    auto before = store.entries();

    ASSERT_EQ(::rmdir(deleted.c_str()), 0);
    makeFolder(dir / "other");
    // rename may replace an empty directory, so the path stays the same while the folder behind it
    // is another one. Both existed at once, so they cannot share an inode.
    ASSERT_EQ(std::rename((dir / "other").c_str(), replaced.c_str()), 0);
    // Without this, startAll would renew the stale bookmark and report the replaced folder as
    // active.
    access->refuse = true;

    GrantStore relaunched(dir / "grants.json", access);
    relaunched.startAll();
    EXPECT_EQ(relaunched.statuses(), (std::vector<GrantStatus>{{kept, GrantState::active},
                                                               {deleted, GrantState::lost},
                                                               {replaced, GrantState::stale}}));
    EXPECT_EQ(relaunched.activePaths(), std::vector<std::string>{kept});
    // Both kept with their old bookmarks, in the file too.
    EXPECT_EQ(relaunched.entries(), before);
    // A third store reads the file afresh, showing that startAll did not drop or alter the two
    // troubled entries on disk.
    EXPECT_EQ(GrantStore(dir / "grants.json", access).entries(), before);
}

TEST(GrantStore, StartAllFollowsWhatTheBookmarksResolveTo) {
    test::TempDir dir;
    auto access = std::make_shared<FakeAccess>();
    access->unresolvable = {"/gone"};
    access->stale = {"/stale"};
    // Three kinds of move: to a free path, onto a folder that is already granted, and into a
    // folder the rules refuse. The first keeps its entry under the new path; the other two lose
    // theirs, leaving four of six.
    access->movedTo = {{"/old", "/new/"}, {"/twin", "/same"}, {"/sneaky", "/Applications/x"}};
    test::makeFile(dir.path(), "grants.json",
                   grantsFile({{"/same", "/same"},
                               {"/gone", "/gone"},
                               {"/old", "/old"},
                               {"/twin", "/twin"},
                               {"/stale", "/stale"},
                               {"/sneaky", "/sneaky"}}));
    GrantStore store(dir / "grants.json", access);
    store.startAll();
    // A moved folder is bookmarked again under its new path; a renewed stale one is active.
    EXPECT_EQ(store.statuses(), (std::vector<GrantStatus>{{"/same", GrantState::active},
                                                          {"/gone", GrantState::lost},
                                                          {"/new", GrantState::active},
                                                          {"/stale", GrantState::active}}));
    auto entries = store.entries();
    ASSERT_EQ(entries.size(), 4u);
    // The trailing slash shows that the bookmark is made from the path as resolved, while the
    // entry itself holds the normalized "/new".
    EXPECT_EQ(entries[2].bookmark, (std::vector<std::uint8_t>{'/', 'n', 'e', 'w', '/'}));
    // Only the forbidden folder's access is stopped: the twin of /same shares
    // its access, which must stay.
    EXPECT_EQ(access->stops, std::vector<std::string>{"/Applications/x"});

    store.stopAll();
    // Stops come in path order, not entry order, and use the normalized path. "/gone" is absent
    // because its access never began.
    EXPECT_EQ(access->stops, (std::vector<std::string>{"/Applications/x", "/new", "/same", "/stale"}));
    for (const GrantStatus& status : store.statuses()) EXPECT_EQ(status.state, GrantState::lost);
    // Stopping changes the states only; the grants remain and could be started again.
    EXPECT_EQ(store.entries().size(), 4u);
}

TEST(GrantStore, TwinGrantsKeepTheirSharedAccess) {
    test::TempDir dir;
    std::string folder = makeFolder(dir / "a");
    // Declared before the scope whose hook refers to it, so it is destroyed after the scope.
    std::vector<std::string> stops;
    auto access = std::make_shared<SystemSecurityScope>(
        SystemSecurityScope::Hooks{{}, [&](const std::string& p) { stops.push_back(p); }});
    auto bookmark = access->makeBookmark(folder);
    // Both entries carry the same bookmark, so the second resolves to the first one's folder
    // although "b" does not exist.
    test::makeFile(dir.path(), "grants.json",
                   grantsFile({{folder, std::string(bookmark.begin(), bookmark.end())},
                               {dir / "b", std::string(bookmark.begin(), bookmark.end())}}));
    GrantStore store(dir / "grants.json", access);
    store.startAll();
    EXPECT_EQ(store.statuses(), (std::vector<GrantStatus>{{folder, GrantState::active}}));
    EXPECT_TRUE(stops.empty());
    store.stopAll();
    // One stop for the one remaining entry, although two bookmarks were resolved to this folder.
    EXPECT_EQ(stops, std::vector<std::string>{folder});
}

TEST(GrantStore, StaleBookmarkThatCannotBeRenewedStopsAccess) {
    test::TempDir dir;
    auto access = std::make_shared<FakeAccess>();
    access->stale = {"/s"};
    test::makeFile(dir.path(), "grants.json", grantsFile({{"/s", "/s"}}));
    GrantStore store(dir / "grants.json", access);
    access->refuseBookmarks = true;
    store.startAll();
    EXPECT_EQ(store.statuses(), (std::vector<GrantStatus>{{"/s", GrantState::stale}}));
    // Access began when the bookmark resolved, so it is ended at once when the renewal fails; a
    // stale entry holds no access.
    EXPECT_EQ(access->stops, std::vector<std::string>{"/s"});
    store.stopAll();
    EXPECT_EQ(access->stops, std::vector<std::string>{"/s"});  // only active grants are stopped
}

TEST(GrantSync, IncludeFollowsTheGrants) {
    // With no grants the list holds a placeholder path instead of being empty.
    EXPECT_EQ(GrantSync::include({}), std::vector<std::string>{"/.tarnwick-no-granted-folder"});
    EXPECT_EQ(GrantSync::include({"/a", "/b"}), (std::vector<std::string>{"/a", "/b"}));
    Settings settings;
    settings.dryRun = false;
    Settings synced = GrantSync::synced(settings, {"/a"});
    EXPECT_EQ(synced.include, std::vector<std::string>{"/a"});
    // Putting the old include back must restore equality, which proves that synced changed no
    // other compared field, dryRun among them.
    synced.include = settings.include;
    EXPECT_EQ(synced, settings);
}

TEST(BookmarkScope, KeepsConfiguredRootsInsideActiveGrants) {
    test::TempDir dir;
    auto access = std::make_shared<FakeAccess>();
    access->unresolvable = {"/Users/bob"};
    test::makeFile(dir.path(), "grants.json", grantsFile({{"/Users/ann", "/Users/ann"}, {"/Users/bob", "/Users/bob"}}));
    // The scope shares this store, so it sees the states change when startAll runs later.
    auto store = std::make_shared<GrantStore>(dir / "grants.json", access);
    BookmarkScope scope(store);
    EXPECT_TRUE(scope.include({"/Users/ann"}).empty());  // nothing active before the start
    store->startAll();
    // Kept roots are normalized and stay in the order given. "/Users/annex" only shares leading
    // text with the grant, "/" contains the grant instead of lying inside it, and "/Users/bob/x"
    // belongs to a grant that is lost.
    EXPECT_EQ(scope.include({"/Users/ann/Documents/", "/Users/annex", "/", "/Users/ann", "/Users/bob/x",
                             "/Users/ann/../ann/Music", "/Applications"}),
              (std::vector<std::string>{"/Users/ann/Documents", "/Users/ann", "/Users/ann/Music"}));
    // Even with an active grant there are no default roots; folders come from the configured list
    // alone.
    EXPECT_TRUE(scope.defaultRoots().empty());
}

}  // namespace
}  // namespace tarnwick
