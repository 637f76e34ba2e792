/*
 * Builds small folder trees with exact modification times and checks which of them a collector
 * reports as waste items, with what sizes, ages and owning entries. A tree reaches the collector
 * in one of two ways: a walk that calls visit and leave for each folder, or collectWhole on a
 * single place; takeFinished then hands over the completed items. Several tests run both ways
 * against one expected result, since they must agree. Clock, open files and user id are passed in,
 * so ages are exact and awkward conditions can be staged. Files must be created before their
 * folder is aged, because adding an entry renews the folder's own modification time.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <fts.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <unordered_set>
#include <vector>

#include "Foundation/LibprocOpenFileProbe.hpp"
#include "Foundation/OpenFilesUnknown.hpp"
#include "Platform/FileStatus.hpp"
#include "Platform/FileTimes.hpp"
#include "Settings/PathPolicy.hpp"
#include "Settings/Settings.hpp"
#include "Support/DiskUsage.hpp"
#include "Support/OtherUser.hpp"
#include "Support/TestVolumes.hpp"
#include "Waste/WasteCollector.hpp"
#include "Waste/WasteLimits.hpp"
#include "Waste/WasteLinkMemory.hpp"

namespace tarnwick {
namespace collector_tests {

// The clock of every collector here returns this value, so a file's age is exactly what the test
// set and does not drift while the test runs.
constexpr std::int64_t now = 1'700'000'000;
constexpr std::int64_t day = 86400;
constexpr std::uint32_t nobody = test::otherUser;

// The default of one day equals the least age that WasteLimits accepts. Risk is low and no tool is
// set; tests that need otherwise change the returned entry.
WasteEntry entry(const std::string& id, const std::string& category, WasteEntry::Kind kind, const std::string& pattern,
                 std::int64_t days = 1) {
    return {id, category, kind, pattern, days, WasteEntry::Risk::low, "r", "l", std::nullopt, "catalog"};
}

// Call this on a folder after its contents are complete, since creating, linking or removing an
// entry in it sets its modification time to the present.
void setAge(const std::string& path, std::int64_t mtime) {
    ASSERT_EQ(sys::setModifiedAndAccessed(path, sys::Timespec{mtime, 0}, sys::Timespec{mtime, 0}), 0) << path;
}

// Creating the file also renews the modification time of dir, so callers age the folder
// afterwards.
std::string makeAged(const std::string& dir, const std::string& name, std::size_t bytes, std::int64_t mtime) {
    const auto path = test::makeFile(dir, name, std::string(bytes, 'x'));
    setAge(path, mtime);
    return path;
}

// Disk usage, not file length: blocks are counted in units of 512 bytes, so a file of 100 bytes
// usually occupies more. Expected sizes are taken from the file system this way because block
// sizes differ between volumes.
std::int64_t allocated(const std::string& path) {
    sys::FileStatus status;
    EXPECT_EQ(sys::lstat(path, &status), 0) << path;
    return status.blocks * 512;
}

PathPolicy policyOver(const std::string& root) {
    Settings settings;
    // With no rules left, what is suggested depends on the entries and on the files, not on the
    // default settings.
    settings.rules.clear();
    return PathPolicy({root}, 0, RuleSet(settings));
}

// Feeds a collector as the engine's scanner does: folders before their
// contents, the end of each folder, unreadable folders.
void scan(WasteCollector& collector, const std::string& root) {
    // fts_open takes pointers to writable characters, so the root is copied into a buffer with its
    // own terminating zero.
    std::vector<char> text(root.begin(), root.end());
    text.push_back('\0');
    char* paths[] = {text.data(), nullptr};
    // FTS_NOCHDIR keeps the working directory unchanged while the collector looks at files in
    // between, FTS_PHYSICAL reports links instead of following them, and FTS_XDEV stays on the
    // volume of the root.
    FTS* walk = ::fts_open(paths, FTS_NOCHDIR | FTS_PHYSICAL | FTS_XDEV, nullptr);
    ASSERT_NE(walk, nullptr);
    while (FTSENT* ent = ::fts_read(walk)) {
        const std::string path(ent->fts_path, ent->fts_pathlen);
        switch (ent->fts_info) {
            case FTS_D:
            case FTS_F:
            case FTS_SL:
            case FTS_SLNONE:
            case FTS_DEFAULT:
                // A folder arrives here in pre-order, before its contents, so an item it opens is
                // already there when its files are visited.
                collector.visit(path, ent->fts_name, WasteCollector::status(*ent->fts_statp));
                break;
            case FTS_DP: collector.leave(path); break;
            case FTS_DNR:
            case FTS_ERR:
                // An unreadable folder was already visited in pre-order and gets no FTS_DP
                // afterwards, so it has to be left here. The mark comes first because leaving is
                // what finishes an item.
                collector.markUnreliable();
                collector.leave(path);
                break;
            default: break;
        }
    }
    ::fts_close(walk);
}

// Gives each test an empty home folder and points HOME at it, so that patterns starting with ~
// match inside the temporary folder.
class WasteCollectorTest : public ::testing::Test {
protected:
    WasteCollectorTest() : home_("HOME", dir / "home") { ::mkdir(home().c_str(), 0755); }
    std::string home() const { return dir / "home"; }

    WasteCollector collector(std::vector<WasteEntry> entries, std::unordered_set<std::string> open = {},
                             std::uint32_t uid = ::geteuid()) {
        // The set of open files is captured by value, so the callback stays valid after this
        // method returns.
        return WasteCollector(WasteMatcher(std::move(entries), policyOver(home())), [] { return now; },
                              [open] { return open; }, uid);
    }

    // The items that a scan of the home folder finishes.
    std::vector<WasteItem> scanned(std::vector<WasteEntry> entries) {
        auto c = collector(std::move(entries));
        scan(c, home());
        return c.takeFinished();
    }

    // Must stay above home_: members are built in this order, and home_ takes its value from dir.
    test::TempDir dir;
    test::ScopedEnv home_;
};

// One way of measuring: a scan, or places one after another as the targeted
// walk measures them.
struct Measuring {
    const char* how;
    // Called once per test run of the case, and returns finished items, so both ways of measuring
    // can share one loop of checks.
    std::function<std::vector<WasteItem>()> measure;
};

TEST(WasteLimits, CutoffKeepsADayAtLeastAndSaturatesHugeAges) {
    // Zero and negative ages are raised to one day: for both, the cutoff is 1,700,000,000 - 86,400
    // = 1,699,913,600.
    EXPECT_EQ(WasteLimits::cutoff(now, 0), now - day);
    EXPECT_EQ(WasteLimits::cutoff(now, 1), now - day);
    EXPECT_EQ(WasteLimits::cutoff(now, 30), now - 30 * day);
    EXPECT_EQ(WasteLimits::cutoff(now, -5), now - day);
    // Days whose seconds overflow saturate: never old enough, not a wrapped
    // date in the future.
    EXPECT_EQ(WasteLimits::minimumAgeOf(INT64_MAX), INT64_MAX);
    // The largest number of days that fits is 106,751,991,167,300, which gives
    // 9,223,372,036,854,720,000 seconds, 55,807 below the limit. One more day would overflow, so
    // it saturates, while the line below still gets the exact product.
    EXPECT_EQ(WasteLimits::minimumAgeOf(INT64_MAX / 86400 + 1), INT64_MAX);
    EXPECT_EQ(WasteLimits::minimumAgeOf(INT64_MAX / 86400), INT64_MAX / 86400 * 86400);
    EXPECT_EQ(WasteLimits::cutoff(now, INT64_MAX), now - INT64_MAX);
    // Subtracting the largest age from a negative time would pass the lowest value, so the
    // subtraction saturates as well.
    EXPECT_EQ(WasteLimits::cutoff(-now, INT64_MAX), INT64_MIN);
    // The cutoff lies before 1970, so no file with an ordinary date is old enough.
    EXPECT_LT(WasteLimits::cutoff(now, INT64_MAX / 86400), 0);
}

TEST_F(WasteCollectorTest, AScanMeasuresClaimedFoldersAndFilesAsItems) {
    const std::string cache = home() + "/cache";
    ::mkdir(cache.c_str(), 0755);
    ::mkdir((cache + "/tool").c_str(), 0755);
    ::mkdir((cache + "/tool/inner").c_str(), 0755);
    const auto a = makeAged(cache + "/tool", "a", 9000, now - 10 * day);
    const auto b = makeAged(cache + "/tool/inner", "b", 5000, now - 5 * day);
    // A claim of another entry below an open item is an item of its own.
    const auto nested = makeAged(cache + "/tool", "nested.log", 100, now - 3 * day);
    // These come after the log was created, which had renewed the time of the tool folder. Without
    // them the folders themselves would look new.
    setAge(cache + "/tool/inner", now - 5 * day);
    setAge(cache + "/tool", now - 9 * day);
    const auto single = makeAged(cache, "single.bin", 3000, now - 3 * day);

    // The first pattern claims both the tool folder and single.bin, so a lone file becomes an item
    // just as a folder does. The cache folder above them is not claimed.
    auto c = collector({entry("caches", "user-caches", WasteEntry::Kind::path, "~/cache/*"),
                        entry("logs", "logs", WasteEntry::Kind::glob, "~/cache/tool/*.log")});
    scan(c, home());
    const auto items = c.takeFinished();
    ASSERT_EQ(items.size(), 3u);
    // A path that was not reported gives an empty item, so the checks below fail with readable
    // values instead of reading past the end.
    const auto find = [&](const std::string& path) {
        const auto it = std::find_if(items.begin(), items.end(), [&](const WasteItem& i) { return i.path == path; });
        return it == items.end() ? WasteItem{} : *it;
    };
    const WasteItem folder = find(cache + "/tool");
    const WasteItem file = find(single);
    const WasteItem log = find(nested);
    EXPECT_EQ(folder.path, cache + "/tool");
    EXPECT_EQ(folder.entry, "caches");
    // The files a and b; the log is counted in its own item alone.
    EXPECT_EQ(folder.files, 2);
    // A whole item also includes the blocks of its folders, the claimed one and those below it.
    EXPECT_EQ(folder.bytes, allocated(a) + allocated(b) + allocated(cache + "/tool") + allocated(cache + "/tool/inner"));
    // Moving the folder moves the log too: its age still counts.
    EXPECT_EQ(folder.newest, now - 3 * day);
    EXPECT_EQ(log.entry, "logs");
    EXPECT_EQ(log.bytes, allocated(nested));
    EXPECT_TRUE(folder.isDirectory);
    EXPECT_FALSE(folder.oldFilesOnly);
    sys::FileStatus st;
    ASSERT_EQ(sys::lstat(folder.path, &st), 0);
    // The item carries the identity of the folder, inode and device, as it was when measured.
    EXPECT_EQ(folder.ino, st.ino);
    EXPECT_EQ(folder.dev, WasteItem::device(st.dev));
    EXPECT_EQ(file.files, 1);
    EXPECT_FALSE(file.isDirectory);
    // Finished items are handed over once; a second call starts from an empty list.
    EXPECT_TRUE(c.takeFinished().empty());
}

// A cache folder whose children are claimed by a broad entry while more
// specific entries claim places inside some of them, and a project whose
// node_modules holds another node_modules of the same entry.
TEST_F(WasteCollectorTest, NestedPlacesAreItemsOfTheirMoreSpecificEntryAndEveryByteCountsOnce) {
    const std::string cache = home() + "/c";
    const std::string app = home() + "/app";
    // Parents stand before their children, so one pass of mkdir can create the whole tree.
    const std::vector<std::string> folders{cache, cache + "/thumbnails", cache + "/thumbnails/large",
                                           cache + "/thumbnails/normal", cache + "/browser", cache + "/browser/p1",
                                           cache + "/browser/p1/cache2", cache + "/other", app, app + "/node_modules",
                                           app + "/node_modules/dep", app + "/node_modules/dep/node_modules"};
    for (const auto& folder : folders) ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0) << folder;
    makeAged(cache + "/thumbnails/large", "l.png", 40000, now - 40 * day);
    makeAged(cache + "/thumbnails/normal", "n.png", 20000, now - 40 * day);
    makeAged(cache + "/thumbnails", "index", 3000, now - 40 * day);
    makeAged(cache + "/browser/p1/cache2", "entry", 50000, now - 40 * day);
    makeAged(cache + "/browser/p1", "prefs", 4000, now - 40 * day);
    makeAged(cache + "/other", "blob", 7000, now - 40 * day);
    // The modules pattern asks for a package.json beside node_modules. This one qualifies the
    // outer folder, and the one in dep qualifies the nested folder.
    makeAged(app, "package.json", 2, now - 40 * day);
    makeAged(app + "/node_modules/dep", "package.json", 2, now - 40 * day);
    makeAged(app + "/node_modules/dep/node_modules", "x.js", 9000, now - 40 * day);
    for (auto folder = folders.rbegin(); folder != folders.rend(); ++folder) setAge(*folder, now - 40 * day);
    // The first entry claims every child of the cache folder, and the next two claim places inside
    // two of those children. A file there is therefore covered by two patterns, and the more
    // specific one must win.
    const std::vector<WasteEntry> entries{
        entry("user-cache", "user-caches", WasteEntry::Kind::path, "~/c/*"),
        entry("thumbnails", "user-caches", WasteEntry::Kind::path, "~/c/thumbnails/*"),
        entry("browser", "browser-caches", WasteEntry::Kind::glob, "~/c/browser/*/cache2"),
        entry("modules", "dev-build-output", WasteEntry::Kind::name, "node_modules (folder next to package.json)")};

    const std::vector<Measuring> cases{
        {"a scan", [&] { return scanned(entries); }},
        {"one place after another, as the targeted walk measures them",
         [&] {
             // The order is mixed on purpose: thumbnails/large comes before the folder around it,
             // thumbnails/normal after it, and cache2 after browser. The result must not depend on
             // which of them is measured first.
             auto c = collector(entries);
             const std::vector<std::pair<std::string, std::string>> places{
                 {"thumbnails", cache + "/thumbnails/large"}, {"user-cache", cache + "/thumbnails"},
                 {"user-cache", cache + "/browser"},           {"browser", cache + "/browser/p1/cache2"},
                 {"user-cache", cache + "/other"},             {"thumbnails", cache + "/thumbnails/normal"},
                 {"modules", app + "/node_modules"}};
             std::vector<WasteItem> out;
             // Measuring an outer place also finishes the items inside it, so thumbnails/normal
             // can turn up again when its own turn comes. The first copy of each key is kept.
             std::unordered_set<std::string> seen;
             for (const auto& [id, place] : places) {
                 const auto it = std::find_if(entries.begin(), entries.end(), [&](const WasteEntry& e) { return e.id == id; });
                 // Nothing is excluded and no stop is requested, so the measurement has to run to
                 // its end and return true.
                 EXPECT_TRUE(c.collectWhole(place, *it, [](auto&) { return false; }, [] { return false; }));
                 for (auto& item : c.takeFinished())
                     if (seen.insert(item.key()).second) out.push_back(item);
             }
             return out;
         }},
    };
    for (const auto& c : cases) {
        const auto items = c.measure();
        std::map<std::string, std::string> byPath;
        std::int64_t sum = 0;
        for (const auto& item : items) {
            EXPECT_TRUE(byPath.emplace(item.path, item.entry).second) << c.how << ": " << item.path << " twice";
            sum += item.bytes;
        }
        // The thumbnails folder holds no file of its own: moving it would
        // only move items listed on their own, so it is not listed.
        const std::map<std::string, std::string> expected{
            {cache + "/thumbnails/large", "thumbnails"},
            {cache + "/thumbnails/normal", "thumbnails"}, {cache + "/thumbnails/index", "thumbnails"},
            {cache + "/browser", "user-cache"},
            {cache + "/browser/p1/cache2", "browser"},   {cache + "/other", "user-cache"},
            {app + "/node_modules", "modules"}};
        // The nested node_modules is missing from the expected map because the same entry claims
        // it and the outer one: it stays part of the outer item.
        EXPECT_EQ(byPath, expected) << c.how;
        std::vector<std::string> paths;
        for (const auto& [path, _] : byPath) paths.push_back(path);
        // The browser folder and the cache2 inside it are both in the list, so the sum agrees with
        // the disk usage of these paths when the nested 50,000-byte file is in one item and not in
        // both.
        EXPECT_EQ(sum, test::duTotal(paths)) << c.how;
    }
}

