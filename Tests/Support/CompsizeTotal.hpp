#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tarnwick::test {

// compsize's TOTAL line for a file or a tree, in bytes: what its extents take
// on disk, their data uncompressed, and the bytes the files reference.
struct CompsizeTotal {
    std::int64_t disk = 0;
    std::int64_t uncompressed = 0;
    std::int64_t referenced = 0;

    // Nothing when compsize fails or prints no total.
    static std::optional<CompsizeTotal> of(const std::string& path);
};

}  // namespace tarnwick::test
