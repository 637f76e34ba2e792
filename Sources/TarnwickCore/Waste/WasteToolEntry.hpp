#pragma once

#include <string>

#include "Waste/WasteEntry.hpp"

namespace tarnwick {

// A catalog place that cannot be located and that only its tool cleans.
struct WasteToolEntry {
    std::string entry;
    std::string category;
    std::string description;
    std::string tool;
    WasteEntry::Risk risk = WasteEntry::Risk::low;
    std::string loss;

    bool operator==(const WasteToolEntry&) const = default;
};

}  // namespace tarnwick
