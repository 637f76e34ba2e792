/*
 * Checks that the mover hands the Trash only what still passes its checks at the moment of the
 * move, and reports the rest with a reason. The Trash, the list of open files, the clock, the log,
 * the user id, the protection test and the matcher are all passed in, so most tests use fakes and
 * a fixed time. A test builds a small tree, sets its times, offers items made by itemAt() and
 * compares what the Trash was asked for with the moved and skipped lists. Times are set last,
 * because making an entry in a folder renews the folder's own time.
 */
#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Foundation/OpenFilesUnknown.hpp"
#include "Platform/FaultInjection.hpp"
#include "Platform/FileTimes.hpp"
#include "Platform/PosixError.hpp"
#include "Support/OtherUser.hpp"
#include "Support/TestVolumes.hpp"
#include "Waste/FileManagerTrash.hpp"
#include "Waste/WasteMover.hpp"

namespace tarnwick {
namespace mover_tests {

// The mover's clock returns this value, so ages are exact whenever the tests run: a file set to
// now - 10 * day is ten days old against a usual minimum of one.
constexpr std::int64_t now = 1'700'000'000;
constexpr std::int64_t day = 86400;

// Reports a fixed set of open files, whatever is really open on the machine. Only snapshot() is
// overridden; what the other processes hold is left to the base class.
class FixedProbe final : public OpenFileProbe {
public:
    explicit FixedProbe(std::unordered_set<std::string> open = {}) : open_(std::move(open)) {}
    std::unordered_set<std::string> snapshot() const override { return open_; }

private:
    std::unordered_set<std::string> open_;
};

// Records what it was asked to move, moves nothing, refuses some paths.
class RecordingTrash final : public TrashPort {
public:
    std::vector<std::string> asked;
    std::set<std::string> refuse;
    void trash(const std::string& path) override {
        // Noted before the refusal, so asked also holds the paths that were refused.
        asked.push_back(path);
        if (refuse.count(path)) throw std::runtime_error("refused by the test");
    }
};

// ASSERT needs a function that returns void, which is why aged() and folder() leave the check to
// this one. A failure here ends age() alone, and the calling test goes on.
void age(const std::string& path, std::int64_t mtime) {
    ASSERT_EQ(sys::setModifiedAndAccessed(path, sys::Timespec{mtime, 0}, sys::Timespec{mtime, 0}), 0) << path;
}

std::string aged(const std::string& dir, const std::string& name, std::int64_t mtime, std::size_t bytes = 100) {
    const auto path = test::makeFile(dir, name, std::string(bytes, 'x'));
    // Must follow the write, which sets the time to the real present.
    age(path, mtime);
    return path;
}

std::string folder(const std::string& path, std::int64_t mtime) {
    ::mkdir(path.c_str(), 0755);
    // Holds only until something is made inside, so callers that fill the folder set its time
    // again afterwards.
    age(path, mtime);
    return path;
}

// An item as a scan would have listed it. The 1234 bytes and 2 files are invented and do not
// follow the disk, so a test can tell whether the mover passed them on or counted for itself. The
// entry id "e" ties the item to a catalog entry of that id where a test supplies one.
WasteReportItem itemAt(const std::string& path, std::int64_t newest, std::int64_t minAgeDays = 1) {
    WasteReportItem item;
    // A string made whole: GCC 12 at -O3 misreads an assignment from a literal here.
    item.entry = std::string("e");
    item.path = path;
    item.bytes = 1234;
    item.files = 2;
    item.newest = newest;
    item.isDirectory = true;
    item.minAgeDays = minAgeDays;
    return item;
}

// Builds a mover around the fakes. The log vector is held by pointer, so it must outlive the
// mover; with null the lines are dropped. Protection is by exact path: a folder that holds a
// protected file is not protected itself, and the mover has to find that file by looking inside.
WasteMover mover(std::shared_ptr<TrashPort> trash, std::unordered_set<std::string> open, std::uint32_t uid,
                 std::set<std::string> protectedPaths, std::vector<std::string>* log = nullptr,
                 std::vector<WasteEntry> entries = {}) {
    return WasteMover(std::move(trash), std::make_shared<FixedProbe>(std::move(open)), [] { return now; },
                      [log](const std::string& line) {
                          if (log) log->push_back(line);
                      },
                      uid, [protectedPaths](const std::string& p) { return protectedPaths.count(p) > 0; },
                      WasteMatcher::everywhere(std::move(entries)));
}

// Gives each row one reason to be refused and compares the wording. The rows are worked through as
// another user and the answers go through a file, which is read back and compared once that is
// done.
TEST(WasteMover, TheTwelveChecksRefuseInOrder) {
    test::TempDir dir;
    // The other user has to pass through this folder to reach the tree below it.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const std::string root = dir / "t";
    ::mkdir(root.c_str(), 0755);
    const std::int64_t old = now - 10 * day;
    struct Row {
        std::string name;
        std::string reason;  // empty: may go
    };
    const std::vector<Row> rows{
        {"tool", "it is removed with its own tool"},
        {"risky", "high risk and not confirmed"},
        {"missing", "it no longer exists"},
        {"theirs", "it belongs to another user"},
        {"locked/oldfiles", ""},  // old files only: checked file by file later
        {"locked/item", "its folder is not writable"},
        {"excluded", "a rule of yours protects it"},
        {"unreadable", "a folder inside could not be read"},
        {"guarded", "a rule of yours protects " + root + "/guarded/keep inside it"},
        {"changed", "it changed after the scan"},
        {"recent", "it changed too recently"},
        {"open", "an app has it open"},
        {"fine", ""},
    };
    // "missing" is absent from this list and from the disk; "recent" is made further down with a
    // time of its own.
    for (const auto* name : {"tool", "risky", "theirs", "excluded", "unreadable", "guarded", "changed", "open", "fine"}) {
        folder(root + "/" + name, old);
        aged(root + "/" + name, "f", old);
    }
    folder(root + "/locked", old);
    folder(root + "/locked/oldfiles", old);
    folder(root + "/locked/item", old);
    folder(root + "/unreadable/inner", old);
    // Five days old, yet newer than the ten days its item will claim. Being past the minimum age,
    // it can only be refused as changed, not as too recent.
    aged(root + "/changed", "new", now - 5 * day);
    aged(root + "/guarded", "keep", old);
    // Making the children moved the folders' own times: set them back.
    for (const auto* name : {"tool", "risky", "theirs", "excluded", "unreadable/inner", "unreadable", "guarded",
                             "changed", "open", "fine", "locked/oldfiles", "locked/item", "locked"})
        age(root + "/" + name, old);
    folder(root + "/recent", now - day / 2);
    const std::string results = root + "/results";  // written by the user the checks run as
    // The superuser passes permission checks whatever the mode bits say, so the locked and
    // unreadable rows need another user. The modes are changed in here, once the whole tree has
    // been built.
    const bool ran = test::asOtherUser(root, [&] {
        ::chmod((root + "/locked").c_str(), 0555);
        ::chmod((root + "/unreadable/inner").c_str(), 0);
        const std::uint32_t me = ::geteuid();
        std::ofstream out(results);
        for (const auto& row : rows) {
            // newest is the youngest time the scan saw. Most rows say nine days while their files
            // are ten days old, so nothing looks changed. "recent" states its true half day, which
            // is unchanged but below the minimum of one day.
            auto item = itemAt(root + "/" + row.name, row.name == "recent" ? now - day / 2 : row.name == "changed" ? old : now - 9 * day);
            if (row.name == "tool") item.preferredTool = "npm cache clean --force";
            if (row.name == "risky") item.risk = WasteEntry::Risk::high;
            // Its files would leave locked/oldfiles, which is writable; that the folder above it
            // is not does not hold them back.
            if (row.name == "locked/oldfiles") item.oldFilesOnly = true;
            // For "theirs" the mover is told a different user id, which spares changing the owner
            // of a file.
            auto m = mover(std::make_shared<RecordingTrash>(), {root + "/open/f"}, row.name == "theirs" ? me + 1 : me,
                           {root + "/excluded", root + "/guarded/keep"});
            // refusal() takes the open files as an argument, so the set is given here as well as
            // to the probe. The false means that high risk was not confirmed.
            const auto reason = m.refusal(item, false, {root + "/open/f"});
            // One line per row in table order, an empty reason meaning that the item may go. The
            // reading loop relies on this order.
            out << row.name << "=" << reason.value_or("") << "\n";
        }
        return true;
    });
    ASSERT_TRUE(ran);
    std::ifstream in(results);
    for (const auto& row : rows) {
        std::string line;
        ASSERT_TRUE(std::getline(in, line)) << "no result for " << row.name;
        EXPECT_EQ(line, row.name + "=" + row.reason);
    }
    // A confirmed high-risk item goes on to the other checks.
    auto m = mover(std::make_shared<RecordingTrash>(), {}, ::geteuid(), {});
    auto risky = itemAt(root + "/risky", now - 9 * day);
    risky.risk = WasteEntry::Risk::high;
    // Back as the superuser, the tree may still belong to the other user, and the owner check
    // would refuse the item before its risk was settled.
    if (::geteuid() == 0) {
        ASSERT_EQ(std::system(("chown -R 0:0 '" + root + "'").c_str()), 0);
    }
    EXPECT_EQ(m.refusal(risky, true, {}), std::nullopt);
}

// From a folder still in use the mover takes the largest parts that are wholly old. archive goes
// as one path; mixed holds a file one minute old, so only m1.log leaves it; open.log is old but
// held open.
TEST(WasteMover, AnOldFilesOnlyItemMovesItsLargestOldSubtrees) {
    test::TempDir dir;
    const std::int64_t old = now - 10 * day;
    const std::string logs = folder(dir / "logs", now);
    aged(logs, "a.log", old, 5000);
    aged(logs, "young.log", now - 3600);
    folder(logs + "/archive", old);
    aged(logs + "/archive", "x.log", old, 7000);
    aged(logs + "/archive", "y.log", old - 100, 7000);
    // Writing the two logs renewed the folder's time, which has to be old again for archive to go
    // as a whole.
    age(logs + "/archive", old);
    folder(logs + "/mixed", old);
    aged(logs + "/mixed", "m1.log", old);
    aged(logs + "/mixed", "m2.log", now - 60);
    age(logs + "/mixed", old);
    aged(logs, "open.log", old);

    auto trash = std::make_shared<RecordingTrash>();
    std::vector<std::string> log;
    auto m = mover(trash, {logs + "/open.log"}, ::geteuid(), {}, &log);
    auto item = itemAt(logs, old);
    item.oldFilesOnly = true;
    const auto result = m.move({item, item}, false);  // the same path twice moves once
    std::set<std::string> asked(trash->asked.begin(), trash->asked.end());
    EXPECT_EQ(asked, (std::set<std::string>{logs + "/a.log", logs + "/archive", logs + "/mixed/m1.log"}));
    ASSERT_EQ(result.moved.size(), 1u);
    EXPECT_EQ(result.moved[0].path, logs);
    // Files are counted, not paths: a.log, two in archive and m1.log. The item itself claimed 2,
    // so the figure comes from the mover's own walk.
    EXPECT_EQ(result.moved[0].files, 4);
    // Young and open files that stay behind are no refusal; the item counts as moved because some
    // of it went.
    EXPECT_TRUE(result.skipped.empty());
    // One line for each path handed over, not one for the item.
    EXPECT_EQ(log.size(), 3u);

    // A refused part: the item is in both lists.
    auto refusing = std::make_shared<RecordingTrash>();
    refusing->refuse = {logs + "/a.log"};
    // The recording Trash moved nothing, so the tree is as before and the same item can be offered
    // again. No file is open this time, and only a.log is refused.
    const auto partly = mover(refusing, {}, ::geteuid(), {}).move({item}, false);
    ASSERT_EQ(partly.moved.size(), 1u);
    ASSERT_EQ(partly.skipped.size(), 1u);
    EXPECT_EQ(partly.skipped[0].reason, "the Trash refused some old files");
    // rfind with position 0 tests for a prefix; the size that follows in the brackets is left
    // unchecked.
    EXPECT_EQ(partly.summary().rfind("Moved 1 item to the Trash (", 0), 0u) << partly.summary();
    EXPECT_TRUE(partly.summary().ends_with(" Skipped 1.")) << partly.summary();

    // Nothing old enough any more.
    const std::string fresh = folder(dir / "fresh", now);
    aged(fresh, "new.log", now - 60);
    auto freshItem = itemAt(fresh, now);
    freshItem.oldFilesOnly = true;
    const auto none = mover(std::make_shared<RecordingTrash>(), {}, ::geteuid(), {}).move({freshItem}, false);
    ASSERT_EQ(none.skipped.size(), 1u);
    EXPECT_EQ(none.skipped[0].reason, "no file in it is old enough now");
}

// An item offered for its old files takes only its own: the place of
// another entry inside it stays, however old, and so do the folders on the
// way to it. A place its own entry claims again deeper down is its own.
TEST(WasteMover, OldFilesOnlyNeverTakeThePlaceOfAnotherEntryInsideIt) {
    test::TempDir dir;
    const std::int64_t old = now - 10 * day;
    const std::string logs = folder(dir / "logs", now);
    aged(logs, "a.log", old);
    aged(logs, "young.log", now - 60);
    folder(logs + "/app", old);
    folder(logs + "/app/keep", old);
    aged(logs + "/app/keep", "m.eml", old);
    aged(logs + "/app", "b.log", old);
    folder(logs + "/app/logs", old);
    aged(logs + "/app/logs", "c.log", old);
    for (const auto* inner : {"/app/keep", "/app/logs", "/app"}) age(logs + inner, old);
    // The id must equal the one itemAt() gives, since that is how a deeper place is known to be
    // the item's own.
    const WasteEntry own{"e", "logs", WasteEntry::Kind::name, "logs", 1, WasteEntry::Risk::low, "r", "l",
                         std::nullopt, "catalog"};
    const WasteEntry keep{"keep", "mail", WasteEntry::Kind::glob, dir / "logs/*/keep", 1, WasteEntry::Risk::high, "r",
                          "l", std::nullopt, "catalog"};
    auto trash = std::make_shared<RecordingTrash>();
    auto item = itemAt(logs, old);
    item.oldFilesOnly = true;
    const auto result = mover(trash, {}, ::geteuid(), {}, nullptr, {own, keep}).move({item}, false);
    const std::set<std::string> asked(trash->asked.begin(), trash->asked.end());
    EXPECT_EQ(asked, (std::set<std::string>{logs + "/a.log", logs + "/app/b.log", logs + "/app/logs"}));
    ASSERT_EQ(result.moved.size(), 1u);
    // a.log, b.log and c.log; m.eml stays although it is ten days old.
    EXPECT_EQ(result.moved[0].files, 3);
}

// The risk an item was listed with is from its measurement; the catalog may
// have changed since. A whole item is high risk when its own entry now is,
// or a place inside it that another entry now claims is: it then moves only
// when high risk is confirmed.
TEST(WasteMover, TheRiskOfAWholeItemIsReadFromTheCatalogAtTheMove) {
    const std::int64_t old = now - 10 * day;
    // A glob without wildcards stands for that one path, so each entry claims just the folder it
    // names.
    const auto entry = [](const std::string& id, const std::string& pattern, WasteEntry::Risk risk) {
        return WasteEntry{id, "c", WasteEntry::Kind::glob, pattern, 1, risk, "r", "l", std::nullopt, "catalog"};
    };
    struct Case {
        std::string what;
        bool ownEntryHigh;
        bool innerEntryHigh;
    };
    const std::vector<Case> cases{{"its own entry now high risk", true, false},
                                  {"a place inside now claimed by a high-risk entry", false, true},
                                  {"nothing high risk", false, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir dir;
        const std::string cache = folder(dir / "cache", old);
        folder(cache + "/mail", old);
        aged(cache + "/mail", "saved.eml", old);
        aged(cache, "blob", old);
        age(cache + "/mail", old);
        age(cache, old);
        const std::vector<WasteEntry> entries{
            entry("e", dir / "cache", c.ownEntryHigh ? WasteEntry::Risk::high : WasteEntry::Risk::low),
            entry("mail", dir / "cache/mail", c.innerEntryHigh ? WasteEntry::Risk::high : WasteEntry::Risk::low)};
        auto listed = itemAt(cache, old);  // measured low risk
        // Both passes can use the same folder because the recording Trash leaves it in place.
        // Confirming must lift the refusal in all three cases.
        for (const bool confirmed : {false, true}) {
            auto trash = std::make_shared<RecordingTrash>();
            const auto result = mover(trash, {}, ::geteuid(), {}, nullptr, entries).move({listed}, confirmed);
            const bool refused = !confirmed && (c.ownEntryHigh || c.innerEntryHigh);
            if (refused) {
                ASSERT_EQ(result.skipped.size(), 1u);
                EXPECT_EQ(result.skipped[0].reason, "high risk and not confirmed");
                EXPECT_TRUE(trash->asked.empty());
            } else {
                // What follows << is evaluated only when the check fails, so at(0) is not reached
                // on an empty list.
                EXPECT_TRUE(result.skipped.empty()) << result.skipped.at(0).reason;
                EXPECT_EQ(trash->asked, std::vector<std::string>{cache});
            }
        }
    }
}

TEST(WasteMover, AnItemThatVanishesBeforeTheMoveNoLongerExists) {
    test::TempDir dir;
    // The Trash finds it gone although every check passed.
    class VanishingTrash final : public TrashPort {
    public:
        // The same error a real call gives for a missing path. The mover must turn it into the
        // reason its own early check uses, rather than pass on the system's text.
        void trash(const std::string& path) override { throw PosixError("stat " + path, ENOENT); }
    };
    const std::string place = folder(dir / "cache", now - 9 * day);
    aged(place, "f", now - 9 * day);
    age(place, now - 9 * day);
    auto whole = itemAt(place, now - 9 * day);
    const auto result = mover(std::make_shared<VanishingTrash>(), {}, ::geteuid(), {}).move({whole}, false);
    ASSERT_EQ(result.skipped.size(), 1u);
    EXPECT_EQ(result.skipped[0].reason, "it no longer exists");
    // A skipped item adds nothing to the count or to the size.
    EXPECT_EQ(result.summary(), "Moved 0 items to the Trash (Zero KB). Skipped 1.");
}

// Files only Tarnwick's own process has open (its scan or a hash reading
// them) are no other program's: the item goes. Another process's holds it.
TEST(WasteMover, OnlyAnotherProcessHoldingAFileOpenKeepsItsItem) {
    test::TempDir dir;
    // Keeps the two answers apart: snapshot() joins both sets, snapshotOfOtherProcesses() leaves
    // out this process. A mover that asked the first would refuse the "ours" folder too.
    class Probe final : public OpenFileProbe {
    public:
        Probe(std::unordered_set<std::string> own, std::unordered_set<std::string> others)
            : own_(std::move(own)), others_(std::move(others)) {}
        std::unordered_set<std::string> snapshot() const override {
            auto all = own_;
            all.insert(others_.begin(), others_.end());
            return all;
        }
        std::unordered_set<std::string> snapshotOfOtherProcesses() const override { return others_; }

    private:
        std::unordered_set<std::string> own_, others_;
    };
    for (const bool another : {false, true}) {
        SCOPED_TRACE(another ? "another process has it open" : "only this process has it open");
        const std::string place = folder(dir / (another ? "theirs" : "ours"), now - 9 * day);
        const std::string file = aged(place, "f", now - 9 * day);
        age(place, now - 9 * day);
        // The type of a set holding file is deduced from the string; an empty one has nothing to
        // deduce from and must name its type.
        auto probe = another ? std::make_shared<Probe>(std::unordered_set<std::string>{}, std::unordered_set{file})
                             : std::make_shared<Probe>(std::unordered_set{file}, std::unordered_set<std::string>{});
        auto trash = std::make_shared<RecordingTrash>();
        WasteMover m(trash, probe, [] { return now; }, [](const std::string&) {}, ::geteuid(),
                     [](const std::string&) { return false; }, WasteMatcher::everywhere({}));
        const auto result = m.move({itemAt(place, now - 9 * day)}, false);
        if (another) {
            ASSERT_EQ(result.skipped.size(), 1u);
            EXPECT_EQ(result.skipped[0].reason, "an app has it open");
            EXPECT_TRUE(trash->asked.empty());
        } else {
            EXPECT_TRUE(result.skipped.empty()) << result.skipped[0].reason;
            EXPECT_EQ(trash->asked, std::vector<std::string>{place});
        }
    }
}

// Which files are open cannot be told: nothing goes, whole or by its old
// files, and each chosen item (once) says why, unless a reason that comes
// first holds: one gone, one removed with its own tool.
TEST(WasteMover, NothingMovesWhenTheOpenFilesCannotBeListed) {
    test::TempDir dir;
    class Unlisted final : public OpenFileProbe {
    public:
        // Fails on each call, so the mover never gets even a partial list to decide from.
        std::unordered_set<std::string> snapshot() const override { throw OpenFilesUnknown("/proc", ENOMEM); }
    };
    const std::string whole = folder(dir / "cache", now - 9 * day);
    aged(whole, "f", now - 9 * day);
    age(whole, now - 9 * day);
    const std::string logs = folder(dir / "logs", now);
    aged(logs, "a.log", now - 10 * day);
    auto oldFiles = itemAt(logs, now - 10 * day);
    oldFiles.oldFilesOnly = true;
    auto trash = std::make_shared<RecordingTrash>();
    std::vector<std::string> log;
    WasteMover m(trash, std::make_shared<Unlisted>(), [] { return now; },
                 [&log](const std::string& line) { log.push_back(line); }, ::geteuid(),
                 [](const std::string&) { return false; }, WasteMatcher::everywhere({}));
    const std::string gone = dir / "gone";
    auto tooled = itemAt(folder(dir / "tooled", now - 9 * day), now - 9 * day);
    tooled.preferredTool = "npm cache clean --force";
    // Five items go in and four reasons come out, in the order given: the repeated logs item is
    // reported once. The last two are refused by checks that come before the one for open files,
    // so they keep their own reasons.
    const auto result =
        m.move({itemAt(whole, now - 9 * day), oldFiles, oldFiles, itemAt(gone, now - 9 * day), tooled}, false);
    // Taken from an equal exception, so the test requires the probe's message to reach the user
    // unchanged without fixing its wording.
    const std::string why = OpenFilesUnknown("/proc", ENOMEM).what();
    EXPECT_TRUE(trash->asked.empty());
    EXPECT_TRUE(result.moved.empty());
    EXPECT_EQ(result.skipped, (std::vector<WasteMoveResult::Skipped>{{whole, why},
                                                                     {logs, why},
                                                                     {gone, WasteMover::vanished},
                                                                     {tooled.path, "it is removed with its own tool"}}));
    // The log repeats each skipped item with the same reason, one line per item.
    EXPECT_EQ(log, (std::vector<std::string>{"cleanup skipped " + whole + ": " + why,
                                             "cleanup skipped " + logs + ": " + why,
                                             "cleanup skipped " + gone + ": " + WasteMover::vanished,
                                             "cleanup skipped " + tooled.path + ": it is removed with its own tool"}));
}

// The inner item is given first, yet the outer folder must go first and carry it along. Taking the
// inner one out on its own would also renew the outer folder's time.
TEST(WasteMover, AFolderAndAnItemInsideItChosenTogetherBothMove) {
    test::TempDir dir;
    // Renames into a folder of its own, as the Trash does.
    class RenamingTrash final : public TrashPort {
    public:
        explicit RenamingTrash(std::string into) : into_(std::move(into)) { ::mkdir(into_.c_str(), 0700); }
        void trash(const std::string& path) override {
            // Named by the number of moves so far, so two items with the same last name cannot
            // collide; the first one becomes "0". It lies in the same temporary folder, as
            // rename() does not cross file systems.
            const std::string target = into_ + "/" + std::to_string(moved.size());
            if (::rename(path.c_str(), target.c_str()) != 0) throw PosixError("rename " + path, errno);
            // Reached only after a successful rename, so moved lists what has really gone, unlike
            // the asked list of the recording Trash.
            moved.push_back(path);
        }
        std::vector<std::string> moved;

    private:
        std::string into_;
    };
    const std::string outer = folder(dir / "cache", now - 9 * day);
    const std::string inner = folder(outer + "/thumbnails", now - 9 * day);
    aged(inner, "t.png", now - 9 * day);
    aged(outer, "f", now - 9 * day);
    age(inner, now - 9 * day);
    age(outer, now - 9 * day);
    auto trash = std::make_shared<RenamingTrash>(dir / "trash");
    // In either order the folder takes the item inside it along.
    const auto result =
        mover(trash, {}, ::geteuid(), {}).move({itemAt(inner, now - 9 * day), itemAt(outer, now - 9 * day)}, false);
    EXPECT_TRUE(result.skipped.empty()) << result.skipped.at(0).path << ": " << result.skipped.at(0).reason;
    ASSERT_EQ(result.moved.size(), 2u);
    EXPECT_EQ(result.moved[0].path, outer);
    EXPECT_EQ(result.moved[1].path, inner);
    // The folder's line already holds the item inside it: its bytes count once.
    EXPECT_EQ(result.moved[1].bytes, 0);
    EXPECT_EQ(result.movedBytes(), 1234);
    // The inner item is reported as moved without the Trash being asked for it.
    EXPECT_EQ(trash->moved, std::vector<std::string>{outer});
    EXPECT_TRUE(test::exists(dir / "trash/0/thumbnails/t.png"));
}

// Another program acting at each point of a move after the mover's checks:
// a folder on the way replaced by a link to a look-alike elsewhere, the item
// renamed, the item deleted. Only the item that was checked ever reaches the
// Trash, nothing elsewhere is touched, and no Trash entry is left without
// its item.
TEST(WasteMover, AChangeAtEveryPointBetweenTheChecksAndTheRenameMovesNothingElse) {
    // Asks the desktop's Trash after the test's program has acted.
    class ActingTrash final : public TrashPort {
    public:
        // Runs after the mover's checks and before the Trash touches the path, the earliest of the
        // three points.
        std::function<void()> before;
        void trash(const std::string& path) override {
            if (before) before();
            FileManagerTrash().trash(path);
        }
    };
    struct Action {
        const char* what;
        const char* command;  // run in the home's cache folder
        std::string reasonBeforeTheOpen;
        std::string reasonAfterTheOpen;  // empty: the checked item moves from where it now is
        const char* checkedItemNowAt;    // relative to the cache folder
    };
    // The replaced folder is the one change whose result depends on the point. Before the Trash
    // has opened the path it is refused as changed; later the checked item still moves, out of
    // chromium.old, as the link no longer leads the Trash astray.
    const std::vector<Action> actions{
        {"a folder on the way replaced by a link", "mv chromium chromium.old && ln -s ../elsewhere/chromium chromium",
         "it changed after the scan", "", "chromium.old/Default/Cache"},
        {"the item renamed", "mv chromium/Default/Cache chromium/Default/Cache.renamed", "it no longer exists",
         "it no longer exists", "chromium/Default/Cache.renamed"},
        {"the item deleted", "rm -rf chromium/Default/Cache", "it no longer exists", "it no longer exists", nullptr},
    };
    enum class Point { beforeTheTrash, beforeTheInfoFlush, beforeTheRename };
    const std::vector<std::pair<const char*, Point>> points{{"before the Trash is asked", Point::beforeTheTrash},
                                                            {"before the Trash entry is flushed", Point::beforeTheInfoFlush},
                                                            {"before the rename", Point::beforeTheRename}};
    const std::int64_t old = now - 10 * day;
    for (const auto& [where, point] : points) {
        for (const auto& action : actions) {
            SCOPED_TRACE(std::string(action.what) + " " + where);
            test::TempDir dir;
            test::ScopedEnv home("HOME", dir / "home");
            // The desktop Trash lies below this folder, so the test fills one of its own and
            // leaves the user's alone.
            test::ScopedEnv data("XDG_DATA_HOME", dir / "home/.local/share");
            const std::string caches = dir / "home/.cache";
            const std::string cache = caches + "/chromium/Default/Cache";
            const std::string lookAlike = dir / "home/elsewhere/chromium/Default/Cache";
            std::filesystem::create_directories(cache);
            std::filesystem::create_directories(lookAlike);
            aged(cache, "data_1", old, 3000);
            aged(lookAlike, "data_1", old, 5000);
            // cache/.. is Default and cache/../.. is chromium; both got new times when their
            // contents were made.
            for (const auto& f : {cache, cache + "/..", cache + "/../.."}) age(f, old);

            auto trash = std::make_shared<ActingTrash>();
            const auto act = [&] {
                // The commands run in a process of their own, so the rename done by mv does not
                // set off the hook on this process's renames. An ASSERT here leaves only the
                // lambda.
                ASSERT_EQ(std::system(("cd '" + caches + "' && " + action.command).c_str()), 0);
            };
            if (point == Point::beforeTheTrash) trash->before = act;
            // The flush and rename hooks sit inside the Trash's own work, past the point where it
            // has opened the item.
            if (point == Point::beforeTheInfoFlush) sys::testing::callBeforeNth(sys::FaultKind::flush, 1, act);
            if (point == Point::beforeTheRename) sys::testing::callBeforeNth(sys::FaultKind::rename, 1, act);
            const auto result = mover(trash, {}, ::geteuid(), {}).move({itemAt(cache, old)}, false);
            // act refers to variables of this round, so a hook that did not fire must not live on
            // into the next one.
            sys::testing::clearFaults();

            const std::string reason = point == Point::beforeTheTrash ? action.reasonBeforeTheOpen : action.reasonAfterTheOpen;
            const std::string trashFiles = dir / "home/.local/share/Trash/files";
            // An empty reason means that the checked item is expected in the Trash, with its 3000
            // bytes and under its own name, and no longer where the action had put it.
            if (reason.empty()) {
                EXPECT_TRUE(result.skipped.empty()) << result.skipped.at(0).reason;
                ASSERT_EQ(result.moved.size(), 1u);
                EXPECT_EQ(test::readText(trashFiles + "/Cache/data_1"), std::string(3000, 'x'));
                EXPECT_FALSE(test::entryExists(caches + "/" + action.checkedItemNowAt));
            } else {
                ASSERT_EQ(result.skipped.size(), 1u);
                EXPECT_EQ(result.skipped[0].reason, reason);
                EXPECT_TRUE(result.moved.empty());
                // A refused move must leave neither the item nor its .trashinfo record, which
                // would otherwise list something the Trash does not hold.
                EXPECT_FALSE(test::entryExists(trashFiles + "/Cache"));
                EXPECT_FALSE(test::entryExists(dir / "home/.local/share/Trash/info/Cache.trashinfo"));
                // Null for the deleted item, of which nothing is left to compare.
                if (action.checkedItemNowAt) {
                    EXPECT_EQ(test::readText(caches + "/" + action.checkedItemNowAt + "/data_1"), std::string(3000, 'x'));
                }
            }
            // Holds for all nine rounds, moved or refused: the folder the link leads to keeps its
            // 5000 bytes.
            EXPECT_EQ(test::readText(lookAlike + "/data_1"), std::string(5000, 'x'));
        }
    }
}

}  // namespace mover_tests
}  // namespace tarnwick
