/*
 * Pins down the stored form of a waste snapshot: its exact JSON text, which faults make it
 * unreadable, and how it passes through the store. WasteEntryTotal::add keeps count and bytes for
 * everything added but lists just the ten largest items, and WasteSnapshot::add files items under
 * root and entry. encode and decode are checked as a pair, then again through save and stored,
 * including paths that are not UTF-8. The last test forks a second process to see that the lock
 * meant for changing the stored report really excludes it.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>
#include <sys/stat.h>
#include <string>
#include <vector>

#include "Foundation/TarnwickLog.hpp"
#include "Store/StoreFixture.hpp"
#include "Store/WasteReportLock.hpp"
#include "Support/TestVolumes.hpp"
#include "Waste/WasteSnapshot.hpp"

namespace tarnwick {
namespace snapshot_tests {

// The inode number is the largest 64-bit value and the device number is negative, so a round trip
// through a signed or floating-point number, or an unsigned device field, would show.
WasteItem item(const std::string& path, std::int64_t bytes, const std::string& entry = "e") {
    return {entry, path, bytes, 1, 100, false, -7, 18446744073709551615ull, false};
}

// Text without a version reads as version 1, although a new snapshot is written as 2. Leniency
// ends at this level: the next test shows that a root without its time is refused.
TEST(WasteSnapshot, ReadsAbsentKeysAsTheirDefaults) {
    const auto empty = WasteSnapshot::decode("{}");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->roots.empty());
    EXPECT_EQ(empty->version, 1);
    const auto versioned = WasteSnapshot::decode(R"({"version":2})");
    ASSERT_TRUE(versioned);
    EXPECT_EQ(versioned->version, 2);
    EXPECT_TRUE(versioned->roots.empty());
}

TEST(WasteSnapshot, AnyFaultMakesTheWholeSnapshotUnreadable) {
    const std::string good =
        R"({"roots":{"/r":{"at":5,"entries":{"e":{"bytes":1,"count":1,"items":[{"bytes":1,"dev":1,"entry":"e","files":1,"ino":2,"isDirectory":true,"newest":3,"path":"/r/x"}]}}}},"version":2})";
    ASSERT_TRUE(WasteSnapshot::decode(good));
    // Each pair changes one spot in text that is otherwise valid. 4294967296 is 2^32, one more
    // than 32 bits can hold. The last pair sends the original array to an unused key, so the JSON
    // stays well formed and the wrong type of "items" is the sole fault.
    const std::vector<std::pair<std::string, std::string>> faults{
        {"\"at\":5,", ""},                   // a required key missing
        {"\"ino\":2", "\"ino\":-2"},         // not an unsigned number
        {"\"dev\":1", "\"dev\":4294967296"}, // beyond 32 bits
        {"\"isDirectory\":true", "\"isDirectory\":1"},
        {"\"version\":2", "\"version\":\"2\""},
        {"\"items\":[", "\"items\":7,\"unused\":["},
    };
    for (const auto& [from, to] : faults) {
        std::string text = good;
        const auto at = text.find(from);
        ASSERT_NE(at, std::string::npos) << from;
        text.replace(at, from.size(), to);
        EXPECT_EQ(WasteSnapshot::decode(text), std::nullopt) << text;
    }
    EXPECT_EQ(WasteSnapshot::decode("not json"), std::nullopt);
    EXPECT_EQ(WasteSnapshot::decode(""), std::nullopt);
    EXPECT_EQ(WasteSnapshot::decode("[]"), std::nullopt);
}

TEST(WasteSnapshot, EncodesCompactWithSortedKeysAndTheOldFilesFlag) {
    WasteSnapshot snapshot;
    snapshot.add(item("/r/b", 10), "targeted", 9);
    snapshot.add(item("/r/a", 20), "/r", 8);
    // "/r" comes out before "targeted" although it was added second. The comparison covers the
    // whole text, so a new or renamed key, a space or another key order fails here.
    EXPECT_EQ(WasteSnapshot::encode(snapshot),
              R"({"roots":{"/r":{"at":8,"entries":{"e":{"bytes":20,"count":1,"items":[{"bytes":20,"dev":-7,"entry":"e","files":1,"ino":18446744073709551615,"isDirectory":false,"newest":100,"oldFilesOnly":false,"path":"/r/a"}]}}},"targeted":{"at":9,"entries":{"e":{"bytes":10,"count":1,"items":[{"bytes":10,"dev":-7,"entry":"e","files":1,"ino":18446744073709551615,"isDirectory":false,"newest":100,"oldFilesOnly":false,"path":"/r/b"}]}}}},"version":2})");
    EXPECT_EQ(WasteSnapshot::decode(WasteSnapshot::encode(snapshot)), snapshot);
}

// What lies inside an item is written only for an item that holds places
// of other entries, and read back as it was.
TEST(WasteSnapshot, TheOtherEntriesPlacesInsideAnItemGoThroughTheText) {
    WasteItem outer = item("/r/mail", 20);
    outer.innerBytes = 300;
    outer.innerFiles = 3;
    outer.innerEntry = "keep";
    outer.innerRisk = WasteEntry::Risk::high;
    WasteSnapshot snapshot;
    snapshot.add(outer, "/r", 8);
    const std::string text = WasteSnapshot::encode(snapshot);
    // The risk is written as a word, and the inner keys take their sorted places before "ino".
    EXPECT_NE(text.find(R"("innerBytes":300,"innerEntry":"keep","innerFiles":3,"innerRisk":"high","ino")"), std::string::npos)
        << text;
    EXPECT_EQ(WasteSnapshot::decode(text), snapshot);
    std::string unknown = text;
    // The 6 covers "high" with its two quotes. An unknown risk word makes the whole snapshot
    // unreadable instead of falling back to a milder risk.
    unknown.replace(unknown.find("\"high\""), 6, "\"severe\"");
    EXPECT_EQ(WasteSnapshot::decode(unknown), std::nullopt);
}

class WasteSnapshotStore : public test::StoreFixture {};

// Paths are bytes: names that are not UTF-8, in items and in root keys,
// come back as they were, through the text and through the store.
TEST_F(WasteSnapshotStore, NamesThatAreNotUtf8ComeBackByteForByte) {
    const std::string latin = "/home/caf\xe9";
    WasteSnapshot snapshot;
    // The Latin-1 byte is in both the root key and the item's path, so keys and values are both
    // tested.
    snapshot.add(item(latin + "/caf\xe9-1.0_amd64.deb", 4096), latin, 11);
    snapshot.add(item("/home/u/.cache/\xff\xfeinv", 8192), "targeted", 12);
    snapshot.add(item("/home/u/.cache/line\nbreak", 512), "targeted", 13);
    EXPECT_EQ(WasteSnapshot::decode(WasteSnapshot::encode(snapshot)), snapshot);
    WasteSnapshot::save(store(), snapshot, "waste");
    EXPECT_EQ(WasteSnapshot::stored(store(), "waste"), snapshot);
}

// A root that cannot be written as JSON text costs its own items only: it
// is stored as measured with nothing found, and the log says so.
TEST_F(WasteSnapshotStore, ARootThatCannotBeWrittenIsStoredEmptyAndTheOthersStay) {
    WasteSnapshot snapshot;
    snapshot.add(item("/home/u/keep", 4096), "/home/u", 21);
    // The bad byte is in the entry id here. Paths have a way to carry such bytes, as the test
    // above shows, but an id does not, so this root cannot be written.
    snapshot.add(item("/home/v/x", 512, "bad\xff"), "/home/v", 22);
    snapshot.add(item("/t/kept", 1024), "targeted", 23);
    // Reads the log afresh on each call, so it sees what was written since the last one.
    const auto logged = [&] {
        std::ifstream in(dir / "support/tarnwick.log");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    };
    ::mkdir((dir / "support").c_str(), 0700);  // the store may have made it already
    // The same expectations hold for the plain text and for the trip through the store.
    for (const auto& read : {std::function<std::optional<WasteSnapshot>()>([&] {
                                 return WasteSnapshot::decode(WasteSnapshot::encode(snapshot));
                             }),
                             std::function<std::optional<WasteSnapshot>()>([&] {
                                 WasteSnapshot::save(store(), snapshot, "waste");
                                 return WasteSnapshot::stored(store(), "waste");
                             })}) {
        const auto back = read();
        ASSERT_TRUE(back);
        EXPECT_EQ(back->roots.at("/home/u"), snapshot.roots.at("/home/u"));
        EXPECT_EQ(back->roots.at("targeted"), snapshot.roots.at("targeted"));
        // The root keeps its time, 22, and loses its items, so it still counts as measured.
        EXPECT_EQ(back->roots.at("/home/v"), (WasteRootData{22, {}}));
        EXPECT_EQ(back->version, WasteSnapshot::currentVersion);
    }
    EXPECT_NE(logged().find("cleanup suggestions of /home/v not stored: "), std::string::npos) << logged();
}

TEST(WasteSnapshot, TotalsCountEveryItemAndListTheTenLargest) {
    // Rising, falling and mixed orders must give the same list. In the rising one the smallest
    // item is listed first and has to be pushed out by the eleventh.
    const std::vector<int> orders[] = {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, {11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1},
                                       {6, 1, 11, 3, 9, 2, 8, 10, 4, 7, 5}};
    for (const auto& order : orders) {
        WasteEntryTotal total;
        for (int n : order) total.add(item("/p" + std::to_string(n), n * 10));
        EXPECT_EQ(total.count, 11);
        // 10 + 20 + ... + 110 = 660: the item of 10 bytes is missing from the list but not from
        // the sums, which therefore cannot be rebuilt from the list.
        EXPECT_EQ(total.bytes, 660);
        ASSERT_EQ(total.items.size(), 10u);
        for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(total.items[i].bytes, 110 - 10 * static_cast<int>(i));
    }
    WasteEntryTotal ties;
    ties.add(item("/first", 50));
    ties.add(item("/second", 50));
    EXPECT_EQ(ties.items[1].path, "/second");  // after the one with as many bytes
    // Eight larger items move in front and fill the list to ten, with /first and /second at its
    // end.
    for (int i = 0; i < 8; ++i) ties.add(item("/big" + std::to_string(i), 100));
    ties.add(item("/tiny", 1));  // smaller than the ten listed: counted only
    EXPECT_EQ(ties.count, 11);
    // 2 * 50 + 8 * 100 + 1 = 901.
    EXPECT_EQ(ties.bytes, 901);
    EXPECT_EQ(ties.items.size(), 10u);
    EXPECT_EQ(ties.items.back().path, "/second");
}

TEST(WasteSnapshot, AddingCreatesARootAndMovesItsTimeForward) {
    WasteSnapshot snapshot;
    snapshot.add(item("/x", 1), "/root", 10);
    EXPECT_EQ(snapshot.roots.at("/root").at, 10);
    snapshot.add(item("/y", 1, "other"), "/root", 20);
    // The later add brings the root's time from 10 to 20, and the second entry joins the first
    // instead of replacing it.
    EXPECT_EQ(snapshot.roots.at("/root").at, 20);
    EXPECT_EQ(snapshot.roots.at("/root").entries.size(), 2u);
}

TEST_F(WasteSnapshotStore, SavedSnapshotsReadBackAndUnreadableOnesReadAsNone) {
    EXPECT_EQ(WasteSnapshot::stored(store(), "waste"), std::nullopt);
    WasteSnapshot snapshot;
    snapshot.add(item("/x", 4096), "targeted", 77);
    const auto writes = store().metaWrites();
    WasteSnapshot::save(store(), snapshot, "waste");
    // The whole snapshot goes out in a single write, so a reader cannot meet one root new and
    // another old.
    EXPECT_EQ(store().metaWrites(), writes + 1);
    EXPECT_EQ(store().meta("waste"), WasteSnapshot::encode(snapshot));
    EXPECT_EQ(WasteSnapshot::stored(store(), "waste"), snapshot);
    // Text that does not decode reads the same as a key that was never set, so callers cannot tell
    // the two apart and need to handle one case.
    store().setMeta("waste", "{broken");
    EXPECT_EQ(WasteSnapshot::stored(store(), "waste"), std::nullopt);
    store().setMeta("waste", "");
    EXPECT_EQ(WasteSnapshot::stored(store(), "waste"), std::nullopt);
}

TEST_F(WasteSnapshotStore, ASecondProcessWaitsForTheCleanupLock) {
    const std::string released = dir / "released";
    // Taken before the fork, so the child is certain to find the lock held.
    store().wasteLock().lock();
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(ready[0]);
        // Its own descriptor on the same lock file, as another process has.
        WasteReportLock other(dbPath);
        (void)!::write(ready[1], "x", 1);
        // Blocks until the parent lets go. The byte sent just before tells the parent that the
        // child has reached this point.
        other.lock();
        // The holder wrote the marker before it let go.
        const bool waited = test::exists(released);
        other.unlock();
        ::_exit(waited ? 0 : 1);
    }
    ::close(ready[1]);
    char byte = 0;
    // Waits for the child's byte; without it, the pause below could pass before the child had even
    // started.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    ::usleep(200000);  // give the child every chance to take the lock too early
    // The marker has to exist before the unlock: the child looks for it as soon as it gets the
    // lock, and the reverse order could fail a correct lock.
    test::makeFile(dir.path(), "released", "");
    store().wasteLock().unlock();
    int status = 0;
    // The verdict comes through the exit status, because a failed expectation in the child would
    // not reach the parent's test result.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the second process took the lock while the first held it";
}

}  // namespace snapshot_tests
}  // namespace tarnwick
