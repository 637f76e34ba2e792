#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Waste/WasteReportItem.hpp"

namespace tarnwick {

// One category of the report: its sums over every item found, and the
// largest items listed.
struct WasteCategoryReport {
    std::string category;
    std::int64_t bytes = 0;
    std::int64_t toolBytes = 0;
    std::int64_t itemCount = 0;
    std::vector<WasteReportItem> top;

    bool operator==(const WasteCategoryReport&) const = default;
};

}  // namespace tarnwick
