/*
 * Words the result of a compaction from its report. An early stop is told before a skipped vacuum,
 * and each variant ends with the sizes before and after.
 */
#include "Store/CompactText.hpp"

#include "Foundation/ByteCountFormatter.hpp"

namespace tarnwick::CompactText {

std::string message(const MaintenanceReport& report) {
    const std::string sizes = ByteCountFormatter::fileSize(report.bytesBefore) + " \u2192 " +
                              ByteCountFormatter::fileSize(report.bytesAfter);
    if (!report.completed) {
        return "Stopped early (paused or quitting); the database is unchanged by the vacuum. " + sizes;
    }
    if (report.compactNote) return "Cleaned up, but " + *report.compactNote + ". " + sizes;
    return "Done: " + sizes;
}

}  // namespace tarnwick::CompactText
