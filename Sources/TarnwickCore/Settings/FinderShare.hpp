#pragma once

#include <optional>
#include <string>

namespace tarnwick {

// The folder that the application and its Finder extension share. Both run
// the same lookup, so they agree as long as they see the same environment.
class FinderShare {
public:
    FinderShare() = delete;

    // Below the home folder, when neither TARNWICK_SUPPORT_DIR nor
    // XDG_DATA_HOME names another place.
    static constexpr const char* relativePath = ".local/share/Tarnwick/group";
    static constexpr const char* groupKey = "TarnwickShareGroup";

    // The shared app group named by the program's property list. There is no
    // property list and no app-group container here: always none.
    static std::optional<std::string> group();

    // The support folder's "group": below TARNWICK_SUPPORT_DIR when it is set
    // and not empty, else $XDG_DATA_HOME/Tarnwick/group, else the home folder
    // joined with relativePath. Never fails; creates nothing.
    static std::string directory();
};

}  // namespace tarnwick
