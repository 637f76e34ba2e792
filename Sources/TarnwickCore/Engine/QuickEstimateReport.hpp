#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Engine/QuickEstimateScope.hpp"

namespace tarnwick {

// The quick estimate of a dry run: what compression would free in the
// watched folders, extrapolated from a few samples of each kind of file.
// Stored as compact JSON under the meta key "quick_estimate".
struct QuickEstimateReport {
    static constexpr int currentVersion = 3;
    // A finished estimate stays current this long after it finished.
    static constexpr std::int64_t freshSeconds = 3600;

    int version = currentVersion;
    std::int64_t bytes = 0;
    std::int64_t files = 0;
    std::int64_t candidateBytes = 0;
    std::int64_t samples = 0;
    std::int64_t visited = 0;
    bool done = false;
    std::int64_t startedAt = 0;
    std::vector<std::string> roots;
    std::optional<QuickEstimateScope> scope;

    bool operator==(const QuickEstimateReport&) const = default;

    // Compact, keys in field order, "scope" left out when there is none.
    std::string encode() const;
    // None for text that is not JSON, or lacks or mistypes any key but "scope".
    static std::optional<QuickEstimateReport> decode(const std::string& text);

    // Whether the report still describes the folders at `now`. A walk still
    // running is current whatever its age; a finished one for an hour after
    // it finished, so that a walk longer than an hour is not restarted
    // forever. Without a known finish time the start time stands in.
    bool isCurrent(std::optional<std::int64_t> finishedAt, std::int64_t now) const;
};

}  // namespace tarnwick
