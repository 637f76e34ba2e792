#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tarnwick {

class JsonDecoder;

// A cleanup pattern the user added. The cleanup suggestions turn it into a
// catalog entry of their own and supply defaults for the optional fields.
struct WastePatternSetting {
    std::string pattern;
    std::string kind;
    std::optional<std::string> category;
    std::optional<std::int64_t> minAgeDays;

    WastePatternSetting() = default;
    WastePatternSetting(std::string pattern_, std::string kind_, std::optional<std::string> category_ = std::nullopt,
                        std::optional<std::int64_t> minAgeDays_ = std::nullopt)
        : pattern(std::move(pattern_)),
          kind(std::move(kind_)),
          category(std::move(category_)),
          minAgeDays(minAgeDays_) {}

    // Strings compare by canonical equivalence.
    bool operator==(const WastePatternSetting& other) const;

    // The four keys in declaration order.
    static const std::vector<std::string>& keys();

    static WastePatternSetting decode(const JsonDecoder& decoder);
};

void to_json(nlohmann::json& out, const WastePatternSetting& pattern);

}  // namespace tarnwick
