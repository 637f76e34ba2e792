#pragma once

#include <string>

namespace tarnwick {

// A volume that the user may add to the watched folders: its mount point and
// the mount point's last component.
struct MountedVolume {
    std::string path;
    std::string name;

    bool operator==(const MountedVolume&) const = default;
};

}  // namespace tarnwick
