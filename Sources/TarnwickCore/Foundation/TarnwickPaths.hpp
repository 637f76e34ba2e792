#pragma once

#include <optional>
#include <string>

namespace tarnwick {

// Where the program keeps its files. Stateless: every value is derived from the
// environment at the moment it is asked for, so a test (or a front end) that
// changes TARNWICK_SUPPORT_DIR or HOME sees the change at once.
class TarnwickPaths {
public:
    TarnwickPaths() = delete;

    static constexpr const char* supportDirectoryVariable = "TARNWICK_SUPPORT_DIR";

    // The support folder: absolute, standardised, without a trailing slash.
    // TARNWICK_SUPPORT_DIR when set and not empty (leading tilde expanded,
    // relative values resolved against the working folder), else
    // ${XDG_DATA_HOME:-~/.local/share}/Tarnwick. Never fails, creates nothing.
    static std::string supportDirectory();

    // supportDirectory() + "/journal". Creates nothing.
    static std::string journalDirectory();

    // supportDirectory() + "/state.sqlite", the state store. Creates nothing.
    static std::string stateDatabase();

    // The home folder of the process: $HOME when set and not empty, else the
    // password database's entry for the real user id, else "/"
    // (sys::HomeFolder::path, which the Trash uses too).
    static std::string homeDirectory();
    // The home folder's real place when a symbolic link on its way leads
    // there (/home -> /var/home); nothing when the home is its real place.
    // Rules written from "~/" hold at both.
    static std::optional<std::string> linkedHomeTarget();

    // The user cache: $XDG_CACHE_HOME when it names an absolute folder (a
    // relative one is to be ignored), else homeDirectory() + "/.cache".
    static std::string cacheDirectory();
};

}  // namespace tarnwick
