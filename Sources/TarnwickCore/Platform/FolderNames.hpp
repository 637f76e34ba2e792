#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tarnwick::sys {

// The names in a folder, without "." and "..", in the order the file system
// gives them; none when the folder cannot be listed.
std::optional<std::vector<std::string>> folderNames(const std::string& folder);

}  // namespace tarnwick::sys
