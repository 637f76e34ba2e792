/*
 * Compares the display text of walking, checking and waiting activities with the exact wording
 * expected.
 */
#include <gtest/gtest.h>

#include "Dedup/DedupActivity.hpp"

namespace tarnwick {
namespace {

TEST(DedupActivityText, FollowsTheKind) {
    // A missing estimate drops the time part, while 0 still prints it. Minutes are not grouped by
    // thousands, unlike the checked count.
    const struct {
        DedupActivity activity;
        const char* text;
    } activities[] = {
        {DedupActivity::walking(12'345), "Mapping files… · 12,345 checked"},
        {DedupActivity::checking(std::nullopt), "Comparing files…"},
        {DedupActivity::checking(0), "Comparing files… · About 0 min left"},
        {DedupActivity::checking(1500), "Comparing files… · About 1500 min left"},
        {DedupActivity::waiting("On battery"), "On battery"},
    };
    for (const auto& c : activities) EXPECT_EQ(c.activity.displayText(), c.text);
}

}  // namespace
}  // namespace tarnwick
