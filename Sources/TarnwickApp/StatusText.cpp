/*
 * Turns a snapshot of the engine's state into one line of text, and large counts into short ones.
 * The status is a chain of early returns, so the order of the tests is the priority: a failure
 * hides everything after it, and a pause hides scan progress. Nothing here changes the state it
 * reads.
 */
#include "StatusText.hpp"

#include <cmath>
#include <cstdio>

#include "Engine/WorkGate.hpp"
#include "Foundation/CountFormatter.hpp"

namespace tarnwick {

std::string formatCount(std::int64_t count) {
    if (count <= 9999 && count >= -9999) return CountFormatter::grouped(count);
    static const char* const suffixes[] = {"K", "M", "B", "T"};
    double value = std::fabs(static_cast<double>(count));
    int unit = -1;
    do {
        value /= 1000.0;
        ++unit;
        // 999 950 rounds to 1000K; it reads 1M.
    } while (std::round(value * 10.0) / 10.0 >= 1000.0 && unit < 3);
    char text[32];
    // Rounding comes before the test for a whole number, so 12000 gives "12K", not "12.0K", and
    // 12345 gives "12.3K".
    const double rounded = std::round(value * 10.0) / 10.0;
    if (rounded == std::floor(rounded)) std::snprintf(text, sizeof text, "%.0f", rounded);
    else std::snprintf(text, sizeof text, "%.1f", rounded);
    return std::string(count < 0 ? "-" : "") + text + suffixes[unit];
}

std::string StatusText::text() const {
    if (engineFailure) return "Stopped: " + *engineFailure;
    if (finishing) return "Finishing…";
    if (lockedOut) return "Waiting: another Tarnwick process is running";
    if (paused) return "Paused";
    if (dryRun && quickPresent) {
        if (!quickDone) return "Looking at your files… " + formatCount(quickVisited) + " so far";
        if (activity == EngineActivity::idle && !waitReason) {
            // Unless the mode is off, progress or a still absent byte figure holds back "Estimate
            // ready", even when the waste total is there.
            const bool dedupOpen = dedupMode != DedupMode::off && (dedupProgressPresent || !dedupBytesPresent);
            if (dedupOpen || !wasteTotalPresent) return "Checking for more ways to free space…";
            return "Estimate ready · " + formatCount(quickVisited) + " items looked at";
        }
    }
    std::string activityText = "Idle, watching for cold files";
    if (activity == EngineActivity::scanning) activityText = "Scanning your files";
    if (activity == EngineActivity::compressing) activityText = "Compressing cold files";
    if (activity == EngineActivity::idle) {
        // A wait text replaces the idle line and goes out without the "(dry run)" suffix.
        if (auto wait = WorkGate::waitStatus(waitReason, queued, hot)) return *wait;
    }
    return dryRun ? activityText + " (dry run)" : activityText;
}

}  // namespace tarnwick
