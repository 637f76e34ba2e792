#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tarnwick {

// What one maintenance run did (or, in a dry run, would do).
struct MaintenanceReport {
    int hotRemoved = 0;
    int dirsRemoved = 0;
    int trackedRemoved = 0;
    int backoffDecayed = 0;
    int classesRemoved = 0;
    int patternsDecayed = 0;
    int patternsRemoved = 0;
    int journalFilesRemoved = 0;
    std::int64_t logRotatedBytes = 0;
    std::int64_t bytesFreed = 0;
    double seconds = 0;
    bool dryRun = false;
    bool completed = true;
    std::int64_t bytesBefore = 0;
    std::int64_t bytesAfter = 0;
    std::optional<std::string> compactNote;

    // The one log line of the run.
    std::string summary() const;

    bool operator==(const MaintenanceReport&) const = default;
};

}  // namespace tarnwick
