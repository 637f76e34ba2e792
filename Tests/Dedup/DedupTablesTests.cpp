#include <gtest/gtest.h>

#include <algorithm>

#include "DedupFixture.hpp"

namespace tarnwick::test {
namespace {

using DedupTables = DedupFixture;

std::int64_t count(StateStore& store, const std::string& sql) {
    std::int64_t n = -1;
    std::lock_guard hold(store.lock());
    store.db().query(sql, {}, [&](const SQLiteDB::Row& row) { n = row.integer(0); });
    return n;
}

TEST_F(DedupTables, RowsReplaceByDeviceAndInodeWithTheirPaths) {
    const std::uint64_t bigInode = (std::uint64_t{1} << 63) + 5;
    store->writeDedupMap({{7, bigInode, 100, 10, "/a"}, {7, 2, 200, 10, "/b"}}, {});
    store->writeDedupMap({{7, bigInode, 150, 20, "/a2"}, {7, 3, 50, 20, ""}}, {});
    auto rows = store->dedupMapRows(100);
    std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.size < b.size; });
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0], (DedupMapRow{7, bigInode, 150, 20, "/a2"}));
    EXPECT_EQ(rows[1], (DedupMapRow{7, 2, 200, 10, "/b"}));
    EXPECT_EQ(store->dedupMapRows(0).size(), 3u);

    store->writeDedupMap({}, {{7, 2}});
    EXPECT_EQ(store->dedupMapRows(0).size(), 2u);
    EXPECT_EQ(count(*store, "SELECT count(*) FROM dedup_paths"), 1);
}

TEST_F(DedupTables, AFailingDeleteRollsBackTheRowsOfTheSameCall) {
    store->writeDedupMap({{1, 1, 10, 1, "/x"}}, {});
    {
        std::lock_guard hold(store->lock());
        store->db().exec("CREATE TRIGGER refuse BEFORE DELETE ON dedup_map WHEN old.ino=1 "
                         "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    }
    EXPECT_THROW(store->writeDedupMap({{1, 2, 20, 1, "/y"}}, {{1, 1}}), SQLiteDB::Failure);
    const auto rows = store->dedupMapRows(0);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].ino, 1u);
    EXPECT_EQ(count(*store, "SELECT count(*) FROM dedup_paths"), 1);
}

TEST_F(DedupTables, PruneTouchesOnlyTheGivenDevices) {
    store->writeDedupMap({{1, 1, 10, 5, "/old"}, {1, 2, 10, 9, "/new"}, {2, 1, 10, 5, "/other"}}, {});
    store->pruneDedupMap(9, {});
    EXPECT_EQ(store->dedupMapRows(0).size(), 3u);
    store->pruneDedupMap(9, {1});
    auto rows = store->dedupMapRows(0);
    std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].path, "/new");
    EXPECT_EQ(rows[1].path, "/other");
    EXPECT_EQ(count(*store, "SELECT count(*) FROM dedup_paths"), 2);
}

TEST_F(DedupTables, DigestCacheHoldsWhileSizeAndDateHold) {
    const std::vector<std::uint8_t> digest(32, 0xab);
    store->saveDedupDigest(1, 2, 100, 555, digest, 10);
    EXPECT_EQ(store->dedupDigest(1, 2, 100, 555, 20), digest);
    EXPECT_FALSE(store->dedupDigest(1, 2, 100, 556, 30));
    EXPECT_FALSE(store->dedupDigest(1, 2, 101, 555, 30));
    store->pruneDedupDigests(20);  // used at 20: kept
    EXPECT_TRUE(store->dedupDigest(1, 2, 100, 555, 20));
    store->pruneDedupDigests(21);
    EXPECT_FALSE(store->dedupDigest(1, 2, 100, 555, 30));

    {
        std::lock_guard hold(store->lock());
        store->db().run("INSERT INTO dedup_hashes VALUES(3,4,1,1,'zz',10)");
    }
    EXPECT_FALSE(store->dedupDigest(3, 4, 1, 1, 50));  // not hex: absent and not marked used
    EXPECT_EQ(count(*store, "SELECT seen FROM dedup_hashes WHERE ino=4"), 10);
}

}  // namespace
}  // namespace tarnwick::test
