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
#include <string>

#include "Platform/WalIndexVfs.hpp"
#include "StoreFixture.hpp"
#include "Support/LoopVolume.hpp"
#include "Support/OtherUser.hpp"

namespace tarnwick::test {
namespace {

// Waits for a forked child; its exit code, or 128 + the signal that ended it.
int waitFor(pid_t pid) {
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Takes nearly all free data space of the volume, in ever smaller pieces.
void fillVolume(const std::string& folder) {
    std::int64_t piece = std::int64_t{1} << 30;
    int n = 0;
    while (piece >= 4096) {
        const std::string path = folder + "/fill" + std::to_string(n++);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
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
        s.db().run("INSERT INTO filler(n, body) VALUES(?, ?)", {i, std::string(3000, static_cast<char>('a' + i % 26))});
        return SQLITE_OK;
    } catch (const SQLiteDB::Failure& failure) {
        return failure.resultCode();
    }
}

std::int64_t countRows(const std::string& path) {
    sqlite3* db = nullptr;
    std::int64_t n = -1;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, WalIndexVfs::name()) == SQLITE_OK) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM filler", -1, &stmt, nullptr) == SQLITE_OK &&
            sqlite3_step(stmt) == SQLITE_ROW) {
            n = sqlite3_column_int64(stmt, 0);
        }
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

TEST_F(WalIndexAsRoot, AFullBtrfsVolumeGivesDiskFullErrorsNeverASignal) {
    LoopVolume volume;
    const auto mounted = LoopVolume::mount(volume, "mkfs.btrfs -q -f", 128);
    if (!mounted) {
        if (runningInCI()) FAIL() << "a btrfs loop volume cannot be mounted";
        GTEST_SKIP() << "needs root to mount a btrfs loop volume";
    }
    const std::string path = *mounted + "/state.sqlite";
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
            StateStore s(path, environment());
            exec(s, "CREATE TABLE filler(n INTEGER, body TEXT)");
            for (int i = 0; i < 50; ++i) writeRow(s, i);
            char c = 1;
            (void)!::write(ready[1], &c, 1);
            (void)!::read(go[0], &c, 1);
            for (int i = 0; i < 3000 && code != 3; ++i) {
                const int rc = writeRow(s, i);
                if ((rc & 0xff) == SQLITE_FULL) code = 0;
                else if (rc != SQLITE_OK) code = 3;
                // Writeback cleans the mapped pages; the next write to them needs space.
                if (i % 50 == 0) ::sync();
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
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    fillVolume(*mounted);
    struct statvfs fs {};
    ASSERT_EQ(::statvfs(mounted->c_str(), &fs), 0);
    EXPECT_LT(fs.f_bavail * fs.f_frsize, 64u * 1024);
    (void)!::write(go[1], &c, 1);
    ::close(go[1]);
    ::close(ready[0]);
    EXPECT_EQ(waitFor(child), 0) << "128 + n: ended by signal n; 1: the sanitizer caught a signal; 2: no disk-full error; 3: another failure";
}

TEST_F(WalIndex, TheIndexLivesInMemoryInAFolderOfTheOwnersOwn) {
    makeFiller();
    EXPECT_EQ(writeRow(store(), 1), SQLITE_OK);
    EXPECT_TRUE(entryExists(dbPath + "-wal"));
    EXPECT_FALSE(entryExists(dbPath + "-shm"));
    struct stat st {};
    ASSERT_EQ(::stat(dbPath.c_str(), &st), 0);
    const auto index = WalIndexVfs::indexPath(dbPath);
    ASSERT_TRUE(index);
    const std::string folder = index->substr(0, index->rfind('/'));
    const auto folders = WalIndexVfs::indexFolders(st.st_uid);
    EXPECT_NE(std::find(folders.begin(), folders.end(), folder), folders.end()) << *index;
    EXPECT_EQ(index->substr(folder.size() + 1), WalIndexVfs::indexName(st.st_dev, st.st_ino));
    struct statfs fs {};
    ASSERT_EQ(::statfs(folder.c_str(), &fs), 0);
    EXPECT_EQ(fs.f_type, TMPFS_MAGIC) << folder;
    struct stat fst {};
    ASSERT_EQ(::lstat(folder.c_str(), &fst), 0);
    EXPECT_TRUE(S_ISDIR(fst.st_mode));
    EXPECT_EQ(fst.st_uid, st.st_uid);
    EXPECT_EQ(fst.st_mode & 022, 0u);
    struct stat is {};
    ASSERT_EQ(::stat(index->c_str(), &is), 0);
    EXPECT_EQ(is.st_mode & 0777, st.st_mode & 0777);
    closeStore();
    // The last connection out removes it, a reading one too.
    EXPECT_FALSE(entryExists(*index));
    EXPECT_EQ(countRows(dbPath), 1);
    EXPECT_FALSE(entryExists(*index));
}

TEST_F(WalIndexAsRoot, RootGivesTheIndexToTheDatabasesOwner) {
    makeFiller();
    closeStore();
    ASSERT_EQ(::chown(dbPath.c_str(), 12345, 12345), 0);
    EXPECT_EQ(writeRow(store(), 1), SQLITE_OK);
    const auto index = WalIndexVfs::indexPath(dbPath);
    ASSERT_TRUE(index);
    struct stat is {};
    ASSERT_EQ(::stat(index->c_str(), &is), 0);
    EXPECT_EQ(is.st_uid, 12345u);
    struct stat folder {};
    ASSERT_EQ(::stat(index->substr(0, index->rfind('/')).c_str(), &folder), 0);
    EXPECT_EQ(folder.st_uid, 12345u);
    EXPECT_FALSE(entryExists(dbPath + "-shm"));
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
    EXPECT_EQ(scalar(store(), "SELECT COUNT(*) FROM filler"), 10);
    EXPECT_EQ(writeRow(store(), 11), SQLITE_OK);
    EXPECT_EQ(countRows(dbPath), 11);
}

// Anyone may make files in /dev/shm: what stands at the index's former name
// there is never looked at.
TEST_F(WalIndex, WhatStandsAtTheIndexsFormerNameChangesNothing) {
    makeFiller();
    closeStore();
    struct stat st {};
    ASSERT_EQ(::stat(dbPath.c_str(), &st), 0);
    const std::string former = "/dev/shm/" + WalIndexVfs::indexName(st.st_dev, st.st_ino);
    struct Unlinked {
        std::string path;
        ~Unlinked() { ::unlink(path.c_str()); }
    } removed{former};
    for (const bool link : {false, true}) {
        SCOPED_TRACE(link ? "a symbolic link" : "a file");
        if (link) {
            ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), former.c_str()), 0);
        } else {
            makeFile("/dev/shm", WalIndexVfs::indexName(st.st_dev, st.st_ino), "not an index");
        }
        {
            auto s = open();
            EXPECT_EQ(writeRow(*s, 2), SQLITE_OK);
            const auto index = WalIndexVfs::indexPath(dbPath);
            ASSERT_TRUE(index);
            EXPECT_NE(*index, former);
            EXPECT_FALSE(entryExists(dbPath + "-shm"));
        }
        EXPECT_FALSE(entryExists(dir / "elsewhere"));
        if (!link) {
            EXPECT_EQ(readText(former), "not an index");
        }
        ::unlink(former.c_str());
        EXPECT_TRUE(logLines().empty()) << ::testing::PrintToString(logLines());
    }
}

