#pragma once

#include <string>

#include "Foundation/OperationOutcome.hpp"

namespace tarnwick::cli {

// The counts of a decompression of chosen files and the summary the user reads.
struct DecompressTally {
    int restored = 0;  // were compressed, are plain data now
    int plain = 0;     // were not compressed: nothing to do
    int failed = 0;    // an error or any other outcome
    int skipped = 0;   // not a regular file (a device, a pipe): never touched

    bool operator==(const DecompressTally&) const = default;

    // Counts one outcome; true when it counts as failed or skipped and belongs
    // in the log.
    bool count(const OperationOutcome& outcome);

    // The lines of the summary joined by line feeds, without a final one.
    std::string text() const;
};

}  // namespace tarnwick::cli
