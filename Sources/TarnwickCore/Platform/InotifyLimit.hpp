#pragma once

#include <cstddef>
#include <string>

namespace tarnwick::sys {

// A kernel limit that refused the file-event stream something: the setting
// in force (the smaller of the system's and, inside a user namespace, the
// namespace's own) and its value.
struct InotifyLimit {
    enum class Kind { watches, instances };

    Kind kind = Kind::watches;
    std::string setting;  // "fs.inotify.max_user_watches", "user.max_inotify_instances", ...
    std::size_t value = 0;

    bool operator==(const InotifyLimit&) const = default;

    // The limit of that kind in force for this process now.
    static InotifyLimit inForce(Kind kind);
};

}  // namespace tarnwick::sys