// Whichever process comes first decides where the index is, and every later
// one finds it there: a folder earlier in the order that appears meanwhile
// (a login session's runtime folder) changes nothing until the last one
// closed the store.
TEST_F(WalIndex, AnIndexInUseStaysWhereItIsWhenAnEarlierFolderAppears) {
    makeFiller();
    closeStore();
    TempDir folders;
    const std::string runtime = folders / "runtime", own = folders / "own";
    ASSERT_EQ(::mkdir(own.c_str(), 0700), 0);
    struct ChosenFolders {
        explicit ChosenFolders(std::vector<std::string> f) { WalIndexVfs::setIndexFoldersForTesting(std::move(f)); }
        ~ChosenFolders() { WalIndexVfs::setIndexFoldersForTesting(std::nullopt); }
    } chosen({runtime, own});
    struct stat st {};
    ASSERT_EQ(::stat(dbPath.c_str(), &st), 0);
    const std::string name = WalIndexVfs::indexName(st.st_dev, st.st_ino);

    EXPECT_EQ(writeRow(store(), 1), SQLITE_OK);
    EXPECT_EQ(WalIndexVfs::indexPath(dbPath), own + "/" + name);
    ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
    int ready[2], go[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(ready[0]);
        ::close(go[1]);
        int code = 0;
        try {
            StateStore s(dbPath, environment());
            if (writeRow(s, 2) != SQLITE_OK) code = 1;
            if (WalIndexVfs::indexPath(dbPath) != own + "/" + name) code = 2;
            if (entryExists(runtime + "/" + name)) code = 3;
            if (scalar(s, "SELECT COUNT(*) FROM filler") != 2) code = 4;
            char c = 0;
            (void)!::write(ready[1], &c, 1);
            (void)!::read(go[0], &c, 1);
        } catch (const std::exception&) {
            code = 5;
        }
        ::_exit(code);
    }
    ::close(ready[1]);
    ::close(go[0]);
    char c = 0;
    EXPECT_EQ(::read(ready[0], &c, 1), 1);
    EXPECT_EQ(writeRow(store(), 3), SQLITE_OK);
    EXPECT_EQ(scalar(store(), "SELECT COUNT(*) FROM filler"), 3);
    ::close(go[1]);
    EXPECT_EQ(waitFor(child), 0);
    ::close(ready[0]);
    closeStore();
    EXPECT_FALSE(entryExists(own + "/" + name));
    // With nobody using it, the next opening takes the first private folder.
    EXPECT_EQ(writeRow(store(), 4), SQLITE_OK);
    EXPECT_EQ(WalIndexVfs::indexPath(dbPath), runtime + "/" + name);
    EXPECT_EQ(countRows(dbPath), 4);
    closeStore();

    // A folder another user could write in never holds it.
    ASSERT_EQ(::chmod(runtime.c_str(), 0777), 0);
    EXPECT_EQ(writeRow(store(), 5), SQLITE_OK);
    EXPECT_EQ(WalIndexVfs::indexPath(dbPath), own + "/" + name);
}

