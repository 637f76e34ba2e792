/*
 * Checks how Time Machine paths and names are recognised by string rules alone, and how the volume
 * probe builds a cached answer on top of them. The string functions touch no disk, so their cases
 * are tables of literals. The probe takes two callables, one that lists the top of a volume and
 * one that gives the mount points; most probe tests pass fakes that count their calls, which shows
 * when an answer came from memory. The last two tests use the real listing and the real mount
 * table.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "Foundation/BackupVolumeProbe.hpp"
#include "Foundation/TimeMachine.hpp"
#include "Support/TestVolumes.hpp"

namespace tarnwick {
namespace {

TEST(TimeMachine, BackupPathsAreFoundByAnyComponentByteForByte) {
    struct Case {
        const char* path;
        bool backup;
    };
    // A name has to fill a whole component, with its case: "backups.backupdb" and
    // "Backups.backupdb.old" both fail. A dated name may not start later in its component, so the
    // "x2024-..." case fails too. Doubled and trailing slashes do no harm.
    const Case cases[] = {
        {"/Volumes/B/Backups.backupdb/mac/x", true},
        {"/.MobileBackups", true},
        {"/x/com.apple.TimeMachine.localsnapshots/y", true},
        {"/Volumes/.timemachine/abc", true},
        {"/Volumes/B/backups.backupdb/x", false},
        {"/data/2024-01-15-123456.backup/Users", true},
        {"/data/2024-01-15-123456.previous", true},
        {"/data/2024-01-15-123456.inProgress/", true},
        {"/data/x2024-01-15-123456.backup", false},
        {"//Backups.backupdb//", true},
        {"/home/u/Backups.backupdb.old", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(TimeMachine::isBackupPath(c.path), c.backup) << c.path;
}

TEST(TimeMachine, BundleNamesNeedTheExactStampAndSuffix) {
    struct Case {
        const char* name;
        bool bundle;
    };
    // The near misses each break one part of the rule: five or seven digits in the time instead of
    // six, a letter among the digits, slashes in the date, a capital in the suffix, an empty
    // suffix or text after it.
    const Case cases[] = {
        {"2024-01-15-123456.backup", true},      {"2024-01-15-123456.previous", true},
        {"2024-01-15-123456.inProgress", true},  {"2024-01-15-12345.backup", false},
        {"2024/01/15-123456.backup", false},     {"2024-01-15-123456.Backup", false},
        {"2024-01-15-123456.backup.old", false}, {"2024-01-15-1234567.backup", false},
        {"2024-01-15-12345a.backup", false},     {"2024-01-15-123456.", false},
        {"2024-01-15-123456", false},            {"Backups.backupdb", true},
        {".timemachine", true},                  {"timemachine", false},
    };
    for (const auto& c : cases) EXPECT_EQ(TimeMachine::isBackupName(c.name), c.bundle) << c.name;
}

TEST(TimeMachine, VolumeRootIsTheLongestMountPointHoldingThePath) {
    // "/mnt/disk" and "/mnt/diskette" share their first letters, so a comparison that ignores
    // where a component ends would mix them up.
    const std::vector<std::string> mounts{"/", "/mnt/disk", "/mnt/disk/inner", "/mnt/diskette", "/proc"};
    EXPECT_EQ(TimeMachine::volumeRoot("/mnt/disk/a/b", mounts), "/mnt/disk");
    EXPECT_EQ(TimeMachine::volumeRoot("/mnt/disk", mounts), "/mnt/disk");
    EXPECT_EQ(TimeMachine::volumeRoot("/mnt/disk/inner/x", mounts), "/mnt/disk/inner");
    EXPECT_EQ(TimeMachine::volumeRoot("/mnt/diskette/x", mounts), "/mnt/diskette");
    // "/mnt/disk2" starts with the text "/mnt/disk" but does not lie below it. That leaves "/",
    // which does not count as a volume root.
    EXPECT_EQ(TimeMachine::volumeRoot("/mnt/disk2/x", mounts), std::nullopt);
    EXPECT_EQ(TimeMachine::volumeRoot("/home/u/x", mounts), std::nullopt);  // only the root holds it
    EXPECT_EQ(TimeMachine::volumeRoot("/mnt", mounts), std::nullopt);
}

TEST(BackupVolumeProbe, AVolumeWithABackupTreeOnTopIsABackupVolumeAndTheAnswerIsCached) {
    std::atomic<int> listings = 0;
    BackupVolumeProbe probe(
        [&](const std::string& root) {
            ++listings;
            if (root == "/mnt/tm") return std::vector<std::string>{"Backups.backupdb", ".Spotlight-V100"};
            if (root == "/mnt/data") return std::vector<std::string>{"photos", ".hidden"};
            return std::vector<std::string>{};
        },
        [] { return std::vector<std::string>{"/", "/mnt/tm", "/mnt/data", "/mnt/gone"}; });

    EXPECT_TRUE(probe.isBackupVolume("/mnt/tm/anything/below"));
    EXPECT_TRUE(probe.isBackupVolume("/mnt/tm"));
    EXPECT_FALSE(probe.isBackupVolume("/mnt/data/photos/a.jpg"));
    EXPECT_FALSE(probe.isBackupVolume("/mnt/data/other"));
    EXPECT_EQ(listings, 2);  // one listing per volume

    // A path on the root file system lists nothing.
    EXPECT_FALSE(probe.isBackupVolume("/home/u/file"));
    EXPECT_EQ(listings, 2);

    // An unreadable (empty) top level is not remembered.
    EXPECT_FALSE(probe.isBackupVolume("/mnt/gone/x"));
    EXPECT_FALSE(probe.isBackupVolume("/mnt/gone/y"));
    // Both calls list "/mnt/gone" again, so the count goes from 2 to 4. A remembered answer would
    // have left it at 3.
    EXPECT_EQ(listings, 4);
}

TEST(BackupVolumeProbe, BundleNamesOnTopCountAndTheMountTableIsReadOnce) {
    int tableReads = 0;
    BackupVolumeProbe probe([](const std::string&) { return std::vector<std::string>{"2024-01-15-123456.backup"}; },
                            [&] {
                                ++tableReads;
                                return std::vector<std::string>{"/mnt/b"};
                            });
    EXPECT_TRUE(probe.isBackupVolume("/mnt/b/x"));
    EXPECT_TRUE(probe.isBackupVolume("/mnt/b/y"));
    EXPECT_FALSE(probe.isBackupVolume("/elsewhere"));
    // Three queries share one read, including the one for a path that no mount point holds.
    EXPECT_EQ(tableReads, 1);
}

TEST(BackupVolumeProbe, ConcurrentCallersListAVolumeOnce) {
    // Atomic because a probe that failed to hold callers back would run the listing on several
    // threads at once.
    std::atomic<int> listings = 0;
    BackupVolumeProbe probe(
        [&](const std::string&) {
            ++listings;
            // The first listing stays open for 20 ms, so the other threads probably arrive before
            // an answer is cached. The listing must return a name, since an empty one is not
            // remembered and would be repeated.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            return std::vector<std::string>{"a"};
        },
        [] { return std::vector<std::string>{"/mnt/v"}; });
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([&] { EXPECT_FALSE(probe.isBackupVolume("/mnt/v/f")); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(listings, 1);
}

TEST(BackupVolumeProbe, DefaultListingShowsHiddenNamesAndNoDots) {
    test::TempDir dir;
    test::makeFile(dir.path(), ".timemachine", "x");
    test::makeFile(dir.path(), "visible", "x");
    auto names = BackupVolumeProbe::defaultTopLevel(dir.path());
    // A directory is read in no fixed order, so the names are sorted before the comparison.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".timemachine", "visible"}));
    // A missing folder gives an empty list instead of an exception, the same result the probe
    // treats as unreadable.
    EXPECT_TRUE(BackupVolumeProbe::defaultTopLevel(dir / "missing").empty());
}

TEST(BackupVolumeProbe, NoBackupVolumeOnThisSystem) {
    // Linux mounts no backup volumes of that kind: the real table and
    // listing find none for the usual places.
    BackupVolumeProbe probe;
    EXPECT_FALSE(probe.isBackupVolume("/tmp/x"));
    EXPECT_FALSE(probe.isBackupVolume("/proc/self"));
    // This check runs only where the helper finds such a volume.
    if (auto xfs = test::xfsVolume()) {
        EXPECT_FALSE(probe.isBackupVolume(*xfs + "/x"));
    }
}

}  // namespace
}  // namespace tarnwick
