#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick {

// Names of backup trees, which the path policy never touches. Names compare
// byte for byte: "backups.backupdb" is not a backup name.
class TimeMachine {
public:
    TimeMachine() = delete;

    // "Backups.backupdb", ".MobileBackups", "com.apple.TimeMachine.localsnapshots", ".timemachine".
    static const std::vector<std::string>& fixedNames();
    // "backup", "previous", "inProgress".
    static const std::vector<std::string>& bundleSuffixes();

    // Some component of the path is a backup name.
    static bool isBackupPath(std::string_view path);
    // One component: a fixed name, or a bundle name such as 2024-01-15-123456.backup.
    static bool isBackupName(std::string_view name);

    // The mount point of the volume that holds the path: the longest of the
    // given mount points that contains it. The root file system is no volume
    // of its own here, so a path that only "/" holds has none.
    static std::optional<std::string> volumeRoot(std::string_view path, const std::vector<std::string>& mountPoints);

private:
    static bool isBundleName(std::string_view name);
};

}  // namespace tarnwick
