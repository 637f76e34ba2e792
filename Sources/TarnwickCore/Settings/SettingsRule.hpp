#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tarnwick {

class JsonDecoder;

// One ordered rule: criteria that all must hold, and what a match does. An
// unset criterion does not restrict; an unset value falls back to the global
// value of the same name.
struct SettingsRule {
    enum class Action { skip, compress };

    std::optional<std::string> glob;
    std::optional<std::vector<std::string>> extensions;
    std::optional<std::int64_t> minSizeKiB;
    std::optional<std::int64_t> maxSizeKiB;
    std::optional<bool> executable;
    Action action = Action::skip;
    std::optional<double> cooldownHours;
    std::optional<double> minAgeDays;
    std::optional<double> ratioThreshold;

    SettingsRule() = default;
    explicit SettingsRule(Action a) : action(a) {}

    // A skip rule whose only criterion is the glob.
    static SettingsRule skip(std::string glob);

    // Strings compare by canonical equivalence, doubles numerically.
    bool operator==(const SettingsRule& other) const;

    // The nine keys in declaration order.
    static const std::vector<std::string>& keys();

    static SettingsRule decode(const JsonDecoder& decoder);
};

std::string toString(SettingsRule::Action action);
std::optional<SettingsRule::Action> actionFromString(std::string_view text);

void to_json(nlohmann::json& out, const SettingsRule& rule);

}  // namespace tarnwick
