#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Dedup/DedupBlocked.hpp"
#include "Dedup/DedupGroup.hpp"

namespace tarnwick {

// The result of one duplicate check. The counts and totals describe the whole
// result, also when the stored form keeps fewer groups or blocked copies.
struct DedupReport {
    static constexpr std::size_t storedLimit = 500;

    std::vector<DedupGroup> groups;  // largest bytes first
    std::int64_t groupCount = 0;
    std::int64_t copyCount = 0;
    std::int64_t bytes = 0;
    std::int64_t scannedAt = 0;
    std::int64_t replacedCount = 0;
    std::int64_t replacedBytes = 0;
    std::vector<DedupBlocked> blocked;  // largest bytes first
    std::int64_t blockedCount = 0;
    std::int64_t blockedBytes = 0;

    bool operator==(const DedupReport&) const = default;

    // Moves the first copy with this path into the blocked list.
    void block(const std::string& copy, const std::string& reason);
    // Takes these copies out of every group; totals go down by what was taken.
    void remove(const std::set<std::string>& copies);
    // Drops groups without copies and recomputes the group totals.
    void recount();
    // The form that is saved: at most 500 groups and 500 blocked copies.
    DedupReport stored() const;

    // Compact JSON of the stored keys; decoding gives nothing for a missing
    // required key or a value of the wrong type.
    std::string json() const;
    static std::optional<DedupReport> fromJSON(const std::string& text);
};

}  // namespace tarnwick
