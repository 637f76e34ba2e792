#pragma once

#include "Settings/CompressionFlagReader.hpp"

namespace tarnwick {

// The compressed flag of a regular file, links not followed; false for
// anything that cannot be examined.
struct StatCompressionFlag final : CompressionFlagReader {
    bool isCompressed(const std::string& path) const override;
};

}  // namespace tarnwick
