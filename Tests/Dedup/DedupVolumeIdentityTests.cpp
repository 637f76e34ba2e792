#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "DedupFixture.hpp"
#include "Platform/Sys.hpp"
#include "Platform/Volume.hpp"
#include "Support/SubvolumeTree.hpp"
#include "Support/TestMounts.hpp"

namespace tarnwick::test {
namespace {

// Mounting a volume of the test's own needs root.
class DedupRemountAsRoot : public DedupFixture {
protected:
    void SetUp() override {
        TARNWICK_REQUIRE_ROOT_TO_MOUNT();
        DedupFixture::SetUp();
    }
};

std::map<std::string, std::uint64_t> devicesOf(const std::vector<std::string>& paths) {
    std::map<std::string, std::uint64_t> out;
    for (const auto& path : paths) {
        sys::FileStatus status;
        if (sys::lstat(path, &status) == 0) out[path] = status.dev;
    }
    return out;
}

// A volume unmounted and mounted again comes back under other device numbers
// (a btrfs subvolume takes a new one at its first use after the mount): the
// map's rows still name its files, and a check without a walk finds every
// group again. Each subvolume's first file has the same inode number.
TEST_F(DedupRemountAsRoot, EveryGroupIsFoundAgainUnderOtherDeviceNumbers) {
    struct Case {
        std::string name;
        std::string mkfs;
        int megabytes;
        bool subvolumes;
    };
    const std::vector<Case> cases = {
        {"btrfs with two subvolumes", "mkfs.btrfs -q", 128, true},
        {"XFS with reflink on a re-attached loop device", "mkfs.xfs -q -f -m reflink=1", 320, false},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestMounts mounts;
        const auto image = mounts.image(c.mkfs, c.megabytes);
        ASSERT_TRUE(image.has_value());
        const std::string root = dir / ("mnt-" + std::to_string(index));
        const std::string spare = dir / ("spare-" + std::to_string(index++));
        ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
        ASSERT_TRUE(mounts.mount(*image, root));
        for (const std::string name : {"S1", "S2"}) {
            if (c.subvolumes) {
                ASSERT_TRUE(makeSubvolume(root + "/" + name));
            } else {
                ASSERT_EQ(::mkdir((root + "/" + name).c_str(), 0755), 0);
            }
        }
        const std::vector<std::string> files = {
            write(root + "/S1", "a.bin", 300000, 31), write(root + "/S2", "a.bin", 300000, 31),
            write(root + "/S1", "b.bin", 200000, 32), write(root + "/S2", "c.bin", 200000, 32),
            write(root + "/S1", "d.bin", 100000, 33), write(root + "/S1", "e.bin", 100000, 33)};
        const auto before = devicesOf(files);
        ASSERT_EQ(before.size(), files.size());

        const DedupConfig cfg = config(4096, {root});
        walk(cfg);
        const auto groups = pathsOf(check(cfg));
        ASSERT_EQ(groups.size(), 3u);

        ASSERT_TRUE(mounts.remountUnderAnotherDevice(*image, root, spare));
        const auto after = devicesOf(files);
        ASSERT_EQ(after.size(), files.size());
        EXPECT_NE(after.at(files[0]), before.at(files[0]));
        EXPECT_NE(after.at(files[1]), before.at(files[1]));
        EXPECT_EQ(pathsOf(check(cfg, 1)), groups);
        EXPECT_EQ(pathsOf(check(cfg, 1)), groups) << "a second check";
        const auto mapped = mappedPaths();
        for (const auto& file : files) EXPECT_TRUE(mapped.contains(file)) << file;
    }
}

class DedupVolumeIdentity : public DedupFixture {};

// A map kept by an earlier version names volumes by device number: its rows
// take the identity of the volume their paths lie on (or of the folder a
// file was in), and their groups are found without a walk.
TEST_F(DedupVolumeIdentity, RowsKeptUnderDeviceNumbersAreTranslatedOnFirstSight) {
    const auto a = write(work, "a.bin", 100000, 41);
    const auto b = write(work, "b.bin", 100000, 41);
    const auto gone = write(work, "gone.bin", 100000, 42);
    std::vector<DedupMapRow> kept;
    for (const auto& path : {a, b, gone}) {
        sys::FileStatus status;
        ASSERT_EQ(sys::lstat(path, &status), 0);
        ASSERT_FALSE(sys::isVolumeIdentity(status.dev));
        ASSERT_TRUE(sys::isVolumeIdentity(sys::volumeIdentity(status, path))) << "the volume has no UUID";
        kept.push_back({status.dev, status.ino, status.size, 1, path});
    }
    store->writeDedupMap(kept, {});
    ASSERT_EQ(::unlink(gone.c_str()), 0);

    EXPECT_EQ(pathsOf(check(config(4096))), (std::set<std::vector<std::string>>{{a, b}}));
    const auto rows = store->dedupMapRows(0);
    EXPECT_EQ(rows.size(), 3u);
    for (const auto& row : rows) EXPECT_TRUE(sys::isVolumeIdentity(row.dev)) << row.path;
}

}  // namespace
}  // namespace tarnwick::test
