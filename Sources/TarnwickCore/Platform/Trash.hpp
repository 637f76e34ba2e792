#pragma once

#include <cstdint>
#include <string>

namespace tarnwick::sys {

// The freedesktop.org Trash. An item on the home folder's volume goes to
// $XDG_DATA_HOME/Trash (default ~/.local/share/Trash); an item on another
// volume to $topdir/.Trash/UID when $topdir/.Trash is a real folder with the
// sticky bit, else to $topdir/.Trash-UID. The item is renamed into
// files/NAME after info/NAME.trashinfo (Path= percent-encoded, DeletionDate=
// local time) was created exclusively, so a clash picks another name. A
// folder is also entered in the Trash's directorysizes cache. Nothing is
// ever copied: a Trash on another device fails with EXDEV.
struct Trash {
    // Moves the file or folder at an absolute path into its Trash; returns
    // the path it now has there. Throws PosixError.
    static std::string move(const std::string& path);

    // The Trash folder for an item, created when missing. Throws PosixError.
    static std::string folderFor(const std::string& path);
    // The home Trash: $XDG_DATA_HOME/Trash, or ~/.local/share/Trash of the
    // home every part of the program uses (HomeFolder).
    static std::string homeFolder();
    // Bytes outside [A-Za-z0-9-._~/] as %XX.
    static std::string percentEncoded(const std::string& text);
};

}  // namespace tarnwick::sys