// Moving an item moves everything inside it. So an outer item states the
// places of other entries inside it (their bytes, files and highest risk),
// and it is suggested whole only when each of them could go by its own
// entry's rules; otherwise it offers its own old files only, which never
// include those places.
TEST_F(WasteCollectorTest, AnOuterItemStatesThePlacesOfOtherEntriesInsideIt) {
    const std::string c = home() + "/c";
    // Old enough for the entries that ask for 2 days, too young for the one that asks for 90.
    const std::int64_t old = now - 40 * day;
    // Each folder directly below c is one case: mail has an inner place that may go, only has no
    // file of its own, tooled holds a place that a tool cleans, and slowed holds a place that is
    // still too young.
    const std::vector<std::string> folders{c,           c + "/mail",    c + "/mail/keep", c + "/only",   c + "/only/keep",
                                           c + "/tooled", c + "/tooled/pip", c + "/slowed", c + "/slowed/slow"};
    for (const auto& folder : folders) ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0) << folder;
    makeAged(c + "/mail", "own", 10000, old);
    makeAged(c + "/mail/keep", "m", 30000, old);
    makeAged(c + "/only/keep", "x", 5000, old);
    makeAged(c + "/tooled", "own", 6000, old);
    makeAged(c + "/tooled/pip", "w", 8000, old);
    makeAged(c + "/slowed", "own", 7000, old);
    makeAged(c + "/slowed/slow", "s", 9000, old);  // 40 days: too young for its entry's 90
    for (auto folder = folders.rbegin(); folder != folders.rend(); ++folder) setAge(*folder, old);

    auto keep = entry("keep", "mail", WasteEntry::Kind::glob, "~/c/*/keep", 2);
    keep.risk = WasteEntry::Risk::high;
    auto slow = entry("slow", "backups", WasteEntry::Kind::glob, "~/c/*/slow", 90);
    slow.risk = WasteEntry::Risk::medium;
    auto tool = entry("tool", "dev-package-cache", WasteEntry::Kind::path, "~/c/tooled/pip", 2);
    // A place with a preferred tool is to be cleaned by that tool, so it must not be moved along
    // with the folder around it.
    tool.preferredTool = "pip cache purge";
    const auto box = entry("box", "user-caches", WasteEntry::Kind::path, "~/c/*", 2);
    const std::vector<WasteEntry> entries{box, keep, slow, tool};

    // The fields of an item that this test compares. The inner fields are zero, empty or without
    // value when the item states no place of another entry.
    struct Expected {
        std::string entry;
        std::int64_t bytes;
        std::int64_t files;
        bool oldFilesOnly;
        std::int64_t innerBytes;
        std::int64_t innerFiles;
        std::string innerEntry;
        std::optional<WasteEntry::Risk> innerRisk;
    };
    // Folders are counted just when they are named. Whole items therefore list their folder too,
    // while items of old files name the files alone, since the folder stays.
    const auto size = [&](std::initializer_list<std::string> paths) {
        std::int64_t sum = 0;
        for (const auto& path : paths) sum += allocated(path);
        return sum;
    };
    // Two places are absent. The folder only has nothing of its own to move, and slowed/slow is 40
    // days old where 90 are asked. Mail is the case that goes whole: its own bytes and those of
    // keep are stated separately, and the high risk comes from keep although box itself is low.
    const std::map<std::string, Expected> expected{
        {c + "/mail",
         {"box", size({c + "/mail", c + "/mail/own"}), 1, false, size({c + "/mail/keep", c + "/mail/keep/m"}), 1, "keep",
          WasteEntry::Risk::high}},
        {c + "/mail/keep", {"keep", size({c + "/mail/keep", c + "/mail/keep/m"}), 1, false, 0, 0, "", std::nullopt}},
        {c + "/only/keep", {"keep", size({c + "/only/keep", c + "/only/keep/x"}), 1, false, 0, 0, "", std::nullopt}},
        {c + "/tooled", {"box", size({c + "/tooled/own"}), 1, true, 0, 0, "", std::nullopt}},
        {c + "/tooled/pip", {"tool", size({c + "/tooled/pip", c + "/tooled/pip/w"}), 1, false, 0, 0, "", std::nullopt}},
        {c + "/slowed", {"box", size({c + "/slowed/own"}), 1, true, 0, 0, "", std::nullopt}},
    };

    const std::vector<Measuring> cases{
        {"a scan", [&] { return scanned(entries); }},
        {"each outer place whole, as the targeted walk measures them",
         [&] {
             // The explicit this is needed because the new variable hides the method of the same
             // name.
             auto collector = this->collector(entries);
             std::vector<WasteItem> out;
             // The inner places are not asked for, so their items have to come out of measuring
             // the outer ones.
             for (const auto* name : {"/mail", "/only", "/tooled", "/slowed"}) {
                 EXPECT_TRUE(collector.collectWhole(c + name, box, [](auto&) { return false; }, [] { return false; }));
                 for (auto& item : collector.takeFinished()) out.push_back(item);
             }
             return out;
         }},
    };
    for (const auto& k : cases) {
        std::map<std::string, Expected> found;
        for (const auto& item : k.measure())
            found.emplace(item.path, Expected{item.entry, item.bytes, item.files, item.oldFilesOnly, item.innerBytes,
                                              item.innerFiles, item.innerEntry, item.innerRisk});
        // The loop below looks up expected paths and would miss an extra item, so the count is
        // compared first.
        ASSERT_EQ(found.size(), expected.size()) << k.how;
        for (const auto& [path, want] : expected) {
            SCOPED_TRACE(std::string(k.how) + ": " + path);
            ASSERT_TRUE(found.count(path));
            const auto& got = found.at(path);
            EXPECT_EQ(got.entry, want.entry);
            EXPECT_EQ(got.bytes, want.bytes);
            EXPECT_EQ(got.files, want.files);
            EXPECT_EQ(got.oldFilesOnly, want.oldFilesOnly);
            EXPECT_EQ(got.innerBytes, want.innerBytes);
            EXPECT_EQ(got.innerFiles, want.innerFiles);
            EXPECT_EQ(got.innerEntry, want.innerEntry);
            EXPECT_EQ(got.innerRisk, want.innerRisk);
        }
    }
}

