/*
 * Asks the sys layer about real volumes: whether they clone or support compression, which mount
 * and file system a folder lies on, how a volume is identified, and whether its device spins.
 * Several tests walk a table of cases, make a temporary folder on each case's volume and compare
 * the answer with the table. A volume that is not set up is passed over on a developer's machine
 * but recorded as a failure in CI. The VolumeAsRoot tests mount loop volumes of their own and are
 * skipped where mounting fails.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>

#include "Platform/Sys.hpp"
#include "PlatformSupport.hpp"
#include "Support/LoopVolume.hpp"
#include "Support/TestVolumes.hpp"
#include "Support/VolumeFiller.hpp"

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
            // ADD_FAILURE records the failure without leaving the test, so the other volume is
            // still checked.
            if (test::runningInCI()) ADD_FAILURE() << "the " << c.name << " test volume is missing";
            continue;
        }
        test::TempDir dir(*c.volume);
        EXPECT_TRUE(sys::canClone(dir.path())) << c.name;
        EXPECT_EQ(sys::supportsCompression(dir.path()), c.compression) << c.name;
        // This file is the one entry the count at the end of the loop expects; a probe file left
        // behind would make it two.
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
        // A named place that is not on this machine is passed over rather than failed.
        if (*place && ::stat(place, &st) != 0) continue;
        test::TempDir dir(place);
        if (sys::canClone(dir.path())) continue;  // a copy-on-write temporary folder
        EXPECT_FALSE(sys::supportsCompression(dir.path())) << dir.path();
    }
    // A path that cannot be asked counts as unsupported; the call answers false and does not
    // throw.
    EXPECT_FALSE(sys::supportsCompression("/no/such/folder"));
}

// A fresh btrfs subvolume: a device number that nothing in this process has
// asked about before.
std::string freshSubvolume(const std::string& path) {
    // The path stands between single quotes for the shell, so it may hold spaces but no single
    // quote of its own.
    const std::string command = "btrfs -q subvolume create '" + path + "' >/dev/null";
    // ASSERT_EQ would not compile here, because it returns without a value and this function
    // returns a string. After a failure the caller therefore goes on with a path that may not
    // exist.
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return path;
}

// Whether a volume clones is the volume's own property: a folder where the
// user may make nothing answers as its volume does, and asking makes nothing.
TEST(Volume, WhetherAVolumeClonesIsAskedOfTheVolumeWithoutWriting) {
    struct Case {
        const char* name;
        std::optional<std::string> volume;
        // When true the folder is made with the btrfs command, which gives it a device number of
        // its own; otherwise a plain mkdir does.
        bool subvolume;
        bool clones;
    };
    for (const Case& c : {Case{"btrfs subvolume", test::btrfsVolume(), true, true},
                          Case{"XFS with reflink", test::xfsVolume(), false, true},
                          Case{"tmpfs", std::string("/dev/shm"), false, false}}) {
        if (!c.volume) {
            if (test::runningInCI()) ADD_FAILURE() << "the " << c.name << " test volume is missing";
            continue;
        }
        test::TempDir dir(*c.volume);
        const std::string folder = dir / "locked";
        if (c.subvolume) {
            freshSubvolume(folder);
        } else {
            ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0) << c.name;
        }
        {
            // The guard's block ends before the folder is listed and before the destructor of dir
            // runs.
            test::ScopedUnwritable unwritable(folder);
            // If the folder had stayed writable, the checks below could pass without showing that
            // the answer needs no writing.
            ASSERT_TRUE(unwritable.applied()) << c.name;
            EXPECT_EQ(sys::canClone(folder), c.clones) << c.name;
            EXPECT_EQ(sys::volumeClones(folder), std::optional<bool>(c.clones)) << c.name;
        }
        EXPECT_TRUE(std::filesystem::is_empty(folder)) << c.name;
    }
    // For a path that does not exist the two calls differ: volumeClones answers nullopt, not
    // known, while canClone folds that into false.
    EXPECT_EQ(sys::volumeClones("/no/such/folder"), std::nullopt);
    EXPECT_FALSE(sys::canClone("/no/such/folder"));
}

// The kind of volume a folder lies on, as the duplicate views name it: a
// btrfs subvolume is btrfs, though the mount table lists another device.
TEST(Volume, TheMountOfAFolderNamesItsFileSystemAlsoInASubvolume) {
    struct Case {
        const char* name;
        std::optional<std::string> volume;
        bool subvolume;
        const char* type;
    };
    for (const Case& c : {Case{"btrfs subvolume", test::btrfsVolume(), true, "btrfs"},
                          Case{"XFS", test::xfsVolume(), false, "xfs"},
                          Case{"tmpfs", std::string("/dev/shm"), false, "tmpfs"}}) {
        if (!c.volume) {
            if (test::runningInCI()) ADD_FAILURE() << "the " << c.name << " test volume is missing";
            continue;
        }
        test::TempDir dir(*c.volume);
        std::string folder = dir / "inner";
        if (c.subvolume) {
            freshSubvolume(folder);
        } else {
            ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0) << c.name;
        }
        const auto mount = sys::mountOf(folder);
        ASSERT_TRUE(mount.has_value()) << c.name;
        EXPECT_EQ(mount->fsType, c.type) << c.name;
        // rfind with position 0 tests for a prefix. The added slash keeps a mount at /mnt/x from
        // matching a folder /mnt/xy/inner, and the root is treated apart because "/" plus "/"
        // would give "//", with which no such folder begins.
        EXPECT_EQ(folder.rfind(mount->path == "/" ? "/" : mount->path + "/", 0), 0u) << c.name << ": " << mount->path;
    }
    EXPECT_EQ(sys::mountOf("/no/such/folder"), std::nullopt);
}

TEST(Volume, TwoFilesOnOneVolumeShareItsIdentity) {
    // The macro also brings dir into being on an XFS volume, and the lines below use it.
    TARNWICK_REQUIRE_XFS(dir);
    sys::UniqueFd a(sys::open(test::makeFile(dir.path(), "a", "x"), O_RDONLY));
    sys::UniqueFd b(sys::open(test::makeFile(dir.path(), "b", "y"), O_RDONLY));
    auto ua = sys::volumeUUID(a.get());
    auto ub = sys::volumeUUID(b.get());
    // Two missing identities would compare equal, so one must be known to hold a value before the
    // comparison means anything.
    ASSERT_TRUE(ua.has_value());
    EXPECT_EQ(ua, ub);
}

TEST(Volume, TheIdentityAtAPathReadsNoFullStatusOfTheFile) {
    TARNWICK_REQUIRE_BTRFS(dir);
    const std::string file = test::makeFile(dir.path(), "a", "x");
    sys::FileStatus status;
    ASSERT_EQ(sys::lstat(file, &status), 0);
    const std::uint64_t identity = sys::volumeIdentity(status, file);
    // volumeIdentityAt falls back to a bare device number, so the expected value must first be
    // shown to be a real identity; otherwise the equality below could be met by the fallback.
    ASSERT_TRUE(sys::isVolumeIdentity(identity));

    // The counter is taken after volumeIdentity has done its work, so only what volumeIdentityAt
    // adds would show.
    const std::uint64_t before = sys::testing::fullStatusReads();
    EXPECT_EQ(sys::volumeIdentityAt(file, status.dev), identity);
    EXPECT_EQ(sys::testing::fullStatusReads(), before);
    // Not there, or on another device than the caller knew: the device it gave.
    EXPECT_EQ(sys::volumeIdentityAt(dir.path() + "/missing", status.dev), status.dev);
    // One more than the file's device stands for a caller whose knowledge is out of date. The
    // number comes back unchanged instead of the identity of the volume the file is really on.
    EXPECT_EQ(sys::volumeIdentityAt(file, status.dev + 1), status.dev + 1);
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
    // The table's device numbers must be comparable with those of stat, or a lookup by st_dev
    // would find nothing.
    auto sameDevice = std::find_if(table.begin(), table.end(), [&](const auto& m) { return m.dev == st.st_dev; });
    EXPECT_NE(sameDevice, table.end());

    // The type decides here, not the source: XFS mounted from an image file counts as a disk file
    // system just as ext4 on a device does, while proc and tmpfs do not.
    EXPECT_TRUE(sys::isDiskFileSystem({"/", "ext4", "/dev/vda", 0, false, ""}));
    EXPECT_TRUE(sys::isDiskFileSystem({"/mnt", "xfs", "/var/tmp/x.img", 0, false, ""}));
    EXPECT_FALSE(sys::isDiskFileSystem({"/proc", "proc", "proc", 0, false, ""}));
    EXPECT_FALSE(sys::isDiskFileSystem({"/dev/shm", "tmpfs", "tmpfs", 0, false, ""}));
}

TEST(Volume, AVolumeWithoutABlockDeviceDoesNotSayWhetherItSpins) {
    // No answer is kept apart from "does not spin": both a memory file system and a missing path
    // give nullopt, not false.
    EXPECT_EQ(sys::volumeSpins("/dev/shm"), std::nullopt);
    EXPECT_EQ(sys::volumeSpins("/no/such/folder"), std::nullopt);
}

// Mounts volumes of its own: kinds the test command does not mount, and one it fills.
class VolumeAsRoot : public ::testing::Test {};

// Whether the medium spins is the block queue's flag, which a loop device
// takes as it is set.
TEST_F(VolumeAsRoot, AVolumeSpinsAsItsDevicesQueueSays) {
    test::LoopVolume loop;
    const auto mounted = test::LoopVolume::mount(loop, "mkfs.xfs -q -f -m reflink=1", 320);
    if (!mounted) {
        // The failure has to be recorded first, because GTEST_SKIP returns from the test.
        if (test::runningInCI()) ADD_FAILURE() << "an XFS loop volume cannot be mounted";
        GTEST_SKIP() << "needs root to mount loop volumes";
    }
    const auto mount = sys::mountOf(*mounted);
    ASSERT_TRUE(mount.has_value());
    // The substr below relies on this prefix.
    ASSERT_EQ(mount->source.rfind("/dev/loop", 0), 0u) << mount->source;
    // Dropping the five characters of "/dev/" leaves the kernel's name for the device: /dev/loop3
    // becomes /sys/block/loop3/queue/rotational.
    const std::string flag = "/sys/block/" + mount->source.substr(5) + "/queue/rotational";
    // The flag changes in both directions, so an answer remembered from an earlier round would
    // fail the next one.
    for (const bool spins : {true, false, true}) {
        {
            std::ofstream out(flag);
            out << (spins ? "1\n" : "0\n");
            // The stream buffers the text, so a refusal by the kernel shows only at the flush. The
            // surrounding block closes the file before the question is asked.
            ASSERT_TRUE(out.flush()) << flag;
        }
        EXPECT_EQ(sys::volumeSpins(*mounted), std::optional<bool>(spins));
    }
}

// Each kind answers as it is made, and a full btrfs volume still clones: the
// answer needs no room on it.
TEST_F(VolumeAsRoot, EachKindOfVolumeAnswersWhetherItClonesAlsoWhenFull) {
    struct Case {
        const char* name;
        const char* mkfs;
        int megabytes;
        bool full;
        bool clones;
    };
    for (const Case& c : {Case{"ext4", "mkfs.ext4 -q -F", 64, false, false},
                          Case{"XFS without reflink", "mkfs.xfs -q -f -m reflink=0", 320, false, false},
                          Case{"XFS with reflink", "mkfs.xfs -q -f -m reflink=1", 320, false, true},
                          Case{"full btrfs", "mkfs.btrfs -q -f", 256, true, true}}) {
        // Made anew in each round. The filler below is declared later and so is destroyed first,
        // before the volume it fills.
        test::LoopVolume loop;
        const auto mounted = test::LoopVolume::mount(loop, c.mkfs, c.megabytes);
        if (!mounted) {
            if (test::runningInCI()) ADD_FAILURE() << "a " << c.name << " loop volume cannot be mounted";
            // Unlike the continue in the tests above, this leaves the whole test at the first kind
            // that cannot be mounted.
            GTEST_SKIP() << "needs root to mount loop volumes";
        }
        // The folder is made before the filler runs, since a full volume might have no room left
        // for it.
        const std::string folder = *mounted + "/work";
        ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0) << c.name;
        // The optional lives outside the if, so the filler is still there while both questions are
        // asked.
        std::optional<test::VolumeFiller> filler;
        if (c.full) {
            filler.emplace(folder);
            ASSERT_TRUE(filler->full()) << c.name;
        }
        EXPECT_EQ(sys::volumeClones(folder), std::optional<bool>(c.clones)) << c.name;
        EXPECT_EQ(sys::canClone(folder), c.clones) << c.name;
    }
}

}  // namespace
}  // namespace tarnwick
