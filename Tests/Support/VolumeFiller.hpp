#pragma once

#include <string>
#include <vector>

namespace tarnwick::test {

// Fills the volume that holds a folder until not one more block fits, with
// files in that folder; they are removed with the value.
class VolumeFiller {
public:
    explicit VolumeFiller(const std::string& folder);
    ~VolumeFiller();
    VolumeFiller(const VolumeFiller&) = delete;
    VolumeFiller& operator=(const VolumeFiller&) = delete;

    // Whether a write of 64 KiB to a new file there now fails.
    bool full() const;

private:
    std::string folder_;
    std::vector<std::string> files_;
};

}  // namespace tarnwick::test