TEST_F(WasteCollectorTest, AHardLinkCountsOnceUnlessTheMemoryIsFull) {
    const std::string folder = home() + "/linked";
    ::mkdir(folder.c_str(), 0755);
    const auto a = makeAged(folder, "a", 20000, now - 9 * day);
    // A second name for the same inode. Linking renews the folder's time, hence the ageing after
    // it.
    ASSERT_EQ(::link(a.c_str(), (folder + "/b").c_str()), 0);
    setAge(folder, now - 9 * day);
    // No entries are needed, as collectWhole is told which entry the place belongs to.
    auto c = collector({});
    ASSERT_TRUE(c.collectWhole(folder, entry("e", "user-caches", WasteEntry::Kind::path, folder), [](auto&) { return false; },
                               [] { return false; }));
    const auto items = c.takeFinished();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].files, 1);
    // The blocks of the shared file appear once, although the folder lists it under two names.
    EXPECT_EQ(items[0].bytes, allocated(a) + allocated(folder));
}

// A file linked into two items counts once, in the item measured first:
// in one collector, and across collectors that share one memory; an item
// that is not suggested leaves it to the next.
TEST_F(WasteCollectorTest, AFileLinkedIntoTwoItemsCountsInTheFirstItemMeasured) {
    const std::string modules = home() + "/app/node_modules";
    const std::string store = home() + "/store";
    const std::string young = home() + "/young";
    for (const auto& folder : {home() + "/app", modules, store, young}) ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0) << folder;
    // One file with three names, one in each of the folders modules, store and young.
    const std::string module = makeAged(modules, "a.js", 20000, now - 40 * day);
    ASSERT_EQ(::link(module.c_str(), (store + "/a.js-linked").c_str()), 0);
    ASSERT_EQ(::link(module.c_str(), (young + "/a.js-linked").c_str()), 0);
    makeAged(store, "own.js", 3000, now - 40 * day);
    // One hour old where the entry asks for two days. Build output is not offered as single old
    // files either, so the folder yields no item.
    makeAged(young, "new.js", 100, now - 3600);  // keeps the folder from being suggested
    for (const auto& folder : {modules, store, young}) setAge(folder, now - 40 * day);
    // The pattern is a placeholder: the path is handed to collectWhole directly.
    const auto place = [](const std::string& id) { return entry(id, "dev-build-output", WasteEntry::Kind::path, "x", 2); };
    const std::int64_t linked = allocated(module);

    struct Case {
        const char* how;
        std::vector<std::pair<std::string, std::string>> places;  // entry id, path, in measuring order
        bool shared;  // one collector per place, sharing one memory
    };
    const std::vector<Case> cases{
        {"modules first, one collector", {{"m", modules}, {"s", store}}, false},
        {"store first, one collector", {{"s", store}, {"m", modules}}, false},
        {"modules first, a collector each", {{"m", modules}, {"s", store}}, true},
        {"a young place first", {{"y", young}, {"s", store}, {"m", modules}}, false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.how);
        // A new memory for each case, otherwise a link counted in one case would be missing from
        // the next.
        const auto memory = std::make_shared<WasteLinkMemory>();
        auto one = collector({});
        std::map<std::string, std::int64_t> bytes;
        for (const auto& [id, path] : k.places) {
            // Has no items or links of its own to pass on, so in the shared cases the memory is
            // all that connects one place with the next.
            WasteCollector own(WasteMatcher({}, policyOver(home())), [] { return now; },
                               [] { return std::unordered_set<std::string>{}; }, ::geteuid(), memory);
            WasteCollector& c = k.shared ? own : one;
            ASSERT_TRUE(c.collectWhole(path, place(id), [](auto&) { return false; }, [] { return false; }));
            for (const auto& item : c.takeFinished()) bytes[item.path] = item.bytes;
        }
        EXPECT_EQ(bytes.count(young), 0u);
        // With three places the young one leads but yields no item, so the link goes to the place
        // at index 1. With two places the first one takes it.
        const std::string first = k.places[k.places.size() == 3 ? 1 : 0].second;
        const std::string second = first == store ? modules : store;
        const std::int64_t storeOwn = allocated(store) + allocated(store + "/own.js");
        // The blocks of the linked file are added to whichever place came first; the other has its
        // own contents alone.
        EXPECT_EQ(bytes.at(modules), allocated(modules) + (first == modules ? linked : 0));
        EXPECT_EQ(bytes.at(store), storeOwn + (first == store ? linked : 0));
        // Together both items free what the disk really holds: the link is neither counted twice
        // nor lost.
        EXPECT_EQ(bytes.at(first) + bytes.at(second), test::duTotal({modules, store}));
    }
}

