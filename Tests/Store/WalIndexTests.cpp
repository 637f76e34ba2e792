/*
 * Checks the WAL index that connections to one database share: where it lies, who owns it, and how
 * it behaves on a full volume, after a crash and between processes. Most tests write rows to a
 * filler table and count them through another connection or process, since a connection with a
 * wrong index would miss commits. Child processes are forked and kept in step through pipes or
 * numbered steps, so that each event falls at a known point in the other's work. Children made
 * here with fork leave through _exit, which skips the test's destructors.
 */
#include <sqlite3.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <memory>
#include <functional>
#include <string>
#include <vector>

#include "Platform/FileFlags.hpp"
#include "Platform/WalIndexVfs.hpp"
#include "StoreFixture.hpp"
#include "Support/LoopVolume.hpp"
#include "Support/OtherUser.hpp"
#include "Support/SteppedProcess.hpp"

namespace tarnwick::test {
namespace {

// Waits for a forked child; its exit code, or 128 + the signal that ended it.
int waitFor(pid_t pid) {
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    // SIGKILL is signal 9, so a killed child gives 137, apart from the small exit codes the
    // children use. A failed wait gives -1.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Takes nearly all free data space of the volume, in ever smaller pieces.
void fillVolume(const std::string& folder) {
    // Starts at 1 GiB and halves only after a failure, so a size that fits is tried again. The
    // loop ends when not even 4096 bytes can be had.
    std::int64_t piece = std::int64_t{1} << 30;
    int n = 0;
    while (piece >= 4096) {
        const std::string path = folder + "/fill" + std::to_string(n++);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        // Reserves the blocks without writing data. On failure the file still exists, so it is
        // removed before a smaller piece is tried.
        const bool taken = ::fallocate(fd, 0, 0, piece) == 0;
        ::close(fd);
        if (!taken) {
            ::unlink(path.c_str());
            piece /= 2;
        }
    }
    ::sync();
}

// One more row through the store's own connection; the result code.
int writeRow(StateStore& s, int i) {
    try {
        std::lock_guard hold(s.lock());
        // The body of 3000 characters makes the log grow quickly; its letter follows the number,
        // so row 27 is all b.
        s.db().run("INSERT INTO filler(n, body) VALUES(?, ?)", {i, std::string(3000, static_cast<char>('a' + i % 26))});
        return SQLITE_OK;
    } catch (const SQLiteDB::Failure& failure) {
        return failure.resultCode();
    }
}

// Counts through a read-only connection of its own, apart from any StateStore, but with the same
// VFS so that it finds the same index. Gives -1 when opening or reading fails.
std::int64_t countRows(const std::string& path) {
    sqlite3* db = nullptr;
    std::int64_t n = -1;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, WalIndexVfs::name()) == SQLITE_OK) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM filler", -1, &stmt, nullptr) == SQLITE_OK &&
            sqlite3_step(stmt) == SQLITE_ROW) {
            n = sqlite3_column_int64(stmt, 0);
        }
        // The statement must go before the connection, because sqlite3_close refuses while one is
        // left. Finalizing a null statement does nothing.
        sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
    return n;
}

class WalIndex : public StoreFixture {
protected:
    void makeFiller() { exec(store(), "CREATE TABLE IF NOT EXISTS filler(n INTEGER, body TEXT)"); }
};

// Mounting a volume of its own to fill, and giving a file to another owner,
// need root.
class WalIndexAsRoot : public WalIndex {
protected:
    void SetUp() override {
        TARNWICK_REQUIRE_ROOT("mounting a volume to fill, giving a file to another owner");
        WalIndex::SetUp();
    }
};

