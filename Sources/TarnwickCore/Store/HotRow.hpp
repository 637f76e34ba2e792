#pragma once

#include <cstdint>
#include <string>

namespace tarnwick {

// One row of the hot queue in key order, as the maintenance sweep walks it.
struct HotRow {
    std::int64_t dir = 0;   // folder id in dirs
    std::string name;
    std::string path;       // folder + "/" + name, or "/" + name in "/"

    bool operator==(const HotRow&) const = default;
};

}  // namespace tarnwick
