#include <gtest/gtest.h>
#include <unistd.h>

#include <utility>

#include "Platform/Sys.hpp"
#include "Platform/Volume.hpp"
#include "StoreFixture.hpp"

namespace tarnwick::test {
namespace {

class TrackedIdentity : public StoreFixture {};

// Records kept before they named volumes by identity hold a device number: at
// the next opening, each whose path still names its file takes the identity
// of that file's volume; the others keep what they hold.
TEST_F(TrackedIdentity, RecordsKeptUnderDeviceNumbersTakeTheirVolumesIdentityAtTheNextOpening) {
    TARNWICK_REQUIRE_XFS(volume);
    const auto here = makeFile(volume.path(), "here.log", "kept");
    const auto gone = makeFile(volume.path(), "gone.log", "removed");
    const auto replaced = makeFile(volume.path(), "replaced.log", "another file now");
    sys::FileStatus sHere, sGone, sReplaced;
    ASSERT_EQ(sys::lstat(here, &sHere), 0);
    ASSERT_EQ(sys::lstat(gone, &sGone), 0);
    ASSERT_EQ(sys::lstat(replaced, &sReplaced), 0);
    const std::uint64_t identity = sys::volumeIdentity(sHere, here);
    ASSERT_TRUE(sys::isVolumeIdentity(identity)) << "the volume has no UUID";
    ASSERT_FALSE(sys::isVolumeIdentity(sHere.dev));
    store().markCompressed(here, 4096, sHere.dev, sHere.ino);
    store().markCompressed(gone, 4096, sGone.dev, sGone.ino);
    store().markCompressed(replaced, 4096, sReplaced.dev, sReplaced.ino + 1);
    store().flushPending();
    closeStore();
    ASSERT_EQ(::unlink(gone.c_str()), 0);

    using Identity = std::pair<std::uint64_t, std::uint64_t>;
    EXPECT_EQ(store().trackedIdentity(here), Identity(identity, sHere.ino));
    EXPECT_EQ(store().trackedPathOf(identity, sHere.ino), here);
    EXPECT_EQ(store().trackedIdentity(gone), Identity(sGone.dev, sGone.ino));
    EXPECT_EQ(store().trackedIdentity(replaced), Identity(sReplaced.dev, sReplaced.ino + 1));
}

}  // namespace
}  // namespace tarnwick::test
