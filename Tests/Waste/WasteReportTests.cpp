/*
 * Checks how a stored waste snapshot turns into the report a user reads, and how both change when
 * items are hidden, moved or measured again. Items enter a WasteSnapshot under a root key and a
 * time; WasteReport::build joins them with the active entries and the wanted roots, and lines
 * renders the result as text. Settings proposes and stores exclusion patterns, which the report's
 * excluding and items methods apply. Some tests fill a WasteReport by hand to pin down the text or
 * the sums, while the last two edit a snapshot in place and build from it again.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Foundation/ByteCountFormatter.hpp"
#include "Settings/PathPolicy.hpp"
#include "Settings/RuleSet.hpp"
#include "Settings/Settings.hpp"
#include "Settings/UnicodeText.hpp"
#include "Waste/WasteReport.hpp"

namespace tarnwick {
namespace report_tests {

// Tests that need another risk or loss overwrite the field afterwards; the fixed texts just fill
// the report's columns.
WasteEntry entry(const std::string& id, const std::string& category, std::optional<std::string> tool = std::nullopt) {
    return {id, category, WasteEntry::Kind::path, "~/" + id, 3, WasteEntry::Risk::medium, "why", "loss", tool, "catalog"};
}

// The device number is 5 throughout, so two calls with the same path and inode number describe one
// and the same folder.
WasteItem item(const std::string& entryID, const std::string& path, std::int64_t bytes, std::uint64_t ino) {
    return {entryID, path, bytes, 2, 1000, true, 5, ino, false};
}

TEST(WasteReport, BuildsCategoriesFromTheWantedRootsAndListsEachItemOnce) {
    WasteSnapshot snapshot;
    snapshot.add(item("a", "/home/u/x", 100, 1), "/home/u", 50);
    snapshot.add(item("b", "/home/u/x", 100, 1), "/home/u", 60);  // the same folder under another entry
    snapshot.add(item("a", "/home/u/in/y", 70, 2), "/home/u/in", 10);  // a root inside another
    snapshot.add(item("a", "/old/z", 900, 3), "/old", 5);              // no longer an include root
    snapshot.add(item("t", "/home/u/.cache/pip", 300, 4), "targeted", 80);
    snapshot.add(item("gone", "/home/u/g", 5000, 5), "/home/u", 60);   // entry no longer active
    // Items carry an entry id, and build finds their category and tool through this list. An id
    // that is absent here, such as "gone", has no category to go to, so its 5000 bytes drop out.
    const std::vector<WasteEntry> entries{entry("a", "logs"), entry("b", "temp"), entry("t", "dev-package-cache", "pip cache purge")};
    auto toolOnly = entry("brew", "dev-package-cache", "pod cache clean --all");
    // The third argument holds entries that a tool alone can clear. "plain" names no tool, so one
    // of the two reaches toolEntries.
    const auto report = WasteReport::build(snapshot, entries, {toolOnly, entry("plain", "temp")},
                                           {"/home/u", "/home/u/in"}, 10);
    // Adding to /home/u at 50 and then at 60 leaves the later time.
    EXPECT_EQ(report.scanAt, 60);  // /home/u only: /home/u/in lies inside it
    EXPECT_EQ(report.targetedAt, 80);
    // The folder met again under "b" counts at its first meeting only, so
    // "temp" has nothing of its own and is left out.
    ASSERT_EQ(report.categories.size(), 2u);
    EXPECT_EQ(report.categories[0].category, "dev-package-cache");
    EXPECT_EQ(report.categories[0].toolBytes, 300);
    EXPECT_EQ(report.categories[1].category, "logs");
    // The 70 bytes of /home/u/in/y were stored under the nested root and are left out, so logs
    // holds 100, not 170.
    EXPECT_EQ(report.categories[1].bytes, 100);
    EXPECT_EQ(report.categories[1].itemCount, 1);
    EXPECT_EQ(report.categories[1].top.size(), 1u);
    EXPECT_EQ(report.totalBytes(), 400);
    EXPECT_EQ(report.toolBytes(), 300);
    // What can be moved is the total less the bytes a tool removes: 400 - 300 = 100.
    EXPECT_EQ(report.movableBytes(), 100);
    ASSERT_EQ(report.toolEntries.size(), 1u);
    EXPECT_EQ(report.toolEntries[0].tool, "pod cache clean --all");

    // A limit of 0 empties the item lists but not the sums, so the total is still 400.
    const auto none = WasteReport::build(snapshot, entries, {}, {"/home/u"}, 0);
    for (const auto& category : none.categories) EXPECT_TRUE(category.top.empty());
    EXPECT_EQ(none.totalBytes(), 400);
}

// The item with the later path is added first, so keeping insertion order would fail here. A
// stored total does keep equal items in that order; the report has to sort them itself.
TEST(WasteReport, EqualSizesGoByPath) {
    WasteSnapshot snapshot;
    snapshot.add(item("a", "/r/b", 10, 1), "/r", 1);
    snapshot.add(item("a", "/r/a", 10, 2), "/r", 1);
    const auto report = WasteReport::build(snapshot, {entry("a", "logs")}, {}, {"/r"}, 10);
    ASSERT_EQ(report.categories.at(0).top.size(), 2u);
    EXPECT_EQ(report.categories[0].top[0].path, "/r/a");
}

TEST(WasteReport, TextLinesAsWritten) {
    WasteReport report;
    report.scanAt = 1714566896;  // 2024-05-01T12:34:56 UTC
    // targetedAt stays unset and prints as "never".
    report.collecting = true;
    WasteReportItem a{"npm-cache", "/h/.npm/_cacache", 2'500'000, 3, 0, true, WasteEntry::Risk::low, "r", "l", 7,
                      std::string("npm cache clean --force"), false};
    WasteReportItem b = a;
    b.path = "/h/b";
    b.preferredTool.reset();
    b.risk = WasteEntry::Risk::high;
    WasteReportItem logs = b;
    logs.path = "/h/logs";
    logs.oldFilesOnly = true;
    logs.risk = WasteEntry::Risk::low;
    logs.entry = "app-logs";
    logs.bytes = 1'000'000;
    // The sums go beyond the listed items: 4 are counted while top holds 2. lines prints the sums
    // as given and does not derive them from top.
    report.categories.push_back({"dev-package-cache", 5'000'000, 2'500'000, 4, {a, b}});
    report.categories.push_back({"logs", 1'000'000, 0, 1, {logs}});
    report.toolEntries.push_back({"pods", "dev-package-cache", "CocoaPods cache", "pod cache clean --all", WasteEntry::Risk::low, "l"});
    // 129600 seconds are 1.5 days; the age is cut to whole days and prints as "1 d ago".
    const std::int64_t now = 36 * 3600;  // 36 hours after the items' newest change
    // With a limit of 1, /h/b gets no line, yet its category's sums stay. Sizes are decimal, so
    // 2'500'000 bytes read as 2.5 MB, and the total is 5 + 1 = 6 MB in 4 + 1 = 5 items.
    EXPECT_EQ(report.lines(1, now), (std::vector<std::string>{
                                        "waste report: scan 2024-05-01T12:34:56, targeted never (collecting now)",
                                        "total 6 MB in 5 items",
                                        "dev-package-cache: 5 MB in 4 items",
                                        "  2.5 MB  /h/.npm/_cacache  [npm-cache, low, newest change 1 d ago]  use: npm cache clean --force",
                                        "logs: 1 MB in 1 items",
                                        "  1 MB  /h/logs  [app-logs, low, newest change 1 d ago, old files only]",
                                        "only a tool can remove (size unknown):",
                                        "  CocoaPods cache [pods, low]  use: pod cache clean --all",
                                    }));
    // Header, total, two categories, the tool heading and its one entry make 6 lines.
    const auto bare = report.lines(0, now);
    ASSERT_EQ(bare.size(), 6u);
    EXPECT_EQ(bare[2], "dev-package-cache: 5 MB in 4 items");
    EXPECT_EQ(bare[3], "logs: 1 MB in 1 items");
    EXPECT_EQ(bare[4], "only a tool can remove (size unknown):");
}

// An item's line states what moving it takes: the places of other entries
// inside it, with their highest risk and what is lost with them; the totals
// still count each byte once.
TEST(WasteReport, AnOuterItemsLineIncludesThePlacesInsideItAndTheTotalsCountThemOnce) {
    auto box = entry("box", "user-caches");
    box.risk = WasteEntry::Risk::low;
    box.loss = "Nothing.";
    auto keep = entry("keep", "mail");
    keep.risk = WasteEntry::Risk::high;
    keep.loss = "Saved mail goes too.";
    WasteItem outer = item("box", "/h/.cache/mail", 100, 1);
    outer.files = 1;
    // The 100 bytes and 1 file of the item itself are kept apart from the 300 bytes and 3 files
    // inside it, so a line can show the sum while the category counts the item's own part.
    outer.innerBytes = 300;
    outer.innerFiles = 3;
    outer.innerEntry = "keep";
    outer.innerRisk = WasteEntry::Risk::high;
    WasteItem plain = item("box", "/h/.cache/plain", 200, 2);
    WasteSnapshot snapshot;
    snapshot.add(outer, "targeted", 5);
    snapshot.add(plain, "targeted", 5);
    // The inner place is stored as an item of its own as well, which is where its 300 bytes count.
    snapshot.add(item("keep", "/h/.cache/mail/keep", 300, 3), "targeted", 5);

    for (const bool keepActive : {true, false}) {
        SCOPED_TRACE(keepActive ? "inner entry active" : "inner entry no longer active");
        std::vector<WasteEntry> entries{box};
        if (keepActive) entries.push_back(keep);
        const auto report = WasteReport::build(snapshot, entries, {}, {}, 10);
        // Found by name, since with keep active user-caches and mail both hold 300 bytes and their
        // order is not what is tested.
        const auto& caches = *std::find_if(report.categories.begin(), report.categories.end(),
                                           [](const auto& c) { return c.category == "user-caches"; });
        EXPECT_EQ(caches.bytes, 300);  // its own bytes and the plain item's
        ASSERT_EQ(caches.top.size(), 2u);
        const auto& line = caches.top[0];  // 400 shown before the plain 200
        EXPECT_EQ(line.path, "/h/.cache/mail");
        // 100 + 300. Sorting by the item's own 100 bytes would put it after the plain one.
        EXPECT_EQ(line.bytes, 400);
        EXPECT_EQ(line.files, 4);
        EXPECT_EQ(line.innerBytes, 300);
        // The high risk was saved with the item as innerRisk, so it outlives the inner entry. The
        // loss text is looked up in the active entries and falls back to the outer entry's own.
        EXPECT_EQ(line.risk, WasteEntry::Risk::high);
        EXPECT_EQ(line.loss, keepActive ? "Saved mail goes too." : "Nothing.");
        EXPECT_EQ(caches.top[1].risk, WasteEntry::Risk::low);
        // With keep active, 100 + 200 in user-caches and 300 in mail. Without it the inner 300
        // bytes have no category and are not moved to the outer one.
        EXPECT_EQ(report.totalBytes(), keepActive ? 600 : 300);

        // The clock at 5 lies before the items' newest change at 1000; the age still prints as 0
        // d, not as a negative number.
        const auto text = report.lines(10, 5);
        EXPECT_NE(std::find(text.begin(), text.end(),
                            "  " + ByteCountFormatter::fileSize(400) +
                                "  /h/.cache/mail  [box, high, newest change 0 d ago, with other items inside]"),
                  text.end())
            << ::testing::PrintToString(text);
    }

    // Hidden by a rule, it takes only its own bytes from its category.
    Settings settings;
    // Drops whatever rules a default Settings holds, so the one added next is the sole cause of
    // what is hidden.
    settings.rules.clear();
    const auto hidden = WasteReport::build(snapshot, {box, keep}, {}, {}, 10).excluding(settings.excludingWasteItem("/h/.cache/mail"));
    const auto& caches = *std::find_if(hidden.categories.begin(), hidden.categories.end(),
                                       [](const auto& c) { return c.category == "user-caches"; });
    // 300 - 100 = 200. Subtracting the 400 shown on the item's line would give -100.
    EXPECT_EQ(caches.bytes, 200);
    EXPECT_EQ(caches.itemCount, 1);
}

// A name can neither split a line of the report nor put bytes on the
// terminal that are not text.
TEST(WasteReport, TextLinesEscapeControlCharactersAndBytesThatAreNotUtf8) {
    WasteReport report;
    WasteReportItem broken{"user-cache", "/h/.cache/line\nbreak\tand\x1b[2J", 4096, 1, 0, true, WasteEntry::Risk::low,
                           "r", "l", 30, std::nullopt, false};
    WasteReportItem latin = broken;
    // \xe9 by itself is not valid UTF-8. A hex escape in C++ runs on over following hex digits, so
    // the character after it must not be one; the dash ends it here.
    latin.path = "/h/Downloads/caf\xe9-1.0_amd64.deb";
    latin.entry = "downloaded-deb";
    WasteReportItem fine = broken;
    fine.path = "/h/.cache/caf\xc3\xa9";
    report.categories.push_back({"user-caches", 3 * 4096, 0, 3, {broken, latin, fine}});
    const auto lines = report.lines(3, 0);
    ASSERT_EQ(lines.size(), 6u);
    // Each doubled backslash is a single one in the output: the name shows a readable \n, \t and
    // \x1b.
    EXPECT_EQ(lines[3], "  4 KB  /h/.cache/line\\nbreak\\tand\\x1b[2J  [user-cache, low, newest change 0 d ago]");
    EXPECT_EQ(lines[4], "  4 KB  /h/Downloads/caf\\xe9-1.0_amd64.deb  [downloaded-deb, low, newest change 0 d ago]");
    // \xc3\xa9 is a complete UTF-8 letter and passes unchanged; escaping by byte value alone would
    // break it.
    EXPECT_EQ(lines[5], "  4 KB  /h/.cache/caf\xc3\xa9  [user-cache, low, newest change 0 d ago]");
}

TEST(WasteReport, ExclusionsHideItemsAndAdjustTheTotals) {
    WasteReport report;
    WasteReportItem kept{"e", "/h/keep", 100, 1, 0, true, WasteEntry::Risk::low, "", "", 1, std::nullopt, false};
    WasteReportItem hidden = kept;
    hidden.path = "/h/node_modules";
    hidden.bytes = 40;
    hidden.preferredTool = "npm cache clean --force";
    // 140 is 100 kept plus 40 hidden, and the 40 tool bytes belong to the hidden item, so hiding
    // it has to lower three numbers.
    report.categories.push_back({"logs", 140, 40, 2, {kept, hidden}});
    report.categories.push_back({"temp", 40, 0, 1, {WasteReportItem{hidden}}});
    Settings settings;
    settings.rules.clear();
    // Two steps tidy the text: the proposal drops the path's trailing slash, and storing trims the
    // blanks and the tab.
    const auto changed = settings.excludingWastePattern("  " + Settings::suggestedWastePattern("/h/node_modules/") + "\t");
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->rules.front().glob, "**/node_modules");
    EXPECT_EQ(changed->excludingWastePattern("**/node_modules")->rules.size(), 1u);  // already there
    // A pattern that is blank after trimming gives no settings at all, and neither does "a/b", so
    // callers must test the optional first.
    EXPECT_EQ(settings.excludingWastePattern(" \t "), std::nullopt);
    EXPECT_EQ(settings.excludingWastePattern("a/b"), std::nullopt);
    const auto filtered = report.excluding(*changed);
    ASSERT_EQ(filtered.categories.size(), 1u);  // "temp" had nothing else
    EXPECT_EQ(filtered.categories[0].bytes, 100);
    EXPECT_EQ(filtered.categories[0].toolBytes, 0);
    EXPECT_EQ(filtered.categories[0].itemCount, 1);
    // The lookup runs on the unfiltered report and covers both categories, so the same path in
    // logs and temp is returned twice.
    EXPECT_EQ(report.items("**/node_modules").size(), 2u);
    EXPECT_TRUE(report.items("x/y").empty());
    const auto byItem = settings.excludingWasteItem("/h/keep");
    EXPECT_EQ(byItem.rules.front().glob, "/h/keep");
    EXPECT_EQ(byItem.excludingWasteItem("/h/keep/inside").rules.size(), 1u);
}