// The index's blocks are its own, or shared with a snapshot of the volume
// taken while the store was open: either way a full volume gives disk-full
// errors, never a signal.
TEST_F(WalIndexAsRoot, AFullBtrfsVolumeGivesDiskFullErrorsNeverASignal) {
    for (const bool snapshot : {false, true}) {
        SCOPED_TRACE(snapshot ? "a snapshot taken while the store is open" : "the index's own blocks");
        LoopVolume volume;
        const auto mounted = LoopVolume::mount(volume, "mkfs.btrfs -q -f", 128);
        // In CI a missing mount counts as a failure, so that the test cannot drop out there
        // unnoticed; elsewhere it is skipped.
        if (!mounted) {
            if (runningInCI()) FAIL() << "a btrfs loop volume cannot be mounted";
            GTEST_SKIP() << "needs root to mount a btrfs loop volume";
        }
        const std::string path = *mounted + "/state.sqlite";
        // The child writes to ready once its store is in use; the parent writes to go once the
        // volume is full. The index is therefore open and mapped before the space runs out.
        int go[2];
        int ready[2];
        ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
        ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // 0: disk-full errors seen; 2: the disk never filled; 3: another failure.
            int code = 2;
            try {
                // Opened after the fork, because an SQLite connection must not be carried into a
                // child process.
                StateStore s(path, environment());
                exec(s, "CREATE TABLE filler(n INTEGER, body TEXT)");
                for (int i = 0; i < 50; ++i) writeRow(s, i);
                ::sync();
                char c = 1;
                (void)!::write(ready[1], &c, 1);
                (void)!::read(go[0], &c, 1);
                for (int i = 0; i < 3000 && code != 3; ++i) {
                    const int rc = writeRow(s, i);
                    // The low byte of an extended result code is the primary code, so each kind of
                    // disk-full error counts. Code 0 needs at least one of them, and code 3 ends
                    // the loop.
                    if ((rc & 0xff) == SQLITE_FULL) code = 0;
                    else if (rc != SQLITE_OK) code = 3;
                    // Writeback cleans the mapped pages; the next write to them needs space.
                    if (i % 50 == 0) ::sync();
                    // A second way of writing, through the store's own statements: it may fail for
                    // want of space, but for no other reason.
                    try {
                        s._dirID("/home/someone/folder" + std::to_string(i % 7), false);
                    } catch (const SQLiteDB::Failure& failure) {
                        if ((failure.resultCode() & 0xff) != SQLITE_FULL) code = 3;
                    }
                }
            } catch (const SQLiteDB::Failure&) {
                code = 3;
            }
            ::_exit(code);
        }
        ::close(go[0]);
        ::close(ready[1]);
        char c = 0;
        // The parent has closed its own write end, so a child that dies early gives end of file
        // and a failed check here, not an endless wait.
        ASSERT_EQ(::read(ready[0], &c, 1), 1);
        // After the snapshot the index's blocks are shared, so the next write to each must go to a
        // new block, even in a file without copy-on-write.
        if (snapshot) {
            const std::string command = "btrfs -q subvolume snapshot '" + *mounted + "' '" + *mounted + "/snapshot' >/dev/null";
            ASSERT_EQ(std::system(command.c_str()), 0);
        }
        fillVolume(*mounted);
        struct statvfs fs {};
        ASSERT_EQ(::statvfs(mounted->c_str(), &fs), 0);
        // Makes sure the volume really is full before the child goes on; otherwise the test would
        // prove nothing.
        EXPECT_LT(fs.f_bavail * fs.f_frsize, 64u * 1024);
        (void)!::write(go[1], &c, 1);
        ::close(go[1]);
        ::close(ready[0]);
        EXPECT_EQ(waitFor(child), 0) << "128 + n: ended by signal n; 1: the sanitizer caught a signal; 2: no disk-full error; 3: another failure";
    }
}