TEST_F(WasteCollectorTest, TheCutoffOldFilesAndTheOwnerDecideWhatIsSuggested) {
    const std::int64_t cutoff = now - 2 * day;  // the entries below ask for 2 days
    struct Case {
        std::string name;
        std::string category;
        std::vector<std::int64_t> ages;  // modification times of the files inside
        bool whole;
        std::int64_t oldFiles;           // of an old-files-only item; 0: none
    };
    // The two limits differ by a second. A place goes whole when its newest file is at the cutoff
    // or older, but a single file counts as old when it is strictly older. So young-one offers the
    // files at cutoff - 5 and cutoff - 9, while the last case offers none. The build folder also
    // has a file at cutoff - 5, yet its category is not split into old files.
    const std::vector<Case> cases{
        {"at-cutoff", "logs", {cutoff, cutoff - 5}, true, 0},        // exactly at the cutoff: old enough
        {"young-one", "logs", {cutoff + 1, cutoff - 5, cutoff - 9}, false, 2},
        {"young-build", "dev-build-output", {cutoff + 1, cutoff - 5}, false, 0},
        {"only-cutoff-and-young", "temp", {cutoff, cutoff + 1}, false, 0},  // the one at the cutoff is not old
    };
    std::vector<WasteEntry> entries;
    for (const auto& k : cases) {
        const std::string folder = home() + "/" + k.name;
        ::mkdir(folder.c_str(), 0755);
        for (std::size_t i = 0; i < k.ages.size(); ++i) makeAged(folder, "f" + std::to_string(i), 5000, k.ages[i]);
        // Older than the files inside, so the files decide and not the folder.
        setAge(folder, cutoff - 20);
        entries.push_back(entry(k.name, k.category, WasteEntry::Kind::path, "~/" + k.name, 2));
    }
    auto c = collector(entries);
    scan(c, home());
    const auto items = c.takeFinished();
    for (const auto& k : cases) {
        const auto found = std::find_if(items.begin(), items.end(), [&](const WasteItem& i) { return i.entry == k.name; });
        // No item at all is expected when the place can neither go whole nor offer an old file.
        if (!k.whole && k.oldFiles == 0) {
            EXPECT_EQ(found, items.end()) << k.name;
            continue;
        }
        ASSERT_NE(found, items.end()) << k.name;
        EXPECT_EQ(found->oldFilesOnly, !k.whole) << k.name;
        if (!k.whole) {
            EXPECT_EQ(found->files, k.oldFiles) << k.name;
            // The newest among the offered files: young-one gives cutoff - 5, not the cutoff + 1
            // of the file that stays.
            EXPECT_EQ(found->newest, cutoff - 5) << k.name;
            // The case young-one alone gets here, and f0 is its young file. The blocks of the
            // folder are left out because it stays in place.
            EXPECT_EQ(found->bytes, allocated(home() + "/" + k.name + "/f1") + allocated(home() + "/" + k.name + "/f2"));
        }
    }
}

