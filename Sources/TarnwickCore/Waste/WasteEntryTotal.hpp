#pragma once

#include <cstdint>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "Waste/WasteItem.hpp"

namespace tarnwick {

// What one catalog entry found under one root: every item counted, the
// largest ones listed (largest first, at most WasteLimits::topItems).
struct WasteEntryTotal {
    std::int64_t count = 0;
    std::int64_t bytes = 0;
    std::vector<WasteItem> items;

    bool operator==(const WasteEntryTotal&) const = default;

    // Counts the item's own bytes; lists it after every item that moving
    // takes as many bytes with or more.
    void add(const WasteItem& item);

    static WasteEntryTotal decode(const JsonDecoder& decoder);
};

void to_json(nlohmann::json& out, const WasteEntryTotal& total);

}  // namespace tarnwick
