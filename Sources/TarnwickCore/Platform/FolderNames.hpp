#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tarnwick::sys {

// The names in a folder, without "." and "..", in the order the file system
// gives them; none (errno set) when the folder cannot be opened or its
// listing fails before the end.
std::optional<std::vector<std::string>> folderNames(const std::string& folder);

}  // namespace tarnwick::sys