// The index is SQLite's own file beside the database, so any process finds
// it; on btrfs it is without copy-on-write, so that writes through its map
// need no new blocks.
TEST_F(WalIndex, TheIndexIsTheFileBesideTheDatabaseWithoutCopyOnWrite) {
    TARNWICK_REQUIRE_BTRFS(folder);
    const std::string path = folder / "state.sqlite";
    {
        StateStore s(path, environment());
        exec(s, "CREATE TABLE filler(n INTEGER, body TEXT)");
        EXPECT_EQ(writeRow(s, 1), SQLITE_OK);
        EXPECT_TRUE(entryExists(path + "-wal"));
        EXPECT_EQ(WalIndexVfs::indexPath(path), path + "-shm");
        struct stat db {};
        struct stat is {};
        ASSERT_EQ(::stat(path.c_str(), &db), 0);
        ASSERT_EQ(::stat((path + "-shm").c_str(), &is), 0);
        EXPECT_EQ(is.st_mode & 0777, db.st_mode & 0777);
        // SQLite maps the index in regions of 32768 bytes, so one in use has at least one region.
        EXPECT_GE(is.st_size, 32768);
        EXPECT_TRUE(sys::noCopyOnWrite(path + "-shm")) << "writes to the index would need new blocks";
    }
    // The last connection out removes it, as SQLite does.
    EXPECT_FALSE(entryExists(path + "-shm"));
    EXPECT_EQ(countRows(path), 1);
}

TEST_F(WalIndexAsRoot, RootGivesTheIndexToTheDatabasesOwner) {
    makeFiller();
    // Closing removes the index, so the next opening has to make a new one, as root, for a
    // database that by then has another owner.
    closeStore();
    ASSERT_EQ(::chown(dbPath.c_str(), 12345, 12345), 0);
    EXPECT_EQ(writeRow(store(), 1), SQLITE_OK);
    const auto index = WalIndexVfs::indexPath(dbPath);
    ASSERT_TRUE(index);
    struct stat is {};
    ASSERT_EQ(::stat(index->c_str(), &is), 0);
    EXPECT_EQ(is.st_uid, 12345u);
    EXPECT_EQ(*index, dbPath + "-shm");
}

TEST_F(WalIndex, TheFirstProcessInResetsAnIndexACrashLeft) {
    makeFiller();
    for (int i = 0; i < 10; ++i) ASSERT_EQ(writeRow(store(), i), SQLITE_OK);
    const auto found = WalIndexVfs::indexPath(dbPath);
    ASSERT_TRUE(found);
    const std::string index = *found;
    // A valid index that names frames of a log that is gone, as a crash
    // between writing and tidying can leave it.
    std::string stale;
    {
        // The bytes must be read while the store is open, since closing it deletes the file.
        std::ifstream in(index, std::ios::binary);
        stale.assign(std::istreambuf_iterator<char>(in), {});
    }
    ASSERT_GE(stale.size(), 32768u);
    closeStore();
    ASSERT_FALSE(entryExists(dbPath + "-wal"));
    {
        std::ofstream out(index, std::ios::binary);
        out << stale;
    }
    ASSERT_EQ(::chmod(index.c_str(), 0600), 0);
    // All ten rows were moved into the database at closing. An index believed as it stands would
    // send the reader to log frames that no longer exist.
    EXPECT_EQ(scalar(store(), "SELECT COUNT(*) FROM filler"), 10);
    EXPECT_EQ(writeRow(store(), 11), SQLITE_OK);
    EXPECT_EQ(countRows(dbPath), 11);
}