// The pattern proposed for every item of the same name is text that an
// editor keeps as it is, and it still matches the item whatever bytes the
// name holds; saved, it keeps that item out.
TEST(WasteReport, TheProposedPatternOfANameIsTextThatMatchesTheItem) {
    struct Case {
        std::string path;
        std::string pattern;
    };
    const std::vector<Case> cases = {
        {"/h/node_modules/", "**/node_modules"},
        {"/h/.cache/caf\xc3\xa9", "**/caf\xc3\xa9"},
        {"/h/.cache/\xff\xfeinv", "**/??inv"},
        {"/h/Downloads/caf\xe9-1.0.deb", "**/caf?-1.0.deb"},
        {"/h/x/cut\xe2\x82", "**/cut??"},
        {"/h/Downloads/tool\\v2_1.0_amd64.deb", "**/tool\\\\v2_1.0_amd64.deb"},
        {"/h/x/a[1]*?", "**/a\\[1]\\*\\?"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern);
        const std::string pattern = Settings::suggestedWastePattern(c.path);
        EXPECT_EQ(pattern, c.pattern);
        EXPECT_TRUE(UnicodeText::isValidUTF8(pattern));
        std::string path = c.path;
        while (path.back() == '/') path.pop_back();
        WasteReport report;
        WasteReportItem listed{"e", path, 100, 1, 0, true, WasteEntry::Risk::low, "", "", 1, std::nullopt, false};
        report.categories.push_back({"logs", 100, 0, 1, {listed}});
        EXPECT_EQ(report.items(pattern).size(), 1u);
        Settings settings;
        settings.rules.clear();
        const auto changed = settings.excludingWastePattern(pattern);
        ASSERT_TRUE(changed);
        // The same pattern must also work as a saved rule, which PathPolicy matches separately
        // from the report's lookup above.
        EXPECT_TRUE(PathPolicy({}, 0, RuleSet(*changed)).isUserExcluded(path));
    }
}

