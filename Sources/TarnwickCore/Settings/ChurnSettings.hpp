#pragma once

#include <cstdint>

#include <nlohmann/json_fwd.hpp>

namespace tarnwick {

class JsonDecoder;

// Back-off for compressed files that change again. Stored and edited; the
// state store applies its own fixed policy with the same values.
struct ChurnSettings {
    double baseDays = 1.0;
    double capDays = 32.0;
    std::int64_t directoryStrikes = 3;

    bool operator==(const ChurnSettings&) const = default;

    static ChurnSettings decode(const JsonDecoder& decoder);
};

void to_json(nlohmann::json& out, const ChurnSettings& churn);

}  // namespace tarnwick
