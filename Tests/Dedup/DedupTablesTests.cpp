/*
 * Checks the state store's dedup tables through its public calls, with direct SQL where those
 * calls cannot show or set up a state. Map rows are keyed by device and inode and have their paths
 * in a second table, so tests count both after each write, delete or prune. Digest rows answer
 * only while size and date still match, and carry a last-used time that decides when pruning drops
 * them. Triggers that refuse one statement show that a batch is applied whole or not at all.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "DedupFixture.hpp"

namespace tarnwick::test {
namespace {

using DedupTables = DedupFixture;

// Stays -1 when the query gives no row, so an empty result differs from a count of 0. It takes the
// store's lock itself; the tests end their own locked blocks before calling it.
std::int64_t count(StateStore& store, const std::string& sql) {
    std::int64_t n = -1;
    std::lock_guard hold(store.lock());
    store.db().query(sql, {}, [&](const SQLiteDB::Row& row) { n = row.integer(0); });
    return n;
}

TEST_F(DedupTables, RowsReplaceByDeviceAndInodeWithTheirPaths) {
    // The top bit is set, so the inode is above the largest signed 64-bit integer, SQLite's
    // integer range, and must still come back unchanged.
    const std::uint64_t bigInode = (std::uint64_t{1} << 63) + 5;
    store->writeDedupMap({{7, bigInode, 100, 10, "/a"}, {7, 2, 200, 10, "/b"}}, {});
    store->writeDedupMap({{7, bigInode, 150, 20, "/a2"}, {7, 3, 50, 20, ""}}, {});
    // The argument is a least size: of 150, 200 and 50, the last is left out. The rows are sorted
    // before comparing so that the test does not depend on their order.
    auto rows = store->dedupMapRows(100);
    std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.size < b.size; });
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0], (DedupMapRow{7, bigInode, 150, 20, "/a2"}));
    EXPECT_EQ(rows[1], (DedupMapRow{7, 2, 200, 10, "/b"}));
    EXPECT_EQ(store->dedupMapRows(0).size(), 3u);

    store->writeDedupMap({}, {{7, 2}});
    EXPECT_EQ(store->dedupMapRows(0).size(), 2u);
    // Two map rows are left but only one path: "/a" went when "/a2" replaced it, "/b" went with
    // its row, and the empty path of inode 3 has no row here.
    EXPECT_EQ(count(*store, "SELECT count(*) FROM dedup_paths"), 1);
}

TEST_F(DedupTables, AFailingDeleteRollsBackTheRowsOfTheSameCall) {
    store->writeDedupMap({{1, 1, 10, 1, "/x"}}, {});
    {
        std::lock_guard hold(store->lock());
        // Only the delete of inode 1 is refused, so the call below fails on its delete while its
        // new row for inode 2 is acceptable by itself.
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
    // An empty device list prunes nothing, even though two rows were seen before 9.
    store->pruneDedupMap(9, {});
    EXPECT_EQ(store->dedupMapRows(0).size(), 3u);
    // On device 1 the row seen at 5 goes and the one seen at 9 stays, so the limit itself is kept.
    // Device 2 keeps its row seen at 5.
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
    // The last argument is the time of use: a hit moves the row's mark from 10 to 20, which the
    // prunes below depend on.
    EXPECT_EQ(store->dedupDigest(1, 2, 100, 555, 20), digest);
    EXPECT_FALSE(store->dedupDigest(1, 2, 100, 556, 30));
    EXPECT_FALSE(store->dedupDigest(1, 2, 101, 555, 30));
    store->pruneDedupDigests(20);  // used at 20: kept
    EXPECT_TRUE(store->dedupDigest(1, 2, 100, 555, 20));
    store->pruneDedupDigests(21);
    EXPECT_FALSE(store->dedupDigest(1, 2, 100, 555, 30));

    {
        std::lock_guard hold(store->lock());
        // Written by SQL because the save call takes bytes and so cannot be handed text that is
        // not hex.
        store->db().run("INSERT INTO dedup_hashes VALUES(3,4,1,1,'zz',10)");
    }
    EXPECT_FALSE(store->dedupDigest(3, 4, 1, 1, 50));  // not hex: absent and not marked used
    EXPECT_EQ(count(*store, "SELECT seen FROM dedup_hashes WHERE ino=4"), 10);
}

// The digests of one size group are looked up together, and stored and
// marked used in one transaction: all or none.
TEST_F(DedupTables, DigestsAreLookedUpTogetherAndStoredAllOrNone) {
    const std::vector<std::uint8_t> one(32, 0x01), two(32, 0x02);
    store->saveDedupDigest(1, 1, 100, 5, one, 10);
    {
        std::lock_guard hold(store->lock());
        store->db().run("INSERT INTO dedup_hashes VALUES(1,3,100,5,'zz',10)");
    }
    // Answers come back in the order of the keys, with an empty one for each miss, so a result is
    // matched to its file by position.
    const std::vector<DedupDigestRow> keys{{1, 1, 100, 5, {}}, {1, 2, 100, 5, {}}, {1, 3, 100, 5, {}}, {1, 1, 100, 6, {}}};
    const auto found = store->dedupDigests(keys);
    ASSERT_EQ(found.size(), keys.size());
    EXPECT_EQ(found[0], one);
    EXPECT_FALSE(found[1]);  // none
    EXPECT_FALSE(found[2]);  // not hex
    EXPECT_FALSE(found[3]);  // another date
    EXPECT_EQ(count(*store, "SELECT max(seen) FROM dedup_hashes"), 10);  // the lookup marks nothing

    store->saveDedupDigests({{1, 2, 100, 5, two}}, {{1, 1}}, 20);
    EXPECT_EQ(store->dedupDigests({{1, 2, 100, 5, {}}})[0], two);
    EXPECT_EQ(count(*store, "SELECT seen FROM dedup_hashes WHERE ino=1"), 20);
    EXPECT_EQ(count(*store, "SELECT seen FROM dedup_hashes WHERE ino=2"), 20);

    // A refused write undoes the whole call: no new digest, no used mark.
    {
        std::lock_guard hold(store->lock());
        store->db().exec("CREATE TRIGGER refuse BEFORE UPDATE ON dedup_hashes WHEN new.ino=2 "
                         "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    }
    // Unlike a failed map write, this refusal does not reach the caller as an exception; the
    // checks below read the tables to see that nothing changed.
    store->saveDedupDigests({{1, 4, 100, 5, one}}, {{1, 1}, {1, 2}}, 30);
    EXPECT_FALSE(store->dedupDigests({{1, 4, 100, 5, {}}})[0]);
    EXPECT_EQ(count(*store, "SELECT seen FROM dedup_hashes WHERE ino=1"), 20);
    EXPECT_EQ(count(*store, "SELECT count(*) FROM dedup_hashes"), 3);
}

}  // namespace
}  // namespace tarnwick::test