// Handing a file to another user needs root.
class WasteCollectorAsRoot : public WasteCollectorTest {
protected:
    void SetUp() override {
        TARNWICK_REQUIRE_ROOT("handing a file to another user");
        WasteCollectorTest::SetUp();
    }
};

TEST_F(WasteCollectorAsRoot, AnotherOwnersFolderOrFileKeepsItFromBeingSuggested) {
    for (const auto* name : {"/theirs", "/mixed", "/tooled"}) {
        ::mkdir((home() + name).c_str(), 0755);
        makeAged(home() + name, "f", 100, now - 9 * day);
        makeAged(home() + name, "g", 100, now - 9 * day);
        setAge(home() + name, now - 9 * day);
    }
    // Changing the owner leaves modification times alone, so the places stay old enough and the
    // owner is what decides. Here the folder is foreign and nothing is offered, although both
    // files in it belong to the user of the collector.
    ASSERT_EQ(::chown((home() + "/theirs").c_str(), nobody, nobody), 0);
    // The folder stays ours and one file is foreign, which rules out the whole but not the other
    // file.
    ASSERT_EQ(::chown((home() + "/mixed/g").c_str(), nobody, nobody), 0);
    ASSERT_EQ(::chown((home() + "/tooled").c_str(), nobody, nobody), 0);
    auto tooled = entry("tooled", "dev-package-cache", WasteEntry::Kind::path, "~/tooled");
    tooled.preferredTool = "npm cache clean --force";
    auto c = collector({entry("theirs", "user-caches", WasteEntry::Kind::path, "~/theirs"),
                        entry("mixed", "user-caches", WasteEntry::Kind::path, "~/mixed"), tooled});
    scan(c, home());
    auto items = c.takeFinished();
    // Sorted by entry so that the indexes below are fixed: mixed comes before tooled.
    std::sort(items.begin(), items.end(), [](const WasteItem& a, const WasteItem& b) { return a.entry < b.entry; });
    // The mixed folder is only worth its own old files; the tool's place is
    // recorded whatever its owner.
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].entry, "mixed");
    EXPECT_TRUE(items[0].oldFilesOnly);
    EXPECT_EQ(items[0].files, 1);
    EXPECT_EQ(items[1].entry, "tooled");
    EXPECT_FALSE(items[1].oldFilesOnly);
}

