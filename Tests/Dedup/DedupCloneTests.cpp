/*
 * Checks how duplicate finding treats files that share storage, on real XFS and Btrfs volumes.
 * Files are written with equal content, a walk fills the map, and a check turns the map into
 * groups. One path expects an existing clone to be left out; the other replaces the reported
 * copies with clones and then looks at clone IDs, private bytes and content. The walk must come
 * before the check.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "DedupFixture.hpp"
#include "Foundation/FileOperations.hpp"
#include "Foundation/Journal.hpp"
#include "Platform/Clone.hpp"
#include "Platform/Sys.hpp"
#include "Support/SubvolumeTree.hpp"

namespace tarnwick::test {
namespace {

// Holds the two scenarios, so that each test only has to prepare its volume and files.
class DedupClones : public DedupFixture {
protected:
    // On a volume that clones: a file that already is a clone of the source
    // is no copy, while an independent copy of the same bytes is.
    void expectClonesLeftOut(const std::string& folder) {
        // Equal size and seed give a.bin and c.bin the same bytes in separate storage.
        const auto a = write(folder, "a.bin", 300000, 11);
        const auto b = folder + "/b.bin";
        ASSERT_EQ(sys::clonefile(a, b, 0), 0);
        const auto c = write(folder, "c.bin", 300000, 11);
        sys::CloneFacts facts;
        ASSERT_EQ(sys::cloneFacts(b, &facts), 0);
        // Without a clone ID the volume would not show b.bin as a clone, and the rest would prove
        // nothing.
        ASSERT_NE(facts.cloneID, 0u);

        const DedupConfig cfg = config(4096, {folder});
        walk(cfg);
        const auto report = check(cfg);
        ASSERT_EQ(report.groups.size(), 1u);
        EXPECT_EQ(report.groups[0].source.path, a);
        ASSERT_EQ(report.groups[0].copies.size(), 1u);
        // c.bin is the only copy: b.bin has the same bytes but already shares them with the
        // source.
        EXPECT_EQ(report.groups[0].copies[0].path, c);
        EXPECT_TRUE(report.blocked.empty());
    }

    // The copies of `source` under root form one group, each replaced by a
    // clone of the source that reads as before.
    void expectGroupedAndCloned(const std::string& volume, const std::string& root, const std::string& source,
                                const std::vector<std::string>& copies, std::uint64_t seed) {
        // Only root is searched, so the journal made below beside it stays out of the map.
        const DedupConfig cfg = config(4096, {root});
        walk(cfg);
        std::set<std::string> all(copies.begin(), copies.end());
        all.insert(source);
        // Checked before comparing, so a file lost by the walk is told apart from one lost by the
        // grouping.
        EXPECT_EQ(mappedPaths(), all);
        std::vector<std::string> group{source};
        group.insert(group.end(), copies.begin(), copies.end());
        // The source stays first and only the copies are sorted, to match the order in the report.
        std::sort(group.begin() + 1, group.end());
        const auto report = check(cfg);
        ASSERT_EQ(pathsOf(report), (std::set<std::vector<std::string>>{group}));

        auto journal = std::make_shared<Journal>(volume + "/journal");
        FileOperations operations(journal);
        for (const auto& copy : report.groups[0].copies) {
            const auto outcome = operations.replaceWithClone(copy.path, source);
            EXPECT_EQ(outcome.kind, DedupOutcome::Kind::replaced) << copy.path << ": " << outcome.reason;
        }
        // Each replacement must have closed its journal entry.
        EXPECT_TRUE(journal->pending().empty());
        sys::CloneFacts kept;
        ASSERT_EQ(sys::cloneFacts(source, &kept), 0);
        ASSERT_NE(kept.cloneID, 0u);
        for (const auto& path : copies) {
            sys::CloneFacts facts;
            ASSERT_EQ(sys::cloneFacts(path, &facts), 0);
            EXPECT_EQ(facts.cloneID, kept.cloneID) << path;
            // An equal clone ID alone is not enough: no private bytes means that the copy's data
            // is fully shared.
            EXPECT_EQ(facts.privateBytes, 0) << path;
            EXPECT_EQ(readRaw(path), seededBytes(300000, seed)) << path;
        }
    }
};

TEST_F(DedupClones, AnExistingCloneIsNoCopyOnXfs) {
    TARNWICK_REQUIRE_XFS(volume);
    expectClonesLeftOut(volume.path());
}

TEST_F(DedupClones, CopiesInSubvolumesOfOneBtrfsGroupAndBecomeClones) {
    TARNWICK_REQUIRE_BTRFS(volume);
    const std::string root = volume.path() + "/root";
    ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
    ASSERT_TRUE(makeSubvolume(root + "/one"));
    ASSERT_TRUE(makeSubvolume(root + "/one/two"));
    const auto a = write(root, "a.bin", 300000, 21);
    const auto b = write(root + "/one", "b.bin", 300000, 21);
    const auto c = write(root + "/one/two", "c.bin", 300000, 21);
    // Btrfs gives each subvolume its own device number. The asserts confirm that the three files
    // really lie on different devices, so the group has to form across them.
    sys::FileStatus sa, sb, sc;
    ASSERT_EQ(sys::lstat(a, &sa), 0);
    ASSERT_EQ(sys::lstat(b, &sb), 0);
    ASSERT_EQ(sys::lstat(c, &sc), 0);
    ASSERT_NE(sa.dev, sb.dev);
    ASSERT_NE(sb.dev, sc.dev);

    expectGroupedAndCloned(volume.path(), root, a, {b, c}, 21);
}

// The first file made in a new subvolume gets the same inode number in each:
// the copies are still two files.
TEST_F(DedupClones, CopiesWithEqualInodesInTwoSubvolumesGroupAndBecomeClones) {
    TARNWICK_REQUIRE_BTRFS(volume);
    const std::string root = volume.path() + "/root";
    ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
    ASSERT_TRUE(makeSubvolume(root + "/projA"));
    ASSERT_TRUE(makeSubvolume(root + "/projB"));
    const auto a = write(root + "/projA", "a.bin", 300000, 22);
    const auto b = write(root + "/projB", "b.bin", 300000, 22);
    sys::FileStatus sa, sb;
    ASSERT_EQ(sys::lstat(a, &sa), 0);
    ASSERT_EQ(sys::lstat(b, &sb), 0);
    ASSERT_NE(sa.dev, sb.dev);
    // With equal inode numbers only the device tells the files apart. A map keyed by inode alone
    // would keep one row, and the helper's check of the mapped paths would fail.
    ASSERT_EQ(sa.ino, sb.ino);
    expectGroupedAndCloned(volume.path(), root, a, {b}, 22);
}

}  // namespace
}  // namespace tarnwick::test
