#pragma once

#include <optional>
#include <string>

#include "Support/TestVolumes.hpp"

namespace tarnwick::test {

// A small file system made and loop-mounted for one test (root only), for
// the volume kinds the test command does not mount: ext4 has no clones.
// Unmounted and removed with the value.
class LoopVolume {
public:
    // Absent when the image cannot be made or mounted (not root, no tools).
    static std::optional<std::string> mount(LoopVolume& volume, const std::string& mkfs, int megabytes);

    LoopVolume() = default;
    ~LoopVolume();
    LoopVolume(const LoopVolume&) = delete;
    LoopVolume& operator=(const LoopVolume&) = delete;

private:
    std::optional<TempDir> place_;       // the image, under /var/tmp
    std::optional<TempDir> mountPlace_;  // the mount point, under /tmp: /var is a system folder the engine never enters
    std::string mountPoint_;
};

}  // namespace tarnwick::test

// Binds `var` to a fresh folder on a loop-mounted ext4 volume; skips the test
// (fails it under CI) when one cannot be mounted.
#define TARNWICK_REQUIRE_EXT4(var)                                                                        \
    ::tarnwick::test::LoopVolume var##Loop;                                                               \
    auto var##Mounted = ::tarnwick::test::LoopVolume::mount(var##Loop, "mkfs.ext4 -q -F", 64);            \
    if (!var##Mounted) {                                                                                  \
        if (::tarnwick::test::runningInCI()) FAIL() << "an ext4 loop volume cannot be mounted";           \
        GTEST_SKIP() << "needs root to mount an ext4 loop volume";                                        \
    }                                                                                                     \
    ::tarnwick::test::TempDir var(*var##Mounted)
