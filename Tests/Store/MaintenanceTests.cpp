/*
 * Runs Maintenance on a real SQLite store and checks what it removes, ages, reports and logs. The
 * fixture hands it a fixed clock, a fake journal sweep and a switchable answer on free disk space,
 * while seed() lays down rows old enough to go beside rows that must stay. The tests vary the
 * arguments of run(): dry run, full compaction, and the stop question asked between steps. Many
 * results are checked both in the returned report and in the tables or files behind it. The last
 * test also reads the store from a forked process while it is being compacted.
 */
#include <sqlite3.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Foundation/ByteCountFormatter.hpp"
#include "Store/CompactText.hpp"
#include "Store/Maintenance.hpp"
#include "Store/SQLiteDB.hpp"
#include "StoreFixture.hpp"

namespace tarnwick::test {
namespace {

constexpr std::int64_t day = 86400;
// The fixed present, in Unix seconds. Ages in seed() are counted back from it, so no result
// depends on the real date.
constexpr std::int64_t sweepNow = 1'700'000'000;

// The engine's side of maintenance, faked: a journal sweep that counts its
// calls, a room test and a clock.
class MaintenanceRun : public StoreFixture {
protected:
    // Builds a new Maintenance for each call. The callbacks capture the fixture, so a test can
    // change room between two runs and the next one sees it.
    Maintenance maintenance() {
        return Maintenance(
            shared(), *log,
            [this] {
                // Counting the calls tells a sweep that was skipped from one that found nothing.
                // The 4 returned below is what a full run must report as journalFilesRemoved.
                ++sweeps;
                return 4;
            },
            [this](const std::string&) { return room; }, [] { return static_cast<double>(sweepNow) + 0.5; });
    }

    // Opens the store on first use and then hands out the same one, so that the run, the seeding
    // and the checks all work on one connection.
    std::shared_ptr<StateStore> shared() {
        if (!store_) store_ = open();
        return store_;
    }

    void sql(const std::string& text) { exec(*shared(), text); }
    std::int64_t count(const std::string& text) { return scalar(*shared(), text); }

    // Every kind of row that a run removes or ages, and a log to rotate.
    void seed() {
        StateStore& s = *shared();
        const std::string files = dir / "files";
        ::mkdir(files.c_str(), 0700);
        makeFile(files, "kept1", std::string("a"));
        makeFile(files, "kept2", std::string("b"));
        // Seven entries: kept1 and kept2 exist, gone1 to gone3 are missing from a folder that
        // exists, and gone4 lies in a folder that does not. A sweep therefore removes four. The
        // entry under /orphan serves another purpose, below.
        s.addHot({{files + "/kept1", 1},
                  {files + "/kept2", 1},
                  {files + "/gone1", 1},
                  {files + "/gone2", 1},
                  {files + "/gone3", 1},
                  {dir / "nofolder/gone4", 1},
                  {"/orphan/x", 1}},
                 true);
        // Drops the hot row but leaves the row of its folder in dirs. That makes /orphan a folder
        // nothing refers to, and leaves six hot rows.
        s.forget("/orphan/x");
        // Row 1 left its back-off 70 days ago and must fall from level 3 to 1; row 2 left its own
        // 40 days ago at level 1. Row 3 has no back-off to age. A full run ends with two of the
        // three rows.
        sql("INSERT INTO tracked(h,state,backoff_level,backoff_until,saved,seen_at) VALUES"
            "(1,1,3," + std::to_string(sweepNow - 70 * day) + ",0," + std::to_string(sweepNow) + "),"
            "(2,1,1," + std::to_string(sweepNow - 40 * day) + ",0," + std::to_string(sweepNow) + "),"
            "(3,0,0,0,100," + std::to_string(sweepNow) + ")");
        // The run deletes classes whose used_at lies before a cutoff: the one last used 91 days
        // ago goes, the one used now stays.
        sql("INSERT INTO classes(key,samples,ratio_sum,good,bad,used_at) VALUES"
            "('2|old|/x',1,1,1,0," + std::to_string(sweepNow - 91 * day) + "),"
            "('2|new|/x',1,1,1,0," + std::to_string(sweepNow) + ")");
        // Strikes age like back-off levels: 65 days take /p/# from 3 to 1. Of the three patterns
        // one is removed, and /r/#, seen just now, gives the run a row it has no reason to age.
        sql("INSERT INTO dir_patterns(pattern,strikes,backoff_until,seen_at) VALUES"
            "('/p/#',3,0," + std::to_string(sweepNow - 65 * day) + "),"
            "('/q/#',1,0," + std::to_string(sweepNow - 40 * day) + "),"
            "('/r/#',1,0," + std::to_string(sweepNow) + ")");
        // Free pages: more than a tenth of the file.
        sql("CREATE TABLE filler(b BLOB); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<500) "
            "INSERT INTO filler SELECT zeroblob(3000) FROM n; DELETE FROM filler;");
        // Six million bytes are above the rotation limit of 5'242'880. The older test.log.1 gets a
        // size of its own, 1000, so a test can tell whether it was replaced.
        makeFile(dir.path(), "test.log", std::string(6'000'000, 'x'));
        makeFile(dir.path(), "test.log.1", std::string(1000, 'y'));
    }

