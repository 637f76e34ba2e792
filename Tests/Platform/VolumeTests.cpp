#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sys/stat.h>

#include "Platform/Sys.hpp"
#include "PlatformSupport.hpp"
#include "Support/TestVolumes.hpp"

namespace tarnwick {
namespace {

TEST(Volume, BtrfsCompressesAndClonesXfsOnlyClones) {
    struct Case {
        const char* name;
        std::optional<std::string> volume;
        bool compression;
    };
    for (const Case& c : {Case{"btrfs", test::btrfsVolume(), true}, Case{"XFS", test::xfsVolume(), false}}) {
        if (!c.volume) {
            if (test::runningInCI()) ADD_FAILURE() << "the " << c.name << " test volume is missing";
            continue;
        }
        test::TempDir dir(*c.volume);
        EXPECT_TRUE(sys::canClone(dir.path())) << c.name;
        EXPECT_EQ(sys::supportsCompression(dir.path()), c.compression) << c.name;
        auto file = test::makeFile(dir.path(), "f", "x");
        EXPECT_EQ(sys::supportsCompression(file), c.compression) << c.name;
        {
            // The emulated form, for tests only, needs attributes and clones.
            test::ScopedEmulatedCompression emulated;
            EXPECT_TRUE(sys::supportsCompression(file)) << c.name;
        }
        // The probe leaves nothing behind.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 1)
            << c.name;
    }
}

TEST(Volume, VolumesThatCannotCloneDoNotSupportCompression) {
    for (const char* place : {"", "/dev/shm"}) {
        struct stat st {};
        if (*place && ::stat(place, &st) != 0) continue;
        test::TempDir dir(place);
        if (sys::canClone(dir.path())) continue;  // a copy-on-write temporary folder
        EXPECT_FALSE(sys::supportsCompression(dir.path())) << dir.path();
    }
    EXPECT_FALSE(sys::supportsCompression("/no/such/folder"));
}

TEST(Volume, TwoFilesOnOneVolumeShareItsIdentity) {
    TARNWICK_REQUIRE_XFS(dir);
    sys::UniqueFd a(sys::open(test::makeFile(dir.path(), "a", "x"), O_RDONLY));
    sys::UniqueFd b(sys::open(test::makeFile(dir.path(), "b", "y"), O_RDONLY));
    auto ua = sys::volumeUUID(a.get());
    auto ub = sys::volumeUUID(b.get());
    ASSERT_TRUE(ua.has_value());
    EXPECT_EQ(ua, ub);
}

TEST(Volume, AvailableBytesAreReportedForAnExistingPathOnly) {
    test::TempDir dir;
    auto bytes = sys::availableBytes(dir.path());
    ASSERT_TRUE(bytes.has_value());
    EXPECT_GT(*bytes, 0);
    EXPECT_EQ(sys::availableBytes("/no/such/folder"), std::nullopt);
}

TEST(Volume, TheMountTableHoldsTheRootAndKnowsDiskFileSystems) {
    auto table = sys::mountTable();
    auto root = std::find_if(table.begin(), table.end(), [](const auto& m) { return m.path == "/"; });
    ASSERT_NE(root, table.end());
    struct stat st {};
    ASSERT_EQ(::stat("/", &st), 0);
    auto sameDevice = std::find_if(table.begin(), table.end(), [&](const auto& m) { return m.dev == st.st_dev; });
    EXPECT_NE(sameDevice, table.end());

    EXPECT_TRUE(sys::isDiskFileSystem({"/", "ext4", "/dev/vda", 0, false, ""}));
    EXPECT_TRUE(sys::isDiskFileSystem({"/mnt", "xfs", "/var/tmp/x.img", 0, false, ""}));
    EXPECT_FALSE(sys::isDiskFileSystem({"/proc", "proc", "proc", 0, false, ""}));
    EXPECT_FALSE(sys::isDiskFileSystem({"/dev/shm", "tmpfs", "tmpfs", 0, false, ""}));
}

}  // namespace
}  // namespace tarnwick