// What a logout and a login do to the places outside the database's folder
// while a process keeps the store open: the runtime folder removed (and made
// again, empty), the user's files on the memory file system cleaned, and a
// later process started with another runtime folder named.
TEST_F(WalIndex, ProcessesShareOneIndexWhateverHappensToTheFoldersOutsideTheDatabases) {
    const std::string user = std::to_string(::geteuid());
    const std::string runtime = dir / "runtime";
    const auto removeRuntime = [&] { std::filesystem::remove_all(runtime); };
    const auto remakeRuntime = [&] {
        std::filesystem::remove_all(runtime);
        ::mkdir(runtime.c_str(), 0700);
    };
    // Only the files this test's process has open there: other processes' files are left alone.
    pid_t holder = -1;
    // Looks up the holder's open files when it is called, so holder must be set by then. Errors
    // are dropped, because a descriptor may vanish during the listing.
    const auto cleanMemory = [&] {
        const std::string memory = "/dev/shm/tarnwick-" + user + "/";
        std::error_code none;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(holder) + "/fd", none)) {
            const std::string target = std::filesystem::read_symlink(entry.path(), none).string();
            if (target.rfind(memory, 0) == 0) std::filesystem::remove(target, none);
        }
    };
    // Runs in the second process, so the change does not reach the first one or the test itself.
    const auto otherRuntime = [&] { ::setenv("XDG_RUNTIME_DIR", (dir / "other-runtime").c_str(), 1); };
    struct Case {
        const char* name;
        std::function<void()> meanwhile;        // while the first process has the store open
        std::function<void()> inSecondProcess;  // before the second one opens it
    };
    const std::vector<Case> cases = {
        {"the runtime folder removed", removeRuntime, [] {}},
        {"the runtime folder removed and made again", remakeRuntime, [] {}},
        {"the memory file system cleaned", cleanMemory, [] {}},
        {"everything at once", [&] { remakeRuntime(); cleanMemory(); }, [] {}},
        {"another runtime folder named", [] {}, otherRuntime},
    };
    makeFiller();
    closeStore();
    // Carries on from case to case, because the rows stay in the database: each case adds 1 row
    // and then 2 in each of 3 rounds, 7 in all.
    int expected = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ::mkdir(runtime.c_str(), 0700);
        ::mkdir((dir / "other-runtime").c_str(), 0700);
        // Set before the processes start, so that both inherit it.
        const ScopedEnv named("XDG_RUNTIME_DIR", runtime);
        // Step 0 opens the store; 1 adds a row; 2 answers the number of rows;
        // 3 closes the store.
        const auto steps = [this](std::function<void()> before) {
            // Shared, so that the step function can be copied although a unique_ptr cannot. The
            // store itself is made in step 0, not when the function is built.
            auto held = std::make_shared<std::unique_ptr<StateStore>>();
            return [this, held, before](int step) {
                try {
                    switch (step) {
                        case 0:
                            before();
                            *held = std::make_unique<StateStore>(dbPath, environment());
                            return 0;
                        case 1: return writeRow(**held, step) == SQLITE_OK ? 0 : 1;
                        case 2: return static_cast<int>(scalar(**held, "SELECT COUNT(*) FROM filler"));
                        case 3: held->reset(); return 0;
                    }
                } catch (const std::exception&) {
                }
                // Stands for an exception or an unknown step. The five cases reach 35 rows at
                // most, so no row count can be taken for it.
                return 99;
            };
        };
        SteppedProcess watch(steps([] {}));
        holder = watch.pid();
        ASSERT_EQ(watch.run(0), 0);
        ASSERT_EQ(watch.run(1), 0);
        ++expected;
        // Falls between the two openings: the first process already has its index, the second
        // still has to find it.
        c.meanwhile();
        SteppedProcess command(steps(c.inSecondProcess));
        ASSERT_EQ(command.run(0), 0);
        EXPECT_EQ(command.run(2), expected);
        for (int round = 0; round < 3; ++round) {
            EXPECT_EQ(command.run(1), 0);
            // Each process must see the row the other has just added. With two separate indexes
            // the counts would drift apart here.
            EXPECT_EQ(watch.run(2), ++expected);
            EXPECT_EQ(watch.run(1), 0);
            EXPECT_EQ(command.run(2), ++expected);
        }
        EXPECT_EQ(command.run(3), 0);
        EXPECT_EQ(watch.run(3), 0);
        std::string integrity;
        {
            std::lock_guard hold(store().lock());
            store().db().query("PRAGMA integrity_check", {}, [&](const SQLiteDB::Row& row) { integrity = row.text(0); });
        }
        EXPECT_EQ(integrity, "ok");
        EXPECT_EQ(scalar(store(), "SELECT COUNT(*) FROM filler"), expected);
        // Leaves the test's own process without a connection before the next case starts its
        // processes.
        closeStore();
        std::filesystem::remove_all(runtime);
        std::filesystem::remove_all(dir / "other-runtime");
    }
}

