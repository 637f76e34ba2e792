#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Settings/PathPolicy.hpp"
#include "Settings/SettingsRule.hpp"

namespace tarnwick {

// The settings a quick estimate depends on. A stored estimate made for
// another scope does not describe the folders the user watches now.
struct QuickEstimateScope {
    std::vector<std::string> roots;  // sorted, none inside another
    std::int64_t minSize = 0;
    double cooldownHours = 0;
    double minAgeDays = 0;
    double ratioThreshold = 0;
    std::vector<SettingsRule> rules;

    QuickEstimateScope() = default;
    explicit QuickEstimateScope(const PathPolicy& policy);

    bool operator==(const QuickEstimateScope&) const = default;

    // Keys in field order; every key is required when decoding.
    nlohmann::ordered_json toJson() const;
    // Throws DecodingError for a missing or mistyped key.
    static QuickEstimateScope decode(const nlohmann::json& value);
};

}  // namespace tarnwick
