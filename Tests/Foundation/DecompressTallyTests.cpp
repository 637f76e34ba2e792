/*
 * Checks how decompression outcomes are counted and how the counts are worded; one test compares
 * the text of tallies filled by hand, the other feeds outcomes through count() and compares the
 * totals.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Foundation/DecompressTally.hpp"

namespace tarnwick::test {
namespace {

const std::string closing =
    "Tarnwick waits longer before it compresses a restored file again. Add a skip rule to keep a folder uncompressed.";

TEST(DecompressTally, TextCountsEachKindWithItsOwnGrammar) {
    struct Case {
        // The fields are, in order, restored, not compressed, failed and not a regular file. The
        // text swaps the last two: {3, 1, 1, 2} reads 3 restored, 1 not compressed, 2 skipped, 1
        // not restored.
        DecompressTally tally;
        std::string text;
    };
    // The advice about compressing again closes every summary, none restored too.
    const std::vector<Case> cases = {
        {{0, 0, 0, 0}, "0 files restored to plain data.\n" + closing},
        {{1, 0, 0, 0}, "1 file restored to plain data.\n" + closing},
        {{0, 2, 0, 0}, "0 files restored to plain data.\n2 files were not compressed.\n" + closing},
        {{0, 0, 0, 1}, "0 files restored to plain data.\n1 was skipped: not a regular file.\n" + closing},
        {{3, 1, 1, 2},
         "3 files restored to plain data.\n1 file was not compressed.\n2 were skipped: not regular files.\n"
         "1 could not be restored; see the log.\n" +
             closing},
    };
    for (const auto& c : cases) EXPECT_EQ(c.tally.text(), c.text);
}

TEST(DecompressTally, SortsOutcomesIntoRestoredPlainAndFailed) {
    DecompressTally tally;
    // count() answers false for a restored or already plain file, and true for the other outcomes
    // tried here.
    EXPECT_FALSE(tally.count(OperationOutcome::decompressed()));
    EXPECT_FALSE(tally.count(OperationOutcome::skipped(SkipReason::notCompressed)));
    EXPECT_TRUE(tally.count(OperationOutcome::skipped(SkipReason::notRegularFile)));
    EXPECT_TRUE(tally.count(OperationOutcome::skipped(SkipReason::lowDiskSpace)));
    EXPECT_TRUE(tally.count(OperationOutcome::rolledBack("verify failed")));
    EXPECT_TRUE(tally.count(OperationOutcome::changedDuringOperation()));
    EXPECT_TRUE(tally.count(OperationOutcome::dryRun(-10)));
    // Low disk space, rollback, a changed file and the dry run make up the 4.
    EXPECT_EQ(tally, (DecompressTally{1, 1, 4, 1}));
}

}  // namespace
}  // namespace tarnwick::test
