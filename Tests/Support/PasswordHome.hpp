#pragma once

#include <string>

namespace tarnwick::test {

// The home folder the password database gives this user, replaced by a
// folder of the test's own for one process: in a mount namespace of its own
// (inside a user namespace, so no privilege is needed) the folder is bound
// over that home, or over the folder that would hold it when the home does
// not exist. For a child about to run the tool with HOME unset.
class PasswordHome {
public:
    PasswordHome() = delete;

    // The password database's home of the real user; empty when it has none.
    static std::string path();

    // Where the home's content goes inside tree: tree/<the home's last part>.
    static std::string folderIn(const std::string& tree);

    // Makes folderIn(tree) the password home of the calling process, which
    // must have one thread (a fresh child). False with errno on failure.
    static bool enter(const std::string& tree);
};

}  // namespace tarnwick::test
