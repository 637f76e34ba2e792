#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tarnwick::test {

// What `du -sB1 -c` counts over the paths together: every byte once, also
// where one path lies inside another. -1 when du could not be run.
std::int64_t duTotal(const std::vector<std::string>& paths);

}  // namespace tarnwick::test
