#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tarnwick::sys {

// What a path names now, from one look that follows no final link and
// resolves nothing: the kind, permissions and inode of what is there and the
// mount it was reached through, or the error of the look. A link put in its
// place, a folder made, removed or opened to its user, or another mount on the
// way gives another stamp.
struct PathStamp {
    int error = 0;
    std::uint32_t mode = 0;  // kind and permissions
    std::uint64_t ino = 0;
    std::uint64_t mountID = 0;

    static PathStamp of(const std::string& path);
    // The same look at what the path leads to, following every link.
    static PathStamp followed(const std::string& path);
    // The stamps of each folder of the way down to `path` below its first
    // `from` bytes (a mount point's path), and of the path itself, up to the
    // first that is not there.
    static std::vector<PathStamp> way(const std::string& path, std::size_t from);
    bool operator==(const PathStamp&) const = default;
};

}  // namespace tarnwick::sys