TEST(WasteSnapshotEdits, RemovedAndReplacedItemsShrinkTheTotals) {
    WasteSnapshot snapshot;
    snapshot.add(item("a", "/r/x", 100, 1), "/r", 7);
    auto partly = item("a", "/r/logs", 80, 2);
    partly.oldFilesOnly = true;
    snapshot.add(partly, "/r", 7);
    snapshot.remove({"/r/x", "/elsewhere"});
    // This reference is read again after both replace calls, so an entry must stay in its root
    // with count 0 when its last item goes; erasing it would leave the reference dangling.
    auto& total = snapshot.roots.at("/r").entries.at("a");
    EXPECT_EQ(total.count, 1);
    EXPECT_EQ(total.bytes, 80);
    // Removing an item is not a new measurement, so the root keeps its time.
    EXPECT_EQ(snapshot.roots.at("/r").at, 7);
    auto fresh = partly;
    fresh.bytes = 30;
    // The new size takes the place of the old, 80 - 80 + 30 = 30, and the count stays 1. Passing
    // nullopt takes the item out.
    snapshot.replace("/r/logs", fresh);
    EXPECT_EQ(total.count, 1);
    EXPECT_EQ(total.bytes, 30);
    snapshot.replace("/r/logs", std::nullopt);
    EXPECT_EQ(total.count, 0);
    EXPECT_EQ(total.bytes, 0);
    EXPECT_TRUE(total.items.empty());
    // The emptied category leaves the report instead of showing no items.
    EXPECT_TRUE(WasteReport::build(snapshot, {entry("a", "logs")}, {}, {"/r"}, 10).categories.empty());
}