TEST_F(WasteCollectorTest, AFileOpenInAnotherProcessKeepsItsFolderButNotTheOtherOldFiles) {
    const std::string folder = home() + "/logs";
    ::mkdir(folder.c_str(), 0755);
    const auto held = makeAged(folder, "held.log", 4000, now - 9 * day);
    const auto free = makeAged(folder, "free.log", 4000, now - 8 * day);
    setAge(folder, now - 9 * day);
    // The child reports through this pipe that it has the file open, so the scan cannot start too
    // early.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int fd = ::open(held.c_str(), O_RDONLY);
        // A failed open is reported as 0 instead of leaving the parent waiting. Afterwards the
        // child sleeps with the descriptor open until it is killed.
        const char byte = fd >= 0 ? '1' : '0';
        (void)!::write(ready[1], &byte, 1);
        ::pause();
        ::_exit(0);
    }
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    ::close(ready[1]);
    ASSERT_EQ(byte, '1');
    // The real probe, not a fixed set. It is declared before the collector, whose callback refers
    // to it.
    const LibprocOpenFileProbe probe;
    WasteCollector c(WasteMatcher({entry("logs", "logs", WasteEntry::Kind::path, "~/logs")}, policyOver(home())),
                     [] { return now; }, [&probe] { return probe.snapshot(); }, ::geteuid());
    // The scan must be over before the child is killed, since its end closes the file and the
    // folder could then go whole.
    scan(c, home());
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    const auto items = c.takeFinished();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_TRUE(items[0].oldFilesOnly);
    EXPECT_EQ(items[0].files, 1);
    // The held file is old as well, so being open is the one thing that keeps it out of the sum.
    EXPECT_EQ(items[0].bytes, allocated(free));
    EXPECT_EQ(items[0].newest, now - 8 * day);
}

