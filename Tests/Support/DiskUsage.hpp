#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarnwick::test {

// What `du -sB1 -c` counts over the paths together: every byte once, also
// where one path lies inside another. -1 when du could not be run.
std::int64_t duTotal(const std::vector<std::string>& paths);

// What compsize counts as saved for a file or folder: the bytes its files
// reference less the bytes their extents take on disk. Nothing when compsize
// fails; 0 for a folder that holds no file.
std::optional<std::int64_t> compsizeSaving(const std::string& path);

}  // namespace tarnwick::test
