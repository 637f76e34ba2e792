#pragma once

#include <optional>
#include <string>

namespace tarnwick {

// The folder that the application and its Finder extension share. Both run
// the same lookup, so they agree as long as they see the same environment.
class FinderShare {
public:
    FinderShare() = delete;

    static constexpr const char* relativePath = "Library/Application Support/Tarnwick/finder";
    static constexpr const char* groupKey = "TarnwickShareGroup";

    // The shared app group named by the program's property list. There is no
    // property list and no app-group container here: always none.
    static std::optional<std::string> group();

    // The support folder's "group" when TARNWICK_SUPPORT_DIR is set and not
    // empty; else the real user's home (password database) joined with
    // relativePath. Never fails; creates nothing.
    static std::string directory();
};

}  // namespace tarnwick
