#include <gtest/gtest.h>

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

class DedupClones : public DedupFixture {
protected:
    // On a volume that clones: a file that already is a clone of the source
    // is no copy, while an independent copy of the same bytes is.
    void expectClonesLeftOut(const std::string& folder) {
        const auto a = write(folder, "a.bin", 300000, 11);
        const auto b = folder + "/b.bin";
        ASSERT_EQ(sys::clonefile(a, b, 0), 0);
        const auto c = write(folder, "c.bin", 300000, 11);
        sys::CloneFacts facts;
        ASSERT_EQ(sys::cloneFacts(b, &facts), 0);
        ASSERT_NE(facts.cloneID, 0u);

        const DedupConfig cfg = config(4096, {folder});
        walk(cfg);
        const auto report = check(cfg);
        ASSERT_EQ(report.groups.size(), 1u);
        EXPECT_EQ(report.groups[0].source.path, a);
        ASSERT_EQ(report.groups[0].copies.size(), 1u);
        EXPECT_EQ(report.groups[0].copies[0].path, c);
        EXPECT_TRUE(report.blocked.empty());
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
    sys::FileStatus sa, sb, sc;
    ASSERT_EQ(sys::lstat(a, &sa), 0);
    ASSERT_EQ(sys::lstat(b, &sb), 0);
    ASSERT_EQ(sys::lstat(c, &sc), 0);
    ASSERT_NE(sa.dev, sb.dev);
    ASSERT_NE(sb.dev, sc.dev);

    const DedupConfig cfg = config(4096, {root});
    walk(cfg);
    EXPECT_EQ(mappedPaths(), (std::set<std::string>{a, b, c}));
    const auto report = check(cfg);
    ASSERT_EQ(pathsOf(report), (std::set<std::vector<std::string>>{{a, b, c}}));

    auto journal = std::make_shared<Journal>(volume.path() + "/journal");
    FileOperations operations(journal);
    for (const auto& copy : report.groups[0].copies) {
        const auto outcome = operations.replaceWithClone(copy.path, a);
        EXPECT_EQ(outcome.kind, DedupOutcome::Kind::replaced) << copy.path << ": " << outcome.reason;
    }
    EXPECT_TRUE(journal->pending().empty());
    sys::CloneFacts source;
    ASSERT_EQ(sys::cloneFacts(a, &source), 0);
    ASSERT_NE(source.cloneID, 0u);
    for (const auto& path : {b, c}) {
        sys::CloneFacts facts;
        ASSERT_EQ(sys::cloneFacts(path, &facts), 0);
        EXPECT_EQ(facts.cloneID, source.cloneID) << path;
        EXPECT_EQ(facts.privateBytes, 0) << path;
        EXPECT_EQ(readRaw(path), seededBytes(300000, 21)) << path;
    }
}

}  // namespace
}  // namespace tarnwick::test
