#pragma once

#include <optional>
#include <string>
#include <vector>

#include "Settings/WastePatternSetting.hpp"
#include "Waste/WasteEntry.hpp"

namespace tarnwick {

// The active cleanup entries: the catalog's in file order, then the user's
// patterns in settings order; equal matches go to the earlier entry.
struct ActiveWasteEntries {
    std::vector<WasteEntry> entries;
    // The description of the catalog's failure, when it failed.
    std::optional<std::string> catalogError;

    bool operator==(const ActiveWasteEntries&) const = default;

    // The entry a user pattern stands for.
    static WasteEntry userEntry(const WastePatternSetting& pattern);
};

}  // namespace tarnwick
