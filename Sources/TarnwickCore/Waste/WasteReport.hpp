#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Waste/WasteCategoryReport.hpp"
#include "Waste/WasteSnapshot.hpp"
#include "Waste/WasteToolEntry.hpp"

namespace tarnwick {

struct Settings;

// The cleanup suggestions by category, built on demand from the stored
// snapshot and the active entries.
struct WasteReport {
    std::vector<WasteCategoryReport> categories;
    std::vector<WasteToolEntry> toolEntries;
    std::optional<std::int64_t> scanAt;
    std::optional<std::int64_t> targetedAt;
    bool collecting = false;

    bool operator==(const WasteReport&) const = default;

    std::int64_t totalBytes() const;
    std::int64_t toolBytes() const;
    std::int64_t movableBytes() const { return totalBytes() - toolBytes(); }

    // Roots that are no longer include roots, or lie inside another reported
    // root, are left out; an item is listed once however often it is stored.
    static WasteReport build(const WasteSnapshot& snapshot, const std::vector<WasteEntry>& entries,
                             const std::vector<WasteEntry>& toolOnly, const std::vector<std::string>& include,
                             std::size_t top);

    // The report as plain text lines, ages against now.
    std::vector<std::string> lines(std::size_t top, std::int64_t now) const;

    // Without the listed items that the settings' path skips exclude.
    WasteReport excluding(const Settings& settings) const;
    // The listed items whose path the pattern matches (none for a pattern
    // that can never match).
    std::vector<WasteReportItem> items(const std::string& pattern) const;
};

}  // namespace tarnwick
