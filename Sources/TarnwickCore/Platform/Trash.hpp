#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tarnwick::sys {

// The freedesktop.org Trash. An item whose folder lies on the mount of the
// home Trash goes to $XDG_DATA_HOME/Trash (default ~/.local/share/Trash); an
// item on another mount to $topdir/.Trash/UID when $topdir/.Trash is a real
// folder with the sticky bit, else to $topdir/.Trash-UID, $topdir being the
// mount point the mount table lists, where a file manager looks (a btrfs
// subvolume that is no mount point has no Trash of its own; a file in one
// that no rename can take to its Trash fails with EXDEV, and a Trash folder
// made for it is taken away). The item is renamed into
// files/NAME after info/NAME.trashinfo (Path= percent-encoded, DeletionDate=
// local time) was created exclusively, so a clash picks another name. A
// folder is also entered in the Trash's directorysizes cache. Nothing is
// ever copied: a Trash on another device fails with EXDEV.
struct Trash {
    // Moves the file or folder at an absolute path into its Trash; returns
    // the path it now has there. Throws PosixError.
    static std::string move(const std::string& path);
    // As move, for a path that must hold no symbolic link: the item's folder
    // is opened refusing a link anywhere on the way (ELOOP), and the item is
    // renamed relative to that open folder, so a folder replaced by a link
    // after the open cannot redirect the move elsewhere.
    static std::string moveWithoutLinks(const std::string& path);

    // The home Trash: $XDG_DATA_HOME/Trash, or ~/.local/share/Trash of the
    // home every part of the program uses (HomeFolder).
    static std::string homeFolder();
    // Whether a folder is a $topdir: the root, or a folder whose parent lies
    // on another device.
    static bool isVolumeTop(const std::string& folder);
    // This user's per-volume Trash folder that is the path or holds it
    // ($topdir/.Trash-UID or $topdir/.Trash/UID); nothing when there is none.
    // Looks at the disk only for a path through a folder of such a name.
    static std::optional<std::string> volumeFolderHolding(const std::string& path);
    // Whether the path is itself such a folder.
    static bool isVolumeFolder(const std::string& path);
    // Whether the path is a Trash folder of this user: the home one or a
    // per-volume one.
    static bool isTrashFolder(const std::string& path);
    // Bytes outside [A-Za-z0-9-._~/] as %XX.
    static std::string percentEncoded(const std::string& text);
};

}  // namespace tarnwick::sys
