#pragma once

#include <string>

namespace tarnwick {

class VolumeFacts {
public:
    VolumeFacts() = delete;

    // True when the volume holding the path supports transparent compression
    // (the platform layer's capability: a copy-on-write volume on which the
    // compressed form and its safety clone both work). Never fails: a volume
    // that cannot be examined does not support it.
    static bool supportsCompression(const std::string& path);
};

}  // namespace tarnwick
