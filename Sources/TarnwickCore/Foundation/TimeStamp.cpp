/*
 * Converts time stamps to and from JSON, where at() makes a missing key throw instead of leaving a
 * default.
 */
#include "Foundation/TimeStamp.hpp"

#include <nlohmann/json.hpp>

namespace tarnwick {

void to_json(nlohmann::json& j, const TimeStamp& t) { j = nlohmann::json{{"sec", t.sec}, {"nsec", t.nsec}}; }

void from_json(const nlohmann::json& j, TimeStamp& t) {
    t.sec = j.at("sec").get<std::int64_t>();
    t.nsec = j.at("nsec").get<std::int64_t>();
}

}  // namespace tarnwick
