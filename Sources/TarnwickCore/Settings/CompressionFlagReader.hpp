#pragma once

#include <string>

namespace tarnwick {

// Whether a file is stored compressed. Used from any thread.
class CompressionFlagReader {
public:
    virtual ~CompressionFlagReader() = default;
    virtual bool isCompressed(const std::string& path) const = 0;
};

}  // namespace tarnwick
