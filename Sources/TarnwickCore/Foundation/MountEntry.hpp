#pragma once

#include <cstdint>
#include <string>

namespace tarnwick {

// One mounted file system. The flag bits keep the values the rest of the
// system tests for; the table reader derives them from the mount's options.
struct MountEntry {
    static constexpr std::uint32_t readOnly = 0x1;
    static constexpr std::uint32_t rootFileSystem = 0x4000;
    static constexpr std::uint32_t dontBrowse = 0x100000;

    std::string path;
    std::string fstype;
    std::uint32_t flags = 0;

    bool operator==(const MountEntry&) const = default;
};

}  // namespace tarnwick
