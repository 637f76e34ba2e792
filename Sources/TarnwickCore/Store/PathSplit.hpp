#pragma once

#include <string>
#include <string_view>

namespace tarnwick {

// A path as the hot queue keys it: the folder before the last "/" ("/" when
// that is the first character, "" when there is none) and the name after it.
struct PathSplit {
    std::string folder;
    std::string name;

    static PathSplit of(std::string_view path);
    // folder + "/" + name, or "/" + name when the folder is "/" (or empty).
    static std::string join(std::string_view folder, std::string_view name);

    bool operator==(const PathSplit&) const = default;
};

}  // namespace tarnwick