// Which files are open cannot be told: no place is suggested whole, and no
// file counts as old; a place its own tool cleans is recorded as ever. The
// walk that asked goes on.
TEST_F(WasteCollectorTest, OpenFilesThatCannotBeListedSuggestNothingToMove) {
    for (const auto* name : {"/logs", "/cache", "/tooled"}) {
        ::mkdir((home() + name).c_str(), 0755);
        makeAged(home() + name, "f", 4000, now - 9 * day);
        setAge(home() + name, now - 9 * day);
    }
    auto tooled = entry("tooled", "dev-package-cache", WasteEntry::Kind::path, "~/tooled");
    tooled.preferredTool = "npm cache clean --force";
    const std::vector<WasteEntry> entries{entry("logs", "logs", WasteEntry::Kind::path, "~/logs"),
                                          entry("cache", "user-caches", WasteEntry::Kind::path, "~/cache"), tooled};
    // Counts the requests, to show that the missing item is due to the failed listing and not to a
    // listing that was never asked for.
    int asked = 0;
    WasteCollector c(WasteMatcher(entries, policyOver(home())), [] { return now; },
                     [&asked]() -> std::unordered_set<std::string> {
                         ++asked;
                         // EMFILE means that the process has no descriptors left. The collector
                         // has to absorb the exception, because it would otherwise end the walk in
                         // scan.
                         throw OpenFilesUnknown("/proc", EMFILE);
                     },
                     ::geteuid());
    scan(c, home());
    const auto items = c.takeFinished();
    EXPECT_GE(asked, 2);  // the old files of the logs, and each place whole
    // All three places are old and ours, so with a known list of open files logs and cache would
    // have been suggested too.
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].entry, "tooled");
}

