#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tarnwick {

// Which folders may be granted, and which stand for the whole disk.
class GrantRules {
public:
    GrantRules() = delete;

    static constexpr const char* applicationsProblem =
        "Tarnwick never changes installed apps, so the Applications folder cannot be added. "
        "Choose your home folder or the whole disk.";
    static constexpr const char* systemFolderProblem =
        "This is a system folder. Choose the whole disk (Macintosh HD), your home folder, or a folder inside it.";
    static constexpr const char* relativeProblem = "A folder path must be absolute.";

    // The standardised path: relative paths taken against the current folder,
    // "." and ".." resolved, no trailing separator.
    static std::string normalize(const std::string& path);
    static bool isWholeDisk(const std::string& path);
    // Why the folder may not be granted, or nothing.
    static std::optional<std::string> problem(const std::string& path);
    // The default roots of the real home that may be granted.
    static std::vector<std::string> wholeDiskRoots();
};

}  // namespace tarnwick
