/*
 * Pins down the SQLite wrapper under the store: how a connection is configured, what a Failure
 * carries, how values are bound and read, and how compiled statements are cached by their text.
 * Each test opens its own database file in a temporary folder. The cache tests rest on two rules:
 * a cached statement that is in use is not shared, so a nested user gets an owned() one, and a
 * text beyond the 128th empties the cache instead of pushing out one entry.
 */
#include "Store/SQLiteDB.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "Support/TestVolumes.hpp"

namespace tarnwick {
namespace {

using test::exists;
using test::TempDir;

// Returns the first column of the last row, or -1 when there is no row.
std::int64_t scalar(SQLiteDB& db, const std::string& sql) {
    std::int64_t value = -1;
    db.query(sql, {}, [&](const SQLiteDB::Row& row) { value = row.integer(0); });
    return value;
}

TEST(SQLiteDB, OpeningConfiguresTheConnection) {
    TempDir dir;
    SQLiteDB db(dir / "a.sqlite");
    // SQLite reports these settings as numbers: auto_vacuum 2 is incremental, synchronous 1 is
    // NORMAL, and the busy timeout is in milliseconds. The journal limit is 4 MiB. A negative
    // cache_size counts KiB, so -2048 means 2 MiB whatever the page size.
    EXPECT_EQ(scalar(db, "PRAGMA auto_vacuum"), 2);
    EXPECT_EQ(scalar(db, "PRAGMA synchronous"), 1);
    EXPECT_EQ(scalar(db, "PRAGMA busy_timeout"), 5000);
    EXPECT_EQ(scalar(db, "PRAGMA journal_size_limit"), 4194304);
    EXPECT_EQ(scalar(db, "PRAGMA cache_size"), -2048);
    std::string mode;
    db.query("PRAGMA journal_mode", {}, [&](const SQLiteDB::Row& row) { mode = row.text(0); });
    EXPECT_EQ(mode, "wal");
}

TEST(SQLiteDB, OpeningInAMissingFolderFailsAndCreatesNothing) {
    TempDir dir;
    const std::string path = dir / "missing/a.sqlite";
    try {
        SQLiteDB db(path);
        FAIL() << "opened";
    } catch (const SQLiteDB::Failure& failure) {
        EXPECT_EQ(failure.description(), "open " + path + ": unable to open database file");
        EXPECT_STREQ(failure.what(), failure.description().c_str());
        // The low byte of an SQLite result code is the primary code; masking accepts extended
        // codes as well.
        EXPECT_EQ(failure.resultCode() & 0xff, SQLITE_CANTOPEN);
        EXPECT_FALSE(failure.isDamagedDatabase());
    }
    EXPECT_FALSE(exists(dir / "missing"));
}

TEST(SQLiteDB, AFileOfRandomBytesFailsThePragmasWithNotADatabase) {
    TempDir dir;
    const std::string path = test::makeFile(dir.path(), "a.sqlite", test::seededBytes(8192, 7));
    try {
        SQLiteDB db(path);
        FAIL() << "opened";
    } catch (const SQLiteDB::Failure& failure) {
        EXPECT_EQ(failure.description(), std::string(SQLiteDB::pragmas) + ": file is not a database");
        EXPECT_EQ(failure.resultCode(), SQLITE_NOTADB);
        EXPECT_TRUE(failure.isDamagedDatabase());
    }
}

TEST(SQLiteDB, ADamagedDatabaseIsToldByItsCodeNotByWordsInThePath) {
    // A folder whose name holds the very words of SQLite's damage messages.
    TempDir dir;
    const std::string folder = dir / "malformed not a database";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    const std::string path = folder + "/missing/a.sqlite";
    try {
        SQLiteDB db(path);
        FAIL() << "opened";
    } catch (const SQLiteDB::Failure& failure) {
        // Confirms that the misleading words do reach the description, without which the next
        // check would prove little.
        EXPECT_NE(failure.description().find("not a database"), std::string::npos);
        EXPECT_FALSE(failure.isDamagedDatabase());
    }
}

TEST(SQLiteDB, FailuresCarryTheSqlTextAndTheMessage) {
    TempDir dir;
    SQLiteDB db(dir / "a.sqlite");
    const struct {
        // The text of a failure is the whole SQL passed in, even when only its second statement
        // failed. Blank text compiles to no statement and sets no error code, hence SQLite's own
        // "not an error".
        std::string sql;
        std::string message;
    } cases[] = {
        {"SELECT * FROM nowhere", "no such table: nowhere"},
        {"CREATE TABLE t(x); CREATE TABLE t(x)", "table t already exists"},
        {"   ", "not an error"},
    };
    for (const auto& c : cases) {
        try {
            db.exec(c.sql);
            db.run(c.sql);
            FAIL() << c.sql;
        } catch (const SQLiteDB::Failure& failure) {
            EXPECT_EQ(failure.description(), c.sql + ": " + c.message);
        }
    }
}

TEST(SQLiteDB, RunReturnsChangedRowsAndBindsEveryKind) {
    TempDir dir;
    SQLiteDB db(dir / "a.sqlite");
    db.exec("CREATE TABLE t(i INTEGER, s TEXT, r REAL, n)");
    EXPECT_EQ(db.run("INSERT INTO t VALUES(?,?,?,?)", {std::int64_t{-5}, "x\xC3\xA9", 0.25, nullptr}), 1);
    // The same four columns through other C++ types: a plain int, a std::string and an explicit
    // null.
    EXPECT_EQ(db.run("INSERT INTO t VALUES(?,?,?,?)", {7, std::string("y"), 1.5, SQLiteDB::Value::null()}), 1);
    // No row has i above 100, so the result must be 0 and not the 1 of the insert before it.
    EXPECT_EQ(db.run("UPDATE t SET i=i WHERE i>100"), 0);
    int rows = 0;
    db.query("SELECT i,s,r,n FROM t ORDER BY i", {}, [&](const SQLiteDB::Row& row) {
        if (rows++ == 0) {
            EXPECT_EQ(row.integer(0), -5);
            EXPECT_EQ(row.text(1), "x\xC3\xA9");
            EXPECT_EQ(row.real(2), 0.25);
            EXPECT_TRUE(row.isNull(3));
            // NULL reads as empty text, so only isNull can tell it from a stored empty string.
            EXPECT_EQ(row.text(3), "");
        }
    });
    EXPECT_EQ(rows, 2);
    EXPECT_EQ(db.run("DELETE FROM t"), 2);
}

TEST(SQLiteDB, NumberedParametersTakeTheValueAtTheirPosition) {
    TempDir dir;
    SQLiteDB db(dir / "a.sqlite");
    std::int64_t sum = 0;
    // ?1 is 3 and ?2 is 4, which gives 4 * 10 + 3 = 43. Binding in order of appearance would give
    // 34.
    db.query("SELECT ?2 * 10 + ?1", {3, 4}, [&](const SQLiteDB::Row& row) { sum = row.integer(0); });
    EXPECT_EQ(sum, 43);
}

TEST(SQLiteDB, AStatementThatFailsCanBeUsedAgainAtOnce) {
    TempDir dir;
    SQLiteDB db(dir / "a.sqlite");
    db.exec("CREATE TABLE t(k INTEGER PRIMARY KEY)");
    const std::string insert = "INSERT INTO t VALUES(?)";
    db.run(insert, {1});
    // The same text means the same cached statement. It has to be reset after the failure, or
    // SQLite would refuse to bind the next value to it.
    EXPECT_THROW(db.run(insert, {1}), SQLiteDB::Failure);
    EXPECT_EQ(db.run(insert, {2}), 1);
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM t"), 2);
}

TEST(SQLiteDB, RowsBeforeAFailureReachTheCallback) {
    TempDir dir;
    SQLiteDB db(dir / "a.sqlite");
    db.exec("CREATE TABLE t(x); INSERT INTO t VALUES(1),(2),(3)");
    std::vector<std::int64_t> seen;
    // abs() of the smallest integer overflows on the third row.
    db.run("UPDATE t SET x=-9223372036854775807-1 WHERE x=3");
    // Rows are handed over as they are read, not collected first. A caller must expect to have
    // seen some of them when the query throws.
    EXPECT_THROW(db.query("SELECT abs(x) FROM t ORDER BY rowid", {},
                          [&](const SQLiteDB::Row& row) { seen.push_back(row.integer(0)); }),
                 SQLiteDB::Failure);
    EXPECT_EQ(seen, (std::vector<std::int64_t>{1, 2}));
}

TEST(SQLiteDB, NestedUseOfTheSameTextGetsAFreshStatement) {
    TempDir dir;
    SQLiteDB db(dir / "a.sqlite");
    db.exec("CREATE TABLE t(x); INSERT INTO t VALUES(1),(2),(3)");
    const std::string sql = "SELECT x FROM t WHERE x>=? ORDER BY x";
    std::vector<std::int64_t> outer;
    std::int64_t innerTotal = 0;
    db.query(sql, {1}, [&](const SQLiteDB::Row& row) {
        outer.push_back(row.integer(0));
        // The outer query is still stepping the cached statement, and resetting that one would
        // restart its loop. The handle is held while the inner query runs, so that query needs yet
        // another statement.
        auto nested = db.statement(sql);
        EXPECT_TRUE(nested.owned());
        db.query(sql, {row.integer(0)}, [&](const SQLiteDB::Row& inner) { innerTotal += inner.integer(0); });
    });
    EXPECT_EQ(outer, (std::vector<std::int64_t>{1, 2, 3}));
    EXPECT_EQ(innerTotal, (1 + 2 + 3) + (2 + 3) + 3);
    // Owned statements do not enter the cache: of all those used here only the outer one remains.
    EXPECT_EQ(db.cachedStatements(), 1u);
    // With the outer query finished, its cached statement is free to be handed out again.
    auto again = db.statement(sql);
    EXPECT_FALSE(again.owned());
}

TEST(SQLiteDB, The129thTextEmptiesTheCacheAndIsItsOnlyEntry) {
    TempDir dir;
    SQLiteDB db(dir / "a.sqlite");
    // 128 different texts fill the cache exactly; nothing has been dropped yet.
    for (int i = 0; i < 128; ++i) db.run("SELECT " + std::to_string(i));
    EXPECT_EQ(db.cachedStatements(), 128u);
    db.run("SELECT 128");
    EXPECT_EQ(db.cachedStatements(), 1u);
    EXPECT_FALSE(db.statement("SELECT 128").owned());
}

TEST(SQLiteDB, EmptyingTheCacheSparesAStatementBeingStepped) {
    TempDir dir;
    SQLiteDB db(dir / "a.sqlite");
    db.exec("CREATE TABLE t(x); INSERT INTO t VALUES(1),(2),(3)");
    // These 127 texts and the outer query make 128, so the first text run inside the callback is
    // the 129th. It empties the cache while the outer statement is in mid-step; finalizing that
    // one would cut the loop short or crash.
    for (int i = 0; i < 127; ++i) db.run("SELECT " + std::to_string(i));
    std::vector<std::int64_t> seen;
    db.query("SELECT x FROM t ORDER BY x", {}, [&](const SQLiteDB::Row& row) {
        seen.push_back(row.integer(0));
        // Each new text overflows the cache while the outer query is stepping.
        db.run("SELECT 'other " + std::to_string(row.integer(0)) + "'");
    });
    EXPECT_EQ(seen, (std::vector<std::int64_t>{1, 2, 3}));
    // The same connection still answers after the cache was emptied under a running query.
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM t"), 3);
}

}  // namespace
}  // namespace tarnwick
