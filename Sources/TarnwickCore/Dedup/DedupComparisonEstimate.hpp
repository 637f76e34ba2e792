#pragma once

#include <optional>

namespace tarnwick {

// The progress of one check's comparison, weighted by the bytes and files of
// the size groups.
struct DedupComparisonEstimate {
    double remaining = 0;  // weight of the size groups not yet compared
    double completed = 0;  // weight of those compared
    double elapsed = 0;    // seconds spent on those compared
    int samples = 0;       // size groups compared

    bool operator==(const DedupComparisonEstimate&) const = default;

    // Whole minutes left, from 1 to 60; nothing while too little is known or
    // outside that range.
    std::optional<int> minutesLeft() const;
};

}  // namespace tarnwick