TEST_F(WalIndex, ProcessesAndConnectionsSeeEachOthersCommits) {
    makeFiller();
    // A second connection in the same process, so sharing is tested within one process as well as
    // between two.
    auto second = open();
    int go[2];
    ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(go[1]);
        // Nothing is sent: the read ends when the parent closes the last write end. The child had
        // to close its own copy first, or it would wait for itself.
        char c;
        (void)!::read(go[0], &c, 1);
        int failed = 0;
        try {
            StateStore s(dbPath, environment());
            for (int i = 0; i < 200; ++i) failed += writeRow(s, 1000 + i) != SQLITE_OK;
        } catch (const SQLiteDB::Failure&) {
            ::_exit(2);
        }
        ::_exit(failed == 0 ? 0 : 1);
    }
    ::close(go[0]);
    ::close(go[1]);
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(writeRow(store(), i), SQLITE_OK);
        EXPECT_EQ(writeRow(*second, 500 + i), SQLITE_OK);
        // Each connection looks for the row the other has just committed, while the child is
        // writing too.
        EXPECT_EQ(scalar(*second, "SELECT COUNT(*) FROM filler WHERE n=" + std::to_string(i)), 1);
        EXPECT_EQ(scalar(store(), "SELECT COUNT(*) FROM filler WHERE n=" + std::to_string(500 + i)), 1);
    }
    EXPECT_EQ(waitFor(child), 0);
    EXPECT_EQ(scalar(store(), "SELECT COUNT(*) FROM filler WHERE n>=1000"), 200);
    // 100 rows from each of the two connections here and 200 from the child, in separate number
    // ranges: 0 to 99, 500 to 599 and 1000 to 1199.
    EXPECT_EQ(scalar(*second, "SELECT COUNT(*) FROM filler"), 400);
    EXPECT_EQ(countRows(dbPath), 400);
}

TEST_F(WalIndex, AWriterKilledInItsTransactionLeavesAReadableStore) {
    makeFiller();
    for (int i = 0; i < 20; ++i) ASSERT_EQ(writeRow(store(), i), SQLITE_OK);
    closeStore();
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        StateStore s(dbPath, environment());
        // Takes the write lock at once, and no commit follows, so none of the 500 rows may ever be
        // seen.
        exec(s, "BEGIN IMMEDIATE");
        for (int i = 0; i < 500; ++i) writeRow(s, 100 + i);
        char c = 1;
        (void)!::write(ready[1], &c, 1);
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    char c = 0;
    // Waits until the rows are written, so that the kill lands inside the open transaction.
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    ::kill(child, SIGKILL);
    EXPECT_EQ(waitFor(child), 128 + SIGKILL);
    // The first opening after the kill finds the log and index as the child left them, and must
    // count only the 20 committed rows.
    EXPECT_EQ(scalar(store(), "SELECT COUNT(*) FROM filler"), 20);
    std::string integrity;
    {
        std::lock_guard hold(store().lock());
        store().db().query("PRAGMA integrity_check", {}, [&](const SQLiteDB::Row& row) { integrity = row.text(0); });
    }
    EXPECT_EQ(integrity, "ok");
    // The killed writer's lock ended with its process, so a new write goes through and makes 21
    // rows.
    EXPECT_EQ(writeRow(store(), 7), SQLITE_OK);
    EXPECT_EQ(countRows(dbPath), 21);
}

}  // namespace
}  // namespace tarnwick::test
