#pragma once

#include <string>
#include <vector>

namespace tarnwick {

// The user's own places that the default rules keep compression away from,
// as globs ("~/" for the home folder): the media folders named by
// xdg-user-dirs, the folders of the usual cloud-synchronisation clients and
// the GNOME online-accounts mounts.
struct UserFolders {
    std::string music = "~/Music";
    std::string videos = "~/Videos";
    std::string pictures = "~/Pictures";
    std::vector<std::string> cloud;

    // From the process's environment: HOME, XDG_CONFIG_HOME (default
    // ~/.config) and XDG_RUNTIME_DIR (default /run/user/<uid>).
    static UserFolders current();

    // From "<configHome>/user-dirs.dirs"; a missing file, a missing or
    // unusable entry leaves that folder at its fallback above.
    static UserFolders read(const std::string& home, const std::string& configHome, const std::string& runtimeDir);

    // The synchronised folders in the home folder, in the order cloud lists them.
    static const std::vector<std::string>& cloudClientFolders();
};

}  // namespace tarnwick
