#pragma once

#include <optional>
#include <string>
#include <vector>

#include "Support/TestVolumes.hpp"

namespace tarnwick::test {

// File-system images of a test's own, loop-mounted where the test says and
// unmounted or mounted again as it goes (mounting needs root). Whatever is
// still mounted is unmounted, the last mount first, and the images removed
// when the value goes.
class TestMounts {
public:
    TestMounts() = default;
    ~TestMounts();
    TestMounts(const TestMounts&) = delete;
    TestMounts& operator=(const TestMounts&) = delete;

    // A new image made by mkfs (a command such as "mkfs.btrfs -q"); its path,
    // or nothing when it cannot be made.
    std::optional<std::string> image(const std::string& mkfs, int megabytes);
    // Loop-mounts an image on a folder; false when the mount fails.
    bool mount(const std::string& image, const std::string& folder);
    // Mounts an empty tmpfs on a folder (it takes a device number of its own).
    bool mountTmpfs(const std::string& folder);
    bool unmount(const std::string& folder);
    // Unmounts the image on a folder and mounts it there again under another
    // device number: tmpfs and loop volumes in folders made under `spare` take
    // the numbers and the loop device freed. Parallel tests free numbers too, so one round may hand the
    // old number straight back; it tries again a few times. False when it
    // cannot.
    bool remountUnderAnotherDevice(const std::string& image, const std::string& folder, const std::string& spare);

private:
    std::optional<TempDir> place_;
    int images_ = 0;
    std::vector<std::string> mounted_;
};

}  // namespace tarnwick::test

// Skips the test, or fails it under CI, unless the process is root, which
// mounting needs.
#define TARNWICK_REQUIRE_ROOT_TO_MOUNT()                                                   \
    if (::geteuid() != 0) {                                                                \
        if (::tarnwick::test::runningInCI()) FAIL() << "CI runs this suite as root";      \
        GTEST_SKIP() << "mounting a volume of the test's own needs root";                  \
    }
