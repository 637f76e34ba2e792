/*
 * Checks that CountFormatter::grouped puts a comma between groups of three digits and keeps the
 * sign in front, down to the smallest int64, whose magnitude has no positive int64 to hold it.
 */
#include <gtest/gtest.h>

#include <limits>

#include "Foundation/CountFormatter.hpp"

namespace tarnwick {
namespace {

TEST(CountFormatter, GroupsThousandsWithCommas) {
    const std::pair<std::int64_t, const char*> cases[] = {
        {0, "0"},
        {7, "7"},
        {999, "999"},
        {1000, "1,000"},
        {12345, "12,345"},
        {123456, "123,456"},
        {1234567, "1,234,567"},
        {-1234, "-1,234"},
        {std::numeric_limits<std::int64_t>::min(), "-9,223,372,036,854,775,808"},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(CountFormatter::grouped(value), text) << value;
}

}  // namespace
}  // namespace tarnwick