TEST_F(WasteCollectorTest, AFolderInsideAFolderThatIsNotWritableIsNotSuggestedWhole) {
    const std::string locked = home() + "/locked";
    const std::string open = home() + "/open";
    for (const auto& parent : {locked, open}) {
        ::mkdir(parent.c_str(), 0755);
        ::mkdir((parent + "/cache").c_str(), 0755);
        makeAged(parent + "/cache", "f", 100, now - 9 * day);
        setAge(parent + "/cache", now - 9 * day);
    }
    // Lets the other user pass through the temporary folder to reach the home folder below it.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    // Run as an ordinary user, because root may write to a folder whatever its permission bits
    // say.
    const bool ok = test::asOtherUser(home(), [&] {
        // Moving a folder away changes its parent, so the parent needs write permission. This
        // parent loses it, while the cache folder inside keeps its own.
        if (::chmod(locked.c_str(), 0555) != 0) return false;
        // The user id is read inside the callback, so it is that of the other user, who is then
        // taken as the owner to compare with.
        WasteCollector c(WasteMatcher({}, policyOver(home())), [] { return now; }, [] { return std::unordered_set<std::string>{}; },
                         ::geteuid());
        const auto e = entry("e", "dev-build-output", WasteEntry::Kind::path, "x");
        c.collectWhole(locked + "/cache", e, [](auto&) { return false; }, [] { return false; });
        c.collectWhole(open + "/cache", e, [](auto&) { return false; }, [] { return false; });
        const auto items = c.takeFinished();
        // Both places have the same contents and age; the one with the writable parent is the
        // single item.
        return items.size() == 1 && items[0].path == open + "/cache";
    });
    EXPECT_TRUE(ok);
}

TEST_F(WasteCollectorTest, CollectWholeSkipsExcludedPartsAndAStopKeepsTheOpenItem) {
    const std::string folder = home() + "/big";
    ::mkdir(folder.c_str(), 0755);
    ::mkdir((folder + "/skip").c_str(), 0755);
    // Many entries, so that the measurement asks whether to stop before it has reached the end of
    // the folder.
    for (int i = 0; i < 2100; ++i) test::makeFile(folder, "f" + std::to_string(i), "");
    makeAged(folder + "/skip", "hidden", 50000, now - 9 * day);
    for (int i = 0; i < 2100; ++i) setAge(folder + "/f" + std::to_string(i), now - 9 * day);
    setAge(folder + "/skip", now - 9 * day);
    setAge(folder, now - 9 * day);
    const auto e = entry("e", "user-caches", WasteEntry::Kind::path, "x");
    // Matches the skipped folder itself and not the file in it, so excluding a folder has to keep
    // the walk out of everything below it.
    const auto excluded = [&](const std::string& p) { return p == folder + "/skip"; };

    // An item open from a scan survives a stopped measurement of another place.
    auto c = collector({entry("scan", "user-caches", WasteEntry::Kind::path, "~/other")});
    ::mkdir((home() + "/other").c_str(), 0755);
    setAge(home() + "/other", now - 9 * day);
    sys::FileStatus st;
    ASSERT_EQ(sys::lstat(home() + "/other", &st), 0);
    // Visited without a matching leave, so this item stays open through the measurements that
    // follow.
    c.visit(home() + "/other", "other", st);
    ASSERT_TRUE(c.hasOpenItem());
    int asked = 0;
    // Asks for a stop at the first request. The result is false, and the count shows that no
    // further request follows.
    EXPECT_FALSE(c.collectWhole(folder, e, excluded, [&] { return ++asked == 1; }));
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(c.hasOpenItem());
    // The part measured before the stop is dropped, not reported as a smaller item.
    EXPECT_TRUE(c.takeFinished().empty());

    // The same collector measures the folder again from the start, and the totals below show that
    // nothing of the stopped attempt was added.
    EXPECT_TRUE(c.collectWhole(folder, e, excluded, [] { return false; }));
    auto items = c.takeFinished();
    ASSERT_EQ(items.size(), 1u);
    // Moving the folder whole would take the kept part along: its old files only.
    EXPECT_TRUE(items[0].oldFilesOnly);
    EXPECT_EQ(items[0].files, 2100);
    // Neither the 50,000 bytes in the excluded folder nor the blocks of the big folder are
    // included.
    EXPECT_EQ(items[0].bytes, 2100 * allocated(folder + "/f0"));
    // A place that does not exist records nothing and is not a stop.
    EXPECT_TRUE(c.collectWhole(home() + "/missing", e, excluded, [] { return false; }));
    EXPECT_TRUE(c.takeFinished().empty());
    // Now the walk leaves the folder visited at the start, and its item is finished as if nothing
    // had come in between.
    c.leave(home() + "/other");
    items = c.takeFinished();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].entry, "scan");
}

TEST_F(WasteCollectorTest, AResumedScanMeasuresTheClaimedFolderOnceWhole) {
    const std::string folder = home() + "/cache";
    ::mkdir(folder.c_str(), 0755);
    makeAged(folder, "a", 3000, now - 9 * day);
    makeAged(folder, "b", 3000, now - 9 * day);
    setAge(folder, now - 9 * day);
    auto c = collector({entry("cache", "user-caches", WasteEntry::Kind::path, "~/cache")});
    // The scan restarts inside a claimed folder whose visit it will not repeat. The folder is
    // therefore measured whole at once, including what lies before the resume point.
    c.resumedInside(folder, "cache", [](auto&) { return false; });
    // The scan goes on after the resume point: its visits below add nothing.
    sys::FileStatus st;
    ASSERT_EQ(sys::lstat(folder + "/b", &st), 0);
    c.visit(folder + "/b", "b", st);
    c.leave(folder);
    const auto items = c.takeFinished();
    ASSERT_EQ(items.size(), 1u);
    // Both files once: counting b again from its visit would give 3.
    EXPECT_EQ(items[0].files, 2);
    // Leaving the folder must not leave an item behind that would take in the files visited next.
    EXPECT_FALSE(c.hasOpenItem());
}

}  // namespace collector_tests
}  // namespace tarnwick