    // The rows of every table, to tell whether a run changed anything.
    std::string tables() {
        std::string all;
        // The queries go straight to db(), so the store's lock is taken here and held over all
        // five, giving one consistent picture.
        std::lock_guard hold(shared()->lock());
        for (const char* rows : {
                 "SELECT dir_id||','||name||','||hot_at||','||defer_until||','||attempts FROM hot",
                 "SELECT id||','||path FROM dirs",
                 "SELECT h||','||state||','||backoff_level||','||backoff_until||','||saved||','||seen_at FROM tracked",
                 "SELECT key||','||samples||','||used_at FROM classes",
                 "SELECT pattern||','||strikes||','||backoff_until||','||seen_at FROM dir_patterns",
             }) {
            shared()->db().query(rows, {}, [&](const SQLiteDB::Row& row) { all += row.text(0) + "\n"; });
        }
        return all;
    }

    int sweeps = 0;

private:
    std::shared_ptr<StateStore> store_;
};

TEST_F(MaintenanceRun, AFullRunRemovesAndAgesWhatThePartsSay) {
    seed();
    const std::int64_t logSize = 6'000'000;
    // The arguments are the dry run flag, the full compaction flag and the stop question, which
    // here never asks to stop.
    const auto report = maintenance().run(false, false, [] { return false; });
    EXPECT_EQ(report.hotRemoved, 4);
    EXPECT_EQ(report.dirsRemoved, 2);  // /orphan and the vanished folder
    EXPECT_EQ(report.backoffDecayed, 2);
    EXPECT_EQ(report.trackedRemoved, 1);
    EXPECT_EQ(report.classesRemoved, 1);
    EXPECT_EQ(report.patternsDecayed, 2);
    EXPECT_EQ(report.patternsRemoved, 1);
    EXPECT_EQ(report.journalFilesRemoved, 4);
    EXPECT_EQ(report.logRotatedBytes, logSize);
    EXPECT_TRUE(report.completed);
    EXPECT_FALSE(report.dryRun);
    EXPECT_FALSE(report.compactNote);
    EXPECT_EQ(report.bytesAfter, shared()->diskBytes());
    // Rotation replaces the old test.log.1, which frees its 1000 bytes; the 6'000'000 bytes of the
    // log only move to another name and are not counted. The database's share is held at 0 in case
    // the file grew.
    EXPECT_EQ(report.bytesFreed, 1000 + std::max<std::int64_t>(report.bytesBefore - report.bytesAfter, 0));
    EXPECT_GE(report.seconds, 0.0);
    EXPECT_EQ(sweeps, 1);

    EXPECT_EQ(count("SELECT COUNT(*) FROM hot"), 2);
    EXPECT_EQ(count("SELECT backoff_level FROM tracked WHERE h=1"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM tracked"), 2);
    EXPECT_EQ(count("SELECT strikes FROM dir_patterns WHERE pattern='/p/#'"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM dir_patterns"), 2);
    // Even without a full compaction the free pages are given back, because the seed leaves more
    // than a tenth of the file free.
    EXPECT_EQ(count("PRAGMA freelist_count"), 0);
    EXPECT_EQ(readRaw(dir / "test.log.1").size(), static_cast<std::size_t>(logSize));
    EXPECT_TRUE(logLines().empty());
    // rfind with position 0 can match only at the very start, so this is a prefix test. The text
    // after it holds the elapsed seconds, which vary.
    EXPECT_EQ(report.summary().rfind("maintenance: hot rows 4, directories 2, tracked rows 1, backoff levels decayed 2, "
                                     "classes 1, patterns decayed 2 removed 1, journal files 4, log rotated 6000000 "
                                     "bytes; freed " +
                                         std::to_string(report.bytesFreed) + " bytes in ",
                                     0),
              0u);
}

TEST_F(MaintenanceRun, ADryRunOnlyCounts) {
    seed();
    const auto before = tables();
    const auto pages = shared()->pageStats();
    // Makes sure the seed really passes the one-tenth threshold; otherwise the estimate of freed
    // bytes below would be 0.
    ASSERT_LT(pages.pages, pages.free * 10);
    const auto report = maintenance().run(true, false, [] { return false; });
    EXPECT_EQ(tables(), before);
    EXPECT_EQ(report.hotRemoved, 4);
    // One folder here against two in a real run: gone4 keeps its hot row, so its folder is still
    // in use and only /orphan counts.
    EXPECT_EQ(report.dirsRemoved, 1);
    EXPECT_EQ(report.backoffDecayed, 2);
    EXPECT_EQ(report.trackedRemoved, 1);
    EXPECT_EQ(report.classesRemoved, 1);
    EXPECT_EQ(report.patternsDecayed, 2);
    EXPECT_EQ(report.patternsRemoved, 1);
    // The journal sweep is a callback that deletes as it counts, so a dry run does not call it and
    // has no number to give.
    EXPECT_EQ(report.journalFilesRemoved, 0);
    EXPECT_EQ(sweeps, 0);
    // The size that would be rotated is reported, while both log files keep their length.
    EXPECT_EQ(report.logRotatedBytes, 6'000'000);
    EXPECT_EQ(readRaw(dir / "test.log.1").size(), 1000u);
    EXPECT_EQ(readRaw(dir / "test.log").size(), 6'000'000u);
    // A dry run estimates from the free pages alone, at 4096 bytes each. The 1000 bytes of the old
    // log are not part of it.
    EXPECT_EQ(report.bytesFreed, pages.free * 4096);
    EXPECT_EQ(count("PRAGMA freelist_count"), pages.free);
    EXPECT_TRUE(report.dryRun);
    EXPECT_TRUE(report.completed);
    EXPECT_EQ(report.summary().rfind("maintenance (dry run, would remove): hot rows 4, directories 1,", 0), 0u);
}

TEST_F(MaintenanceRun, AStopBeforeTheStartChangesOnlyTheAlwaysRunSteps) {
    seed();
    const auto freeBefore = count("PRAGMA freelist_count");
    int asked = 0;
    const auto report = maintenance().run(false, true, [&] {
        ++asked;
        return true;
    });
    // Skipped: the sweeps, the chunked decay and prune, the journal, the real
    // rotation and the vacuum phase.
    EXPECT_EQ(report.hotRemoved, 0);
    // All six rows left by seed() are still there, the four of missing files among them.
    EXPECT_EQ(count("SELECT COUNT(*) FROM hot"), 6);
    EXPECT_EQ(report.backoffDecayed, 0);
    EXPECT_EQ(report.trackedRemoved, 0);
    EXPECT_EQ(count("SELECT backoff_level FROM tracked WHERE h=1"), 3);
    EXPECT_EQ(count("SELECT COUNT(*) FROM tracked"), 3);
    EXPECT_EQ(sweeps, 0);
    EXPECT_EQ(report.journalFilesRemoved, 0);
    // The report names the size of the log although the stop kept it from being rotated, as the
    // file's unchanged length shows.
    EXPECT_EQ(report.logRotatedBytes, 6'000'000);
    EXPECT_EQ(readRaw(dir / "test.log").size(), 6'000'000u);
    EXPECT_EQ(count("PRAGMA freelist_count"), freeBefore);
    EXPECT_FALSE(report.compactNote);
    // Run regardless: orphan folders, classes, patterns.
    EXPECT_EQ(report.dirsRemoved, 1);
    // One folder, not two: with the hot sweep skipped, the row of gone4 still holds on to its
    // folder.
    EXPECT_EQ(count("SELECT COUNT(*) FROM dirs WHERE path='/orphan'"), 0);
    EXPECT_EQ(report.classesRemoved, 1);
    EXPECT_EQ(report.patternsDecayed, 2);
    EXPECT_EQ(report.patternsRemoved, 1);
    EXPECT_FALSE(report.completed);
    // No 1000 bytes on top here, since the old test.log.1 was not replaced.
    EXPECT_EQ(report.bytesFreed, std::max<std::int64_t>(report.bytesBefore - report.bytesAfter, 0));
    // Before the hot sweep, the records sweep, decay, prune, journal, rotation,
    // vacuum phase, and at the end.
    EXPECT_EQ(asked, 8);
    const std::string summary = report.summary();
    // Only the tail is compared, because the seconds before it vary.
    EXPECT_EQ(summary.substr(summary.size() - std::string(" s (stopped early)").size()), " s (stopped early)");
    EXPECT_EQ(CompactText::message(report).rfind("Stopped early (paused or quitting); the database is unchanged by "
                                                 "the vacuum. ",
                                                 0),
              0u);
}

TEST_F(MaintenanceRun, TheHotSweepWalksPagesOf500) {
    std::vector<std::pair<std::string, std::int64_t>> files;
    // None of these files exists, so an unstopped sweep would remove all 1200 rows.
    for (int i = 0; i < 1200; ++i) files.emplace_back(dir / ("gone/f" + std::to_string(i)), 1);
    const struct {
        // The question comes before each page. A stop at the second call leaves one page done, 500
        // rows; at the third, two pages, 1000. Call 1000 is never reached, so the sweep ends by
        // itself after 500 + 500 + 200.
        int stopAtCall;  // the stop question's first "stop"
        int removed;
    } cases[] = {{2, 500}, {3, 1000}, {1000, 1200}};
    for (const auto& c : cases) {
        // A stopped case leaves rows behind, 700 after the first and 200 after the second, which
        // would upset the next count.
        sql("DELETE FROM hot");
        shared()->addHot(files, true);
        int asked = 0;
        // Once the limit is reached the answer stays "stop", so the later steps that ask are
        // skipped as well.
        const auto report = maintenance().run(false, false, [&] { return ++asked >= c.stopAtCall; });
        EXPECT_EQ(report.hotRemoved, c.removed) << c.stopAtCall;
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM hot"), 0);
}

TEST_F(MaintenanceRun, ACompactionReportsItsSizesOrWhyItDidNotVacuum) {
    seed();
    // With no room for a copy of the database the full vacuum is refused. That is a note on a
    // completed run, not a stop or a failure.
    room = false;
    const auto skipped = maintenance().run(false, true, [] { return false; });
    EXPECT_TRUE(skipped.completed);
    EXPECT_EQ(skipped.compactNote, "full vacuum skipped: not enough free disk space for a copy of the database");
    EXPECT_EQ(CompactText::message(skipped),
              "Cleaned up, but full vacuum skipped: not enough free disk space for a copy of the database. " +
                  ByteCountFormatter::fileSize(skipped.bytesBefore) + " \u2192 " +
                  ByteCountFormatter::fileSize(skipped.bytesAfter));
    EXPECT_NE(skipped.summary().find(" s; full vacuum skipped: not enough free disk space"), std::string::npos);

    room = true;
    // The first run has already tidied the store, so a blob of 100'000 bytes is written and
    // deleted to give the second one free pages to reclaim.
    sql("CREATE TABLE more(b BLOB); INSERT INTO more VALUES(zeroblob(100000)); DELETE FROM more;");
    const auto done = maintenance().run(false, true, [] { return false; });
    EXPECT_TRUE(done.completed);
    EXPECT_FALSE(done.compactNote);
    EXPECT_EQ(CompactText::message(done), "Done: " + ByteCountFormatter::fileSize(done.bytesBefore) + " \u2192 " +
                                              ByteCountFormatter::fileSize(done.bytesAfter));
    EXPECT_EQ(count("PRAGMA freelist_count"), 0);
    // 2 is SQLite's incremental mode. The rebuild must keep it, as ordinary runs return free pages
    // through incremental_vacuum.
    EXPECT_EQ(count("PRAGMA auto_vacuum"), 2);
}

TEST_F(MaintenanceRun, TheLogIsRotatedOnlyAboveFiveMebibytes) {
    const struct {
        // Five mebibytes are 5 * 1024 * 1024 = 5'242'880 bytes. A log of exactly that size stays;
        // one byte more is rotated.
        std::size_t size;
        std::int64_t rotated;
    } cases[] = {{5'242'880, 0}, {5'242'881, 5'242'881}};
    // Each case starts without test.log.1, so finding it afterwards can only mean that this run
    // rotated.
    for (const auto& c : cases) {
        ::unlink((dir / "test.log.1").c_str());
        makeFile(dir.path(), "test.log", std::string(c.size, 'z'));
        const auto report = maintenance().run(false, false, [] { return false; });
        EXPECT_EQ(report.logRotatedBytes, c.rotated) << c.size;
        EXPECT_EQ(exists(dir / "test.log.1"), c.rotated > 0) << c.size;
    }
}

TEST_F(MaintenanceRun, FewFreePagesAreLeftToTheFile) {
    // A 4096-byte page holds just one of these 3000-byte blobs. Deleting 20 of the 500 rows thus
    // frees about 20 pages of more than 500, well below a tenth.
    sql("CREATE TABLE filler(b BLOB); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<500) "
        "INSERT INTO filler SELECT zeroblob(3000) FROM n; DELETE FROM filler WHERE rowid<=20;");
    const auto pages = shared()->pageStats();
    ASSERT_GE(pages.free, 20);
    ASSERT_GE(pages.pages, pages.free * 10);
    // The threshold holds for the estimate too: pages that a real run would leave alone are not
    // promised as freed.
    EXPECT_EQ(maintenance().run(true, false, [] { return false; }).bytesFreed, 0);
    int vacuums = 0;
    sqlite3_set_authorizer(
        shared()->db().handle(),
        [](void* n, int action, const char* what, const char*, const char*, const char*) {
            if (action == SQLITE_PRAGMA && std::string(what) == "incremental_vacuum") ++*static_cast<int*>(n);
            return SQLITE_OK;
        },
        &vacuums);
    maintenance().run(false, false, [] { return false; });
    // Must be taken off before vacuums goes out of scope, since SQLite keeps the pointer to it.
    sqlite3_set_authorizer(shared()->db().handle(), nullptr, nullptr);
    EXPECT_EQ(vacuums, 0);
    // The statistics of the optimize step may take a page or two.
    EXPECT_GE(shared()->pageStats().free, pages.free - 2);
}

TEST_F(MaintenanceRun, AFailedStepEndsTheRunKeepsEarlierCountsAndLogs) {
    seed();
    // Empties the seeded log, so that the line about the failure is the only one in it.
    makeFile(dir.path(), "test.log", std::string());
    // Makes the removal of old classes fail. The hot, folder and tracked steps come before it; the
    // patterns, the journal and the log come after.
    sql("CREATE TRIGGER keep_classes BEFORE DELETE ON classes BEGIN SELECT RAISE(ABORT,'refused'); END");
    const auto report = maintenance().run(false, true, [] { return false; });
    EXPECT_EQ(logLines(), std::vector<std::string>{"maintenance failed: DELETE FROM classes WHERE used_at<?: refused"});
    // Built from the defaults, so every field not set here must have stayed untouched, bytesAfter
    // and compactNote included. The starting size and the seconds vary and are copied from the
    // report.
    MaintenanceReport expected;
    expected.hotRemoved = 4;
    expected.dirsRemoved = 2;
    expected.backoffDecayed = 2;
    expected.trackedRemoved = 1;
    expected.completed = false;
    expected.bytesBefore = report.bytesBefore;
    expected.seconds = report.seconds;
    EXPECT_EQ(report, expected);
    EXPECT_GT(report.bytesBefore, 0);
    // From here on: nothing after the failed step ran, neither the journal sweep nor the rotation
    // nor the ageing of patterns.
    EXPECT_EQ(sweeps, 0);
    EXPECT_EQ(readRaw(dir / "test.log.1").size(), 1000u);  // no rotation
    EXPECT_EQ(count("SELECT strikes FROM dir_patterns WHERE pattern='/p/#'"), 3);
}

// The record of a compressed file that is gone no longer counts what it
// saved: its row goes. A churned file's row keeps its back-off, saving nothing.
TEST_F(MaintenanceRun, RecordsOfFilesThatAreGoneNoLongerCountWhatTheySaved) {
    StateStore& s = *shared();
    const std::string files = dir / "files";
    ASSERT_EQ(::mkdir(files.c_str(), 0700), 0);
    const std::string kept = makeFile(files, "kept.log", std::string("kept"));
    const std::string gone = makeFile(files, "gone.log", std::string("gone"));
    const std::string churned = makeFile(files, "churned.log", std::string("churned"));
    s.markCompressed(kept, 1000);
    s.markCompressed(gone, 2000);
    // The last argument credits the churned file with 300 saved bytes, which brings the total
    // below to 1000 + 2000 + 300 = 3300.
    s.noteDecompressed(churned, sweepNow, ChurnPolicy{}, 300);
    ASSERT_EQ(::unlink(gone.c_str()), 0);
    ASSERT_EQ(::unlink(churned.c_str()), 0);
    ASSERT_EQ(s.totals().savedBytes, 3300);

    const auto dry = maintenance().run(true, false, [] { return false; });
    // Only the row of gone.log counts as removed. The churned file is missing too, but its row
    // stays for its back-off.
    EXPECT_EQ(dry.trackedRemoved, 1);
    EXPECT_EQ(s.totals().savedBytes, 3300);

    const auto report = maintenance().run(false, false, [] { return false; });
    EXPECT_EQ(report.trackedRemoved, 1);
    // 3300 less the 2000 of the removed row and the 300 cleared from the churned one.
    EXPECT_EQ(s.totals().savedBytes, 1000);
    EXPECT_EQ(s.totals().compressed, 1);
    EXPECT_TRUE(s.isTrackedCompressed(kept));
    const auto row = s.file(churned);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->backoffLevel, 1);
    EXPECT_EQ(row->savedBytes, 0);
}

// Another process reads the store every few milliseconds, as a status
// command beside watch does, while maintenance compacts it: each read sees a
// whole store, never a malformed one.
TEST_F(MaintenanceRun, AReaderInAnotherProcessDuringCompactionAlwaysSeesAWholeStore) {
    StateStore& s = *shared();
    for (int i = 0; i < 3000; ++i) s.markCompressed("/data/file-" + std::to_string(i), i);
    int stop[2];
    // The pipe carries no data; closing its writing end is the signal to stop. The reader would
    // also see the end if this process died.
    ASSERT_EQ(::pipe2(stop, O_CLOEXEC), 0);
    const pid_t reader = ::fork();
    ASSERT_GE(reader, 0);
    // The child leaves through _exit in every branch, so it never runs the fixture's teardown on
    // files the parent still uses.
    if (reader == 0) {
        ::close(stop[1]);
        ::fcntl(stop[0], F_SETFL, O_NONBLOCK);
        int reads = 0;
        // The reading end does not block: read gives -1 while the parent holds the other end open,
        // and the loop goes on. It gives 0 once that end is closed.
        for (char byte = 0; ::read(stop[0], &byte, 1) != 0; ::usleep(5000)) {
            try {
                // Opens a connection of its own for each read. SQLite does not allow a connection
                // opened before a fork to be used in the child.
                SQLiteDB db(dbPath, SQLiteDB::ReadOnly{});
                std::string check;
                db.query("PRAGMA quick_check", {}, [&](const SQLiteDB::Row& row) { check = row.text(0); });
                std::int64_t rows = -1;
                db.query("SELECT COUNT(*) FROM tracked", {}, [&](const SQLiteDB::Row& row) { rows = row.integer(0); });
                if (check != "ok" || rows < 0) ::_exit(2);
                // Counted so that a reader which was locked out every time ends with code 4
                // instead of passing without having checked anything.
                ++reads;
            } catch (const SQLiteDB::Failure& failure) {
                // Busy while the compaction holds the store is fine; anything else is not.
                if (std::string(failure.what()).find("locked") == std::string::npos &&
                    std::string(failure.what()).find("busy") == std::string::npos) {
                    ::_exit(3);
                }
            }
        }
        ::_exit(reads > 0 ? 0 : 4);
    }
    ::close(stop[0]);
    for (int round = 0; round < 6; ++round) {
        // Even rounds forget the even numbers and odd rounds the odd ones, which scatters holes
        // through the tables. The next loop marks all 3000 again, so each compaction has fresh
        // changes to work on.
        for (int i = 0; i < 3000; i += 2) s.forget("/data/file-" + std::to_string(i + round % 2));
        for (int i = 0; i < 3000; ++i) s.markCompressed("/data/file-" + std::to_string(i), round);
        const auto report = maintenance().run(false, true, [] { return false; });
        EXPECT_TRUE(report.completed) << round;
    }
    ::close(stop[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(reader, &status, 0), reader);
    // A child killed by a signal has no exit code, so this is checked before the code is read.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2: malformed, 3: an error, 4: no read";
}

}  // namespace
}  // namespace tarnwick::test