TEST(WasteSnapshotEdits, AMovedFolderTakesEveryItemStoredInsideIt) {
    WasteSnapshot snapshot;
    snapshot.add(item("a", "/r/cache", 100, 1), "/r", 7);
    snapshot.add(item("b", "/r/cache/thumbnails", 40, 2), "/r", 7);
    snapshot.add(item("b", "/r/cache-other", 30, 3), "/r", 7);
    snapshot.add(item("c", "/r/cache/x/y/deep", 20, 4), "targeted", 7);
    // Removal goes by location, whatever entry or root an item was stored under, the targeted one
    // included. /r/cache-other merely starts with the same text, so the comparison has to stop at
    // a slash.
    snapshot.remove({"/r/cache"});
    EXPECT_EQ(snapshot.roots.at("/r").entries.at("a").count, 0);
    EXPECT_EQ(snapshot.roots.at("/r").entries.at("b").count, 1);
    EXPECT_EQ(snapshot.roots.at("/r").entries.at("b").bytes, 30);
    EXPECT_EQ(snapshot.roots.at("targeted").entries.at("c").count, 0);
    const auto report = WasteReport::build(snapshot, {entry("a", "logs"), entry("b", "temp"), entry("c", "backups")}, {},
                                           {"/r"}, 10);
    ASSERT_EQ(report.categories.size(), 1u);
    EXPECT_EQ(report.categories[0].category, "temp");
    EXPECT_EQ(report.categories[0].itemCount, 1);
    EXPECT_TRUE(WasteSnapshot::within({"/r/cache"}, "/r/cache/x"));
    EXPECT_FALSE(WasteSnapshot::within({"/r/cache"}, "/r/cache-other"));
    // Containment runs one way: a parent is not within its child.
    EXPECT_FALSE(WasteSnapshot::within({"/r/cache/x"}, "/r/cache"));
}

}  // namespace report_tests
}  // namespace tarnwick
