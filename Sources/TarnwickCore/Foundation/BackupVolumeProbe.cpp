#include "Foundation/BackupVolumeProbe.hpp"

#include "Foundation/MountedVolumes.hpp"
#include "Foundation/TimeMachine.hpp"
#include "Platform/FolderNames.hpp"

namespace tarnwick {

BackupVolumeProbe::BackupVolumeProbe(TopLevel topLevel, MountPoints mountPoints)
    : topLevel_(topLevel ? std::move(topLevel) : TopLevel(&BackupVolumeProbe::defaultTopLevel)),
      listMountPoints_(mountPoints ? std::move(mountPoints) : MountPoints(&BackupVolumeProbe::defaultMountPoints)) {}

bool BackupVolumeProbe::isBackupVolume(const std::string& path) const {
    std::unique_lock guard(lock_);
    if (!mountPoints_) mountPoints_ = listMountPoints_();
    const auto root = TimeMachine::volumeRoot(path, *mountPoints_);
    if (!root) return false;
    // One volume is listed at most once at a time; its listing holds up only
    // the paths on it (a network or FUSE volume may not answer for long).
    listed_.wait(guard, [&] { return listing_.count(*root) == 0; });
    if (const auto cached = cache_.find(*root); cached != cache_.end()) return cached->second;
    listing_.insert(*root);
    guard.unlock();
    const auto names = topLevel_(*root);
    guard.lock();
    listing_.erase(*root);
    listed_.notify_all();
    if (names.empty()) return false;  // unreadable: asked again next time
    bool backup = false;
    for (const auto& name : names) {
        if (TimeMachine::isBackupPath("/" + name)) {
            backup = true;
            break;
        }
    }
    cache_[*root] = backup;
    return backup;
}

std::vector<std::string> BackupVolumeProbe::defaultTopLevel(const std::string& root) {
    return sys::folderNames(root).value_or(std::vector<std::string>{});
}

std::vector<std::string> BackupVolumeProbe::defaultMountPoints() {
    std::vector<std::string> points;
    for (auto& entry : MountedVolumes::mountTable()) points.push_back(std::move(entry.path));
    return points;
}

}  // namespace tarnwick
