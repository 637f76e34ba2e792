#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "Foundation/MountedVolumes.hpp"
#include "Settings/PathPolicy.hpp"
#include "Support/TestVolumes.hpp"

namespace tarnwick {
namespace {

// Written in mountinfo's own form: optional fields, escapes and all.
const char* const fixture =
    "21 27 0:20 / /proc rw,nosuid,nodev,noexec,relatime - proc proc rw\n"
    "27 1 254:0 / / rw,relatime shared:1 - xfs /dev/vda rw,attr2\n"
    "50 27 7:4 / /mnt/zeta rw,relatime shared:9 - btrfs /dev/loop4 rw,space_cache\n"
    "45 27 7:0 / /mnt/Data\\040Disk rw,relatime shared:5 master:2 - xfs /dev/loop0 rw,inode64\n"
    "46 27 7:1 / /mnt/archive ro,relatime - xfs /dev/loop1 rw\n"
    "47 27 7:2 / /mnt/frozen rw,relatime - xfs /dev/loop2 ro,inode64\n"
    "48 27 7:3 / /mnt/ext rw,relatime - ext4 /dev/loop3 rw\n"
    "49 27 7:5 / /mnt/excluded rw,relatime - xfs /dev/loop5 rw\n"
    "51 27 0:40 / /run/user/0 rw - tmpfs tmpfs rw\n"
    "52 27 8:1 / /boot rw - xfs /dev/sda1 rw\n"
    "53 27 8:2 / /run/media/u/Stick rw - xfs /dev/sdb1 rw\n"
    "not a mountinfo line\n";

TEST(MountedVolumes, MountInfoFixtureGivesEntriesWithDerivedFlags) {
    const auto table = MountedVolumes::parseMountInfo(fixture);
    constexpr auto ro = MountEntry::readOnly, root = MountEntry::rootFileSystem, hidden = MountEntry::dontBrowse;
    // Read-only can come from either side of the dash: archive has ro in its mount options, frozen
    // has it only in the file system's own options. /run/user/0 is hidden while /run/media/u/Stick
    // is not, so the rule cannot be all of /run. The closing line without proper fields is dropped
    // and yields no entry.
    const std::vector<MountEntry> expected{
        {"/proc", "proc", hidden},
        {"/", "xfs", root},
        {"/mnt/zeta", "btrfs", 0},
        {"/mnt/Data Disk", "xfs", 0},
        {"/mnt/archive", "xfs", ro},
        {"/mnt/frozen", "xfs", ro},
        {"/mnt/ext", "ext4", 0},
        {"/mnt/excluded", "xfs", 0},
        {"/run/user/0", "tmpfs", hidden},
        {"/boot", "xfs", hidden},
        {"/run/media/u/Stick", "xfs", 0},
    };
    EXPECT_EQ(table, expected);
}

TEST(MountedVolumes, OctalEscapesAreDecoded) {
    const auto table = MountedVolumes::parseMountInfo(
        "1 0 0:1 / /mnt/a\\011tab\\012line\\134slash\\040end rw - xfs /dev/x rw\n"
        "2 0 0:1 / /mnt/not\\9escape rw - xfs /dev/x rw\n");
    ASSERT_EQ(table.size(), 2u);
    EXPECT_EQ(table[0].path, "/mnt/a\ttab\nline\\slash end");
    // 9 is not an octal digit, so the backslash starts no escape and both characters stay.
    EXPECT_EQ(table[1].path, "/mnt/not\\9escape");
}

TEST(MountedVolumes, AddableKeepsWritableCompressingVolumesTheUserMayTouchSortedByPath) {
    const auto table = MountedVolumes::parseMountInfo(fixture);
    std::vector<std::string> asked;
    const auto volumes = MountedVolumes::addable(
        table, [](const std::string& path) { return path == "/mnt/excluded"; },
        [&](const std::string& path) {
            // Each probed path is noted, so that the check below can show which entries were
            // turned away before the probe.
            asked.push_back(path);
            for (const auto& entry : MountedVolumes::parseMountInfo(fixture))
                if (entry.path == path) return entry.fstype == "xfs" || entry.fstype == "btrfs";
            return false;
        });
    // The fixture lists zeta before Data Disk, so this order comes from sorting. /mnt/ext passes
    // the flags and the exclusion but fails the probe, being ext4. The name is the last part of
    // the path.
    const std::vector<MountedVolume> expected{
        {"/mnt/Data Disk", "Data Disk"},
        {"/mnt/zeta", "zeta"},
        {"/run/media/u/Stick", "Stick"},
    };
    EXPECT_EQ(volumes, expected);
    // Flagged and excluded entries are never probed.
    EXPECT_EQ(std::set<std::string>(asked.begin(), asked.end()),
              (std::set<std::string>{"/mnt/zeta", "/mnt/Data Disk", "/mnt/ext", "/run/media/u/Stick"}));
}

TEST(MountedVolumes, EmptyTableGivesNothing) {
    // The functions given to addable exclude nothing and accept everything, so an empty result can
    // come only from the empty table.
    EXPECT_TRUE(MountedVolumes::parseMountInfo("").empty());
    EXPECT_TRUE(MountedVolumes::addable({}, [](const std::string&) { return false; },
                                        [](const std::string&) { return true; })
                    .empty());
}

TEST(MountedVolumes, RealTableHasTheRootAndTheBtrfsTestVolumeIsAddable) {
    TARNWICK_REQUIRE_BTRFS(dir);
    const auto table = MountedVolumes::mountTable();
    const MountEntry* rootEntry = nullptr;
    const MountEntry* xfs = nullptr;  // the test volume's mount
    for (const auto& entry : table) {
        if (entry.path == "/") rootEntry = &entry;
        const auto& p = entry.path;
        // Keeps the longest mount point above the test folder, since mounts can be nested. The
        // added slash stops /mnt/a from matching /mnt/ab, and "/" is left out because it lies
        // above every absolute path. The pointers lead into table, which must stay unchanged while
        // they are used.
        if (p != "/" && dir.path().starts_with(p + "/") && (!xfs || p.size() > xfs->path.size())) xfs = &entry;
    }
    ASSERT_NE(rootEntry, nullptr);
    EXPECT_NE(rootEntry->flags & MountEntry::rootFileSystem, 0u);
    ASSERT_NE(xfs, nullptr) << "no mount point holds " << dir.path();
    EXPECT_EQ(xfs->fstype, "btrfs");

    // This form takes no table or probe and works on the system's real mounts, with the exclusions
    // of the default policy.
    const auto volumes = MountedVolumes::addable(PathPolicy::defaults());
    const auto slash = xfs->path.rfind('/');
    const MountedVolume expected{xfs->path, xfs->path.substr(slash + 1)};
    EXPECT_NE(std::find(volumes.begin(), volumes.end(), expected), volumes.end());
    for (const auto& volume : volumes) EXPECT_NE(volume.path, "/");
    EXPECT_TRUE(std::is_sorted(volumes.begin(), volumes.end(),
                               [](const MountedVolume& a, const MountedVolume& b) { return a.path < b.path; }));
}

}  // namespace
}  // namespace tarnwick
