#include <sqlite3.h>

#include <memory>
#include <string>
#include <vector>

#include "Platform/WalIndexVfs.hpp"
#include "Support/SteppedProcess.hpp"
#include "StoreFixture.hpp"

namespace tarnwick::test {
namespace {

class WriteBatch : public StoreFixture {
protected:
    void SetUp() override {
        exec(store(), "CREATE TABLE probe(n INTEGER, tx INTEGER)");
        sqlite3_commit_hook(store().db().handle(), &WriteBatch::onCommit, this);
    }
    void TearDown() override { sqlite3_commit_hook(store().db().handle(), nullptr, nullptr); }

    static int onCommit(void* self) {
        ++static_cast<WriteBatch*>(self)->commits;
        return 0;
    }

    // A queued write that records its number and the transaction it ran in.
    // It writes through the store that queued it, as the store's own writes do.
    void queueProbe(int n) {
        StateStore& queuedOn = store();
        std::lock_guard hold(queuedOn.lock());
        queuedOn._deferOrRun([this, &queuedOn, n] { queuedOn.db().run("INSERT INTO probe VALUES(?,?)", {n, commits}); });
    }
    void queueFailing() {
        std::lock_guard hold(store().lock());
        store()._deferOrRun([this] { store().db().run("INSERT INTO nowhere VALUES(1)"); });
    }

    // Another process with a connection of its own to the store, never
    // waiting for a lock: step K runs statement K (from 1) and answers with
    // SQLite's code.
    SteppedProcess anotherProcess(std::vector<std::string> statements) {
        auto connection = std::make_shared<sqlite3*>(nullptr);
        return SteppedProcess([this, connection, statements](int step) {
            if (!*connection && sqlite3_open_v2(dbPath.c_str(), connection.get(), SQLITE_OPEN_READWRITE,
                                                WalIndexVfs::name()) != SQLITE_OK) {
                return SQLITE_CANTOPEN;
            }
            if (step < 1 || step > static_cast<int>(statements.size())) return SQLITE_MISUSE;
            return sqlite3_exec(*connection, statements[static_cast<std::size_t>(step - 1)].c_str(), nullptr, nullptr,
                                nullptr);
        });
    }

