/*
 * Sorts the outcome of each file of a decompression into one of four counters and words the totals
 * for the user. A caller passes every outcome to count once, logs the file when the answer is
 * true, and asks text for the summary at the end.
 */
#include "DecompressTally.hpp"

namespace tarnwick::cli {

bool DecompressTally::count(const OperationOutcome& outcome) {
    if (outcome.kind() == OperationOutcome::Kind::decompressed) {
        ++restored;
        return false;
    }
    // An outcome with neither reason below ends as failed, so a skip reason without a branch of
    // its own is still logged.
    auto reason = outcome.skipReason();
    if (reason == SkipReason::notCompressed) {
        ++plain;
        return false;
    }
    if (reason == SkipReason::notRegularFile) {
        ++skipped;
        return true;
    }
    ++failed;
    return true;
}

std::string DecompressTally::text() const {
    // This line appears even for a count of 0, the others only above 0: restored 1 and plain 2
    // give "1 file restored to plain data." and "2 files were not compressed."
    std::string out = std::to_string(restored) + " file" + (restored == 1 ? "" : "s") + " restored to plain data.";
    if (plain > 0) out += "\n" + std::to_string(plain) + " file" + (plain == 1 ? " was" : "s were") + " not compressed.";
    if (skipped > 0)
        out += "\n" + std::to_string(skipped) + (skipped == 1 ? " was skipped: not a regular file."
                                                              : " were skipped: not regular files.");
    if (failed > 0) out += "\n" + std::to_string(failed) + " could not be restored; see the log.";
    // The advice is about restored files only.
    if (restored > 0)
        out += "\nTarnwick waits longer before it compresses a restored file again. Add a skip rule to keep a "
               "folder uncompressed.";
    return out;
}

}  // namespace tarnwick::cli
