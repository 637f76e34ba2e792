/*
 * Formats the counts of a maintenance run as one line of text, with the optional remarks at its
 * end.
 */
#include "Store/MaintenanceReport.hpp"

#include <charconv>

namespace tarnwick {

namespace {

// "%.2f" without the process locale.
std::string twoDecimals(double value) {
    // Holds values below about 1e61 with their two decimals; a longer one makes to_chars fail and
    // reads "0.00" instead of being cut off.
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 2);
    if (result.ec != std::errc()) return "0.00";
    return std::string(buffer, result.ptr);
}

}  // namespace

std::string MaintenanceReport::summary() const {
    using std::to_string;
    std::string line = "maintenance";
    if (dryRun) line += " (dry run, would remove)";
    line += ": hot rows " + to_string(hotRemoved);
    line += ", directories " + to_string(dirsRemoved);
    line += ", tracked rows " + to_string(trackedRemoved);
    line += ", ";
    line += "backoff levels decayed " + to_string(backoffDecayed);
    line += ", classes " + to_string(classesRemoved);
    line += ", patterns decayed " + to_string(patternsDecayed) + " removed " + to_string(patternsRemoved);
    line += ", ";
    line += "journal files " + to_string(journalFilesRemoved);
    line += ", log rotated " + to_string(logRotatedBytes) + " bytes; freed " + to_string(bytesFreed) + " bytes in ";
    line += twoDecimals(seconds) + " s";
    // A run ended by an error gets this remark too, as Maintenance clears completed in both cases.
    if (!completed) line += " (stopped early)";
    // The note can follow a completed run: a vacuum skipped for want of room does not count as
    // stopping.
    if (compactNote) line += "; " + *compactNote;
    return line;
}

}  // namespace tarnwick
