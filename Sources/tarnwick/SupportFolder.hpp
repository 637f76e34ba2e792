#pragma once

#include <optional>
#include <string>

namespace tarnwick::cli {

// The support folder of the environment as the commands need it: a folder,
// or nothing yet (it is made at the first start).
class SupportFolder {
public:
    SupportFolder() = delete;

    // "the support folder <path> is not a folder" when a file (or a file on
    // its path) stands where it should be; nothing otherwise.
    static std::optional<std::string> problem();

    // Throws a TarnwickError with the problem.
    static void require();
};

}  // namespace tarnwick::cli
