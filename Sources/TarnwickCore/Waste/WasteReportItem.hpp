#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "Waste/WasteEntry.hpp"

namespace tarnwick {

// A measured item joined with its catalog entry, as the report lists it:
// `bytes`, `files`, `risk` and `loss` are those of everything moving it
// takes, the places of other entries inside it included (`innerBytes` of
// the bytes).
struct WasteReportItem {
    std::string entry;
    std::string path;
    std::int64_t bytes = 0;
    std::int64_t files = 0;
    std::int64_t newest = 0;
    bool isDirectory = false;
    WasteEntry::Risk risk = WasteEntry::Risk::low;
    std::string reason;
    std::string loss;
    std::int64_t minAgeDays = 0;
    std::optional<std::string> preferredTool;
    bool oldFilesOnly = false;
    std::int64_t innerBytes = 0;

    // The bytes its category counts: its own.
    std::int64_t ownBytes() const { return bytes - innerBytes; }

    bool operator==(const WasteReportItem&) const = default;
};

}  // namespace tarnwick
