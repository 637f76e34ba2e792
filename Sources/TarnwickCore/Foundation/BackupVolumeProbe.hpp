#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tarnwick {

// Whether a path lies on a volume whose top level holds a backup tree.
// Shared by every copy of one path policy; answers are cached per volume and
// never expire, so a new policy (a new probe) is needed to notice a change.
class BackupVolumeProbe {
public:
    // The names at the top of a volume; empty when it cannot be read.
    using TopLevel = std::function<std::vector<std::string>(const std::string& root)>;
    // The mount points of the system, read once per probe.
    using MountPoints = std::function<std::vector<std::string>()>;

    explicit BackupVolumeProbe(TopLevel topLevel = {}, MountPoints mountPoints = {});
    BackupVolumeProbe(const BackupVolumeProbe&) = delete;
    BackupVolumeProbe& operator=(const BackupVolumeProbe&) = delete;

    bool isBackupVolume(const std::string& path) const;

    // Every entry of the folder but "." and "..", hidden ones included.
    static std::vector<std::string> defaultTopLevel(const std::string& root);
    // The mount points of the mounted file-system table.
    static std::vector<std::string> defaultMountPoints();

private:
    mutable std::mutex lock_;
    mutable std::condition_variable listed_;
    mutable std::set<std::string> listing_;  // volumes being listed
    mutable std::map<std::string, bool> cache_;
    mutable std::optional<std::vector<std::string>> mountPoints_;
    TopLevel topLevel_;
    MountPoints listMountPoints_;
};

}  // namespace tarnwick
