#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "Engine/ScanProgress.hpp"

namespace tarnwick {

// Where a batch tops itself up from the running scan pass and rescan, and
// hands back what it did with the files it pulled. The engine runs without
// one until the scanners are plugged in; tests give a fake.
class ScanFeed {
public:
    virtual ~ScanFeed() = default;

    // Slices with at most `limit` candidates in all, none modified after cutoff.
    virtual std::vector<ScanProgress> pull(std::int64_t limit, std::int64_t cutoff, std::int64_t now) = 0;

    // After a batch that ran to its end (stopped false) or was cut short for
    // a reason other than the engine's stop (stopped true).
    virtual void settle(const std::vector<ScanProgress>& slices, bool stopped) = 0;

    // After a batch during which the engine was asked to stop: the first
    // `handled` of the batch's `total` entries were dealt with, the rest were
    // not and must be found again.
    virtual void settleStopped(const std::vector<ScanProgress>& slices, std::size_t handled, std::size_t total) = 0;

    // A batch examined nothing: start a new pass when one is due.
    virtual void refreshIfDue(double now) = 0;
};

}  // namespace tarnwick
