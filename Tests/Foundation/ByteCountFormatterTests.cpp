/*
 * Pins the text that ByteCountFormatter::fileSize gives for a signed byte count. The table sits on
 * the edges where the unit, the rounding or the plural changes, so altering any of these rules
 * shows up as one named row.
 */
#include "Foundation/ByteCountFormatter.hpp"

#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

namespace tarnwick {
namespace {

TEST(ByteCountFormatter, FileSizeTexts) {
    const struct {
        std::int64_t bytes;
        const char* text;
    } cases[] = {
        {0, "Zero KB"},
        {1, "1 byte"},
        {2, "2 bytes"},
        {999, "999 bytes"},
        {1000, "1 KB"},
        {1499, "1 KB"},
        {1500, "2 KB"},          // half to even
        {2500, "2 KB"},
        {2501, "3 KB"},
        {1024, "1 KB"},
        {999'499, "999 KB"},
        {999'500, "1 MB"},       // would be 1000 KB
        {1'000'000, "1 MB"},
        {1'048'576, "1 MB"},
        {1'050'000, "1 MB"},     // 1.05 to even
        {1'150'000, "1.2 MB"},
        {1'234'567, "1.2 MB"},
        {10'500'000, "10.5 MB"},
        {999'949'999, "999.9 MB"},
        {999'950'000, "1 GB"},
        {1'000'000'000, "1 GB"},
        {1'200'000'000, "1.2 GB"},
        {1'234'567'890, "1.23 GB"},
        {4'294'967'296, "4.29 GB"},
        {1'000'000'000'000, "1 TB"},
        {1'005'000'000'000, "1 TB"},
        {1'015'000'000'000, "1.02 TB"},
        {2'500'000'000'000'000, "2.5 PB"},
        {std::numeric_limits<std::int64_t>::max(), "9.22 EB"},
        {-1, "-1 byte"},
        {-1'500'000, "-1.5 MB"},
        {std::numeric_limits<std::int64_t>::min(), "-9.22 EB"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ByteCountFormatter::fileSize(c.bytes), c.text) << c.bytes;
    }
}

}  // namespace
}  // namespace tarnwick
