#pragma once

#include <optional>
#include <string>

namespace tarnwick::sys {

// The user's home and data folders, as every part of the program names them:
// the Trash, the support folder, the built-in excludes and the roots. Read
// from the environment each time, so a change of HOME is seen at once.
struct HomeFolder {
    // $HOME when set and not empty, else the password database's entry for
    // the real user id, else "/"; without trailing slashes.
    static std::string path();

    // The password database's home of the real user id.
    static std::optional<std::string> fromPasswordDatabase();

    // The password database's home of a user named by login.
    static std::optional<std::string> ofUser(const std::string& login);

    // $XDG_DATA_HOME when it names an absolute folder (a relative one is to
    // be ignored), else ~/.local/share of path().
    static std::string dataFolder();
    // $XDG_CONFIG_HOME when it names an absolute folder, else ~/.config of
    // path().
    static std::string configFolder();
    // $XDG_RUNTIME_DIR when it names an absolute folder, else /run/user/ and
    // the real user id.
    static std::string runtimeFolder();
    // $TMPDIR when set and not empty, else /tmp; without trailing slashes.
    static std::string temporaryFolder();
};

}  // namespace tarnwick::sys