TEST_F(WalIndex, ProcessesAndConnectionsSeeEachOthersCommits) {
    makeFiller();
    auto second = open();
    int go[2];
    ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(go[1]);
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
        EXPECT_EQ(scalar(*second, "SELECT COUNT(*) FROM filler WHERE n=" + std::to_string(i)), 1);
        EXPECT_EQ(scalar(store(), "SELECT COUNT(*) FROM filler WHERE n=" + std::to_string(500 + i)), 1);
    }
    EXPECT_EQ(waitFor(child), 0);
    EXPECT_EQ(scalar(store(), "SELECT COUNT(*) FROM filler WHERE n>=1000"), 200);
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
        exec(s, "BEGIN IMMEDIATE");
        for (int i = 0; i < 500; ++i) writeRow(s, 100 + i);
        char c = 1;
        (void)!::write(ready[1], &c, 1);
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    ::kill(child, SIGKILL);
    EXPECT_EQ(waitFor(child), 128 + SIGKILL);
    EXPECT_EQ(scalar(store(), "SELECT COUNT(*) FROM filler"), 20);
    std::string integrity;
    {
        std::lock_guard hold(store().lock());
        store().db().query("PRAGMA integrity_check", {}, [&](const SQLiteDB::Row& row) { integrity = row.text(0); });
    }
    EXPECT_EQ(integrity, "ok");
    EXPECT_EQ(writeRow(store(), 7), SQLITE_OK);
    EXPECT_EQ(countRows(dbPath), 21);
}

}  // namespace
}  // namespace tarnwick::test
