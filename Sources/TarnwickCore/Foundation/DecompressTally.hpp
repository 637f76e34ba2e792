#pragma once

#include <string>
#include <vector>

#include "Foundation/OperationOutcome.hpp"

namespace tarnwick {

class FileOperations;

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

    // Restores one file through the guarded file operations, counts the
    // outcome and logs a failure ("decompress: PATH: why"). A device or a pipe
    // is counted as skipped without being opened. A journal held by
    // another process is not counted: it is thrown on, since every later
    // file would meet it too.
    void restore(const std::string& path, FileOperations& ops);

    // The lines of the summary joined by line feeds, without a final one.
    std::string text() const;

    // The files a choice of paths stands for, in order: a folder gives every
    // regular file below it, anything else is kept as given (made absolute)
    // for the file operation to judge. A file chosen twice is listed twice.
    static std::vector<std::string> regularFiles(const std::vector<std::string>& paths);
};

}  // namespace tarnwick
