#pragma once

#include <cstdint>
#include <map>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "Waste/WasteEntryTotal.hpp"

namespace tarnwick {

// The measurement of one root: when, and what each entry found under it.
struct WasteRootData {
    std::int64_t at = 0;
    std::map<std::string, WasteEntryTotal> entries;

    bool operator==(const WasteRootData&) const = default;

    static WasteRootData decode(const JsonDecoder& decoder);
};

void to_json(nlohmann::json& out, const WasteRootData& root);

}  // namespace tarnwick
