#pragma once

#include <cstdint>

#include <nlohmann/json_fwd.hpp>

namespace tarnwick {

// One instant: seconds since 1970 and nanoseconds, as in a timespec.
// JSON form: {"sec": Int, "nsec": Int}, both required.
struct TimeStamp {
    std::int64_t sec = 0;
    std::int64_t nsec = 0;
    bool operator==(const TimeStamp&) const = default;
};

void to_json(nlohmann::json& j, const TimeStamp& t);
void from_json(const nlohmann::json& j, TimeStamp& t);  // throws nlohmann::json::exception

}  // namespace tarnwick
