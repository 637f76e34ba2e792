#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "Platform/FaultInjection.hpp"
#include "Platform/FolderNames.hpp"
#include "Support/TestVolumes.hpp"

namespace tarnwick {
namespace {

// A listing that fails at any entry, the last read included, gives no names
// and the reason; a whole one gives every name; a missing folder says so.
TEST(FolderNames, AListingThatFailsAnywhereGivesNoNamesAndItsError) {
    test::TempDir dir;
    const std::vector<std::string> made = {"a", "b", "c"};
    for (const auto& name : made) test::makeFile(dir.path(), name, "x");
    auto whole = sys::folderNames(dir.path());
    ASSERT_TRUE(whole);
    std::sort(whole->begin(), whole->end());
    EXPECT_EQ(*whole, made);

    // ".", "..", three names and the read that finds the end.
    for (int nth = 1; nth <= 6; ++nth) {
        SCOPED_TRACE(nth);
        sys::testing::ScopedFault fault(sys::FaultKind::folderRead, nth, EIO);
        errno = 0;
        EXPECT_EQ(sys::folderNames(dir.path()), std::nullopt);
        EXPECT_EQ(errno, EIO);
    }

    errno = 0;
    EXPECT_EQ(sys::folderNames(dir / "missing"), std::nullopt);
    EXPECT_EQ(errno, ENOENT);
}

}  // namespace
}  // namespace tarnwick
