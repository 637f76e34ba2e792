/*
 * Pins the texts of three step enumerations, and the equality and printing of operation outcomes.
 * Each enumeration's list is walked beside a literal list of names, and every name has to convert
 * to its enumerator and back. The outcome test compares values built by the factory functions,
 * then reads their payloads through the accessors.
 */
#include <gtest/gtest.h>

#include <unordered_set>

#include "Foundation/DedupStep.hpp"
#include "Foundation/OperationOutcome.hpp"
#include "Foundation/OperationStep.hpp"
#include "Foundation/RestoreStep.hpp"

using namespace tarnwick;

TEST(OperationStep, CasesListInOrderAndRoundTripThroughTheirTexts) {
    // Position counts as well as spelling: name i is compared with allOperationSteps[i], so a step
    // that is added, renamed or moved has to change here too.
    const std::vector<std::string> operation = {
        "afterSnapshot", "afterMutatingMark", "whileComparing", "afterPayload",   "afterFullSync", "betweenRewriteRounds",
        "beforeStamp",   "afterTruncate",     "afterFlag",      "afterTimes",     "whileVerifying", "afterVerify"};
    // Fatal on a mismatch, because the loop indexes both lists with the same i and could run past
    // the end of the shorter one.
    ASSERT_EQ(allOperationSteps.size(), operation.size());
    for (std::size_t i = 0; i < operation.size(); ++i) {
        EXPECT_EQ(toString(allOperationSteps[i]), operation[i]);
        EXPECT_EQ(operationStepFromString(operation[i]), allOperationSteps[i]);
    }
    // This text belongs to a restore step, so the operation parser has to answer nullopt although
    // another enumeration knows it.
    EXPECT_EQ(operationStepFromString("afterCopyChunk"), std::nullopt);

    const std::vector<std::string> restore = {"afterXattrRemoval", "afterTruncate", "afterCopyChunk"};
    ASSERT_EQ(allRestoreSteps.size(), restore.size());
    for (std::size_t i = 0; i < restore.size(); ++i) {
        EXPECT_EQ(toString(allRestoreSteps[i]), restore[i]);
        EXPECT_EQ(restoreStepFromString(restore[i]), allRestoreSteps[i]);
    }
    EXPECT_EQ(restoreStepFromString("afterFlag"), std::nullopt);

    const std::vector<std::string> dedup = {"afterEntry",    "afterClone", "whileComparing",
                                            "afterMetadata", "beforeSwap", "afterSwap"};
    ASSERT_EQ(allDedupSteps.size(), dedup.size());
    for (std::size_t i = 0; i < dedup.size(); ++i) {
        EXPECT_EQ(toString(allDedupSteps[i]), dedup[i]);
        EXPECT_EQ(dedupStepFromString(dedup[i]), allDedupSteps[i]);
    }

    // A set drops duplicates, so keeping all twelve entries shows that no enumerator is listed
    // twice.
    std::unordered_set<OperationStep> hashed(allOperationSteps.begin(), allOperationSteps.end());
    EXPECT_EQ(hashed.size(), operation.size());
}

TEST(OperationOutcome, EqualOnlyWithTheSameCaseAndPayload) {
    EXPECT_EQ(OperationOutcome::compressed(10), OperationOutcome::compressed(10));
    EXPECT_NE(OperationOutcome::compressed(10), OperationOutcome::compressed(11));
    // The byte count is the same on both sides, so only the case can tell them apart.
    EXPECT_NE(OperationOutcome::compressed(10), OperationOutcome::dryRun(10));
    EXPECT_EQ(OperationOutcome::skipped(SkipReason::empty), OperationOutcome::skipped(SkipReason::empty));
    EXPECT_NE(OperationOutcome::skipped(SkipReason::empty), OperationOutcome::skipped(SkipReason::tooSmall));
    EXPECT_NE(OperationOutcome::rolledBack("a"), OperationOutcome::rolledBack("b"));
    EXPECT_EQ(OperationOutcome::decompressed(), OperationOutcome::decompressed());
    EXPECT_NE(OperationOutcome::decompressed(), OperationOutcome::changedDuringOperation());
    EXPECT_EQ(toString(OperationOutcome::skipped(SkipReason::notWorthIt)), "skipped(notWorthIt)");
    EXPECT_EQ(toString(OperationOutcome::compressed(4096)), "compressed(savedBytes: 4096)");
    EXPECT_EQ(OperationOutcome::rolledBack("x").text(), "x");
    EXPECT_EQ(OperationOutcome::skipped(SkipReason::empty).skipReason(), SkipReason::empty);
    EXPECT_EQ(OperationOutcome::compressed(3).skipReason(), std::nullopt);
    EXPECT_EQ(OperationOutcome::dryRun(-7).bytes(), -7);
}