    int commits = 0;
};

TEST_F(WriteBatch, EndingAnEmptyBatchRunsNoTransaction) {
    store().beginBatch();
    store().endBatch();
    EXPECT_EQ(commits, 0);
    EXPECT_FALSE(store()._batchOpen());
}

TEST_F(WriteBatch, TwoHundredFiftyWritesCommitInThreeTransactionsInOrder) {
    store().beginBatch();
    for (int i = 0; i < 250; ++i) queueProbe(i);
    EXPECT_EQ(scalar(store(), "SELECT COUNT(*) FROM probe"), 0);
    store().endBatch();
    EXPECT_EQ(commits, 3);
    EXPECT_EQ(scalar(store(), "SELECT COUNT(*) FROM probe"), 250);
    // Writes 0-99 ran before the first commit, 100-199 before the second, the rest before the third.
    EXPECT_EQ(scalar(store(), "SELECT COUNT(*) FROM probe WHERE tx=0"), 100);
    EXPECT_EQ(scalar(store(), "SELECT COUNT(*) FROM probe WHERE tx=1"), 100);
    EXPECT_EQ(scalar(store(), "SELECT COUNT(*) FROM probe WHERE tx=2"), 50);
    EXPECT_EQ(scalar(store(), "SELECT COUNT(*) FROM probe WHERE tx != n / 100"), 0);
    EXPECT_EQ(scalar(store(), "SELECT COUNT(*) FROM probe p JOIN probe q ON q.rowid=p.rowid+1 WHERE q.n != p.n+1"), 0);
    EXPECT_TRUE(logLines().empty());
}

TEST_F(WriteBatch, FailedWritesCostOnlyThemselvesAndOneLogLine) {
    store().beginBatch();
    for (int i = 0; i < 100; ++i) {
        if (i == 10 || i == 70) {
            queueFailing();
        } else {
            queueProbe(i);
        }
    }
    store().endBatch();
    EXPECT_EQ(commits, 1);
    EXPECT_EQ(scalar(store(), "SELECT COUNT(*) FROM probe"), 98);
    EXPECT_EQ(logLines(), std::vector<std::string>{"state write failed (2 of 100 writes, group of 100): "
                                                   "INSERT INTO nowhere VALUES(1): no such table: nowhere"});
}

TEST_F(WriteBatch, AFailedCommitRollsBackItsGroupOnly) {
    // A deferred constraint fails only at COMMIT, which then rolls the group back.
    exec(store(), "PRAGMA foreign_keys=ON; CREATE TABLE parent(id INTEGER PRIMARY KEY);"
                  "CREATE TABLE child(p INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED)");
    store().beginBatch();
    for (int i = 0; i < 150; ++i) {
        if (i == 42) {
            std::lock_guard hold(store().lock());
            store()._deferOrRun([this] { store().db().run("INSERT INTO child VALUES(7)"); });
        } else {
            queueProbe(i);
        }
    }
    store().endBatch();
    EXPECT_EQ(scalar(store(), "SELECT COUNT(*) FROM probe WHERE n<100"), 0);
    EXPECT_EQ(scalar(store(), "SELECT COUNT(*) FROM probe WHERE n>=100"), 50);
    EXPECT_EQ(scalar(store(), "SELECT COUNT(*) FROM child"), 0);
    EXPECT_EQ(logLines(),
              std::vector<std::string>{"state write failed (COMMIT, group of 100): COMMIT: FOREIGN KEY constraint failed"});
}

TEST_F(WriteBatch, AFailedBeginDropsItsGroupAndTheNextGroupCommits) {
    // The first BEGIN is refused; later ones go through.
    int begins = 0;
    sqlite3_set_authorizer(
        store().db().handle(),
        [](void* count, int action, const char* what, const char*, const char*, const char*) {
            if (action == SQLITE_TRANSACTION && std::string(what) == "BEGIN" && (*static_cast<int*>(count))++ == 0) {
                return SQLITE_DENY;
            }
            return SQLITE_OK;
        },
        &begins);
    store().beginBatch();
    for (int i = 0; i < 150; ++i) queueProbe(i);
    store().endBatch();
    sqlite3_set_authorizer(store().db().handle(), nullptr, nullptr);
    EXPECT_EQ(scalar(store(), "SELECT COUNT(*) FROM probe WHERE n<100"), 0);
    EXPECT_EQ(scalar(store(), "SELECT COUNT(*) FROM probe WHERE n>=100"), 50);
    EXPECT_EQ(logLines(), std::vector<std::string>{"state write failed (BEGIN, group of 100): BEGIN IMMEDIATE: not authorized"});
}

// Another process writes while a batch is being committed: between two
// writes of one group (after the group has read), or holding the write lock
// when the group begins. No write of the batch is lost, and none is logged
// as failed: the group has the store to itself from its start, and a group
// that cannot begin is kept for the next commit.
TEST_F(WriteBatch, AnotherProcessWritingMeanwhileLosesNoWriteOfTheBatch) {
    struct Case {
        const char* name;
        int beforeFlush;  // the other process's step before the batch commits (0: none)
        int midGroup;     // its step between the group's read and its writes (0: none)
        int otherRows;    // its rows in the end (it never waits: a write of its own while
                          // the group holds the store is refused)
    };
    const std::vector<Case> cases = {
        {"it writes a row between the group's read and its writes", 0, 1, 0},
        {"it holds the write lock when the group begins", 2, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        exec(store(), "DELETE FROM probe");
        const std::size_t logged = logLines().size();
        // Step 1 writes a row, 2 holds the write lock with a row written, 3 commits it.
        SteppedProcess other = anotherProcess(
            {"INSERT INTO probe VALUES(-1,-1)", "BEGIN IMMEDIATE; INSERT INTO probe VALUES(-2,-2)", "COMMIT"});
        store().beginBatch();
        {
            std::lock_guard hold(store().lock());
            store()._deferOrRun([this] { store().db().query("SELECT COUNT(*) FROM probe", {}, [](const SQLiteDB::Row&) {}); });
            store()._deferOrRun([&other, c] {
                if (c.midGroup != 0) other.run(c.midGroup);
            });
        }
        for (int i = 0; i < 3; ++i) queueProbe(i);
        if (c.beforeFlush != 0) {
            ASSERT_EQ(other.run(c.beforeFlush), SQLITE_OK);
            store().flushPending();
            EXPECT_EQ(other.run(3), SQLITE_OK);
        }
        store().endBatch();
        EXPECT_EQ(scalar(store(), "SELECT COUNT(*) FROM probe WHERE n>=0"), 3);
        EXPECT_EQ(scalar(store(), "SELECT COUNT(*) FROM probe WHERE n<0"), c.otherRows);
        const auto lines = logLines();
        EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(logged), lines.end()),
                  std::vector<std::string>{});
    }
}

// Writes kept for a busy store are written when the store closes, once the
// other process lets go; a store still held then says how many it could not
// write rather than dropping them unsaid.
TEST_F(WriteBatch, WritesKeptForABusyStoreAreWrittenOrSaidWhenTheStoreCloses) {
    struct Case {
        const char* name;
        bool releasedBeforeClose;
        int rowsAfter;
        std::vector<std::string> logged;
    };
    const std::vector<Case> cases = {
        {"the other process lets go before the close", true, 3, {}},
        {"the other process still holds the store at the close", false, 0,
         {"state write failed (3 writes kept while another process held the store, at close): database is locked"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        exec(store(), "DELETE FROM probe");
        const std::size_t logged = logLines().size();
        SteppedProcess other = anotherProcess({"BEGIN IMMEDIATE", "ROLLBACK"});
        ASSERT_EQ(other.run(1), SQLITE_OK);
        store().beginBatch();
        for (int i = 0; i < 3; ++i) queueProbe(i);
        store().endBatch();
        ASSERT_EQ(scalar(store(), "SELECT COUNT(*) FROM probe"), 0) << "the batch was meant to find the store busy";
        if (c.releasedBeforeClose) {
            ASSERT_EQ(other.run(2), SQLITE_OK);
        }
        TearDown();
        closeStore();
        if (!c.releasedBeforeClose) {
            ASSERT_EQ(other.run(2), SQLITE_OK);
        }
        EXPECT_EQ(scalar(store(), "SELECT COUNT(*) FROM probe"), c.rowsAfter);
        const auto lines = logLines();
        EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(logged), lines.end()), c.logged);
    }
}

TEST_F(WriteBatch, TheBatchStaysOpenAfterAFlush) {
    const auto id = store()._batchID();
    store().beginBatch();
    EXPECT_EQ(store()._batchID(), id + 1);
    queueProbe(1);
    store().flushPending();
    EXPECT_EQ(scalar(store(), "SELECT COUNT(*) FROM probe"), 1);
    EXPECT_TRUE(store()._batchOpen());
    queueProbe(2);
    EXPECT_EQ(scalar(store(), "SELECT COUNT(*) FROM probe"), 1);
    store().endBatch();
    EXPECT_EQ(scalar(store(), "SELECT COUNT(*) FROM probe"), 2);
    // Without a batch a write runs at once and its failure reaches the caller.
    queueProbe(3);
    EXPECT_EQ(scalar(store(), "SELECT COUNT(*) FROM probe"), 3);
    EXPECT_THROW(queueFailing(), SQLiteDB::Failure);
}

TEST_F(WriteBatch, DeferredStoreWritesWaitForTheFlush) {
    store().addHot({{"/w/a", 1}, {"/w/b", 1}}, true);
    store().beginBatch();
    store().forget("/w/a");
    store().remove("/w/b");
    store().deferUntil("/w/c", 99);
    store().hold("/w/d", 5, 99);
    store().retryLater("/w/e", 5);
    EXPECT_FALSE(store().noteUnreadable("/w/f", 5, 3));
    store().markCompressed("/w/g", 10);
    EXPECT_EQ(store().totals().hot, 2);
    EXPECT_TRUE(store().hotAt("/w/a"));
    EXPECT_FALSE(store().hotAt("/w/c"));
    EXPECT_EQ(store().totals().compressed, 0);
    // Meta writes and queueing never wait.
    store().setMeta("k", "v");
    store().addHot({{"/w/h", 1}}, true);
    EXPECT_EQ(store().meta("k"), "v");
    EXPECT_TRUE(store().hotAt("/w/h"));
    store().endBatch();
    EXPECT_FALSE(store().hotAt("/w/a"));
    EXPECT_FALSE(store().hotAt("/w/b"));
    for (const char* path : {"/w/c", "/w/d", "/w/e", "/w/f", "/w/h"}) EXPECT_TRUE(store().hotAt(path)) << path;
    EXPECT_EQ(store().totals().compressed, 1);
}

TEST_F(WriteBatch, BeginningInsideABatchCommitsWhatWasQueued) {
    store().beginBatch();
    queueProbe(1);
    store().beginBatch();
    EXPECT_EQ(scalar(store(), "SELECT COUNT(*) FROM probe"), 1);
    EXPECT_TRUE(store()._batchOpen());
    store().endBatch();
}

}  // namespace
}  // namespace tarnwick::test
