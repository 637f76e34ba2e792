#include <gtest/gtest.h>

#include "DedupFixture.hpp"
#include "Platform/Sys.hpp"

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

}  // namespace
}  // namespace tarnwick::test
