/*
 * Takes the settings that shape an estimate out of a policy and carries them to JSON and back, so
 * that scopes can be compared by value.
 */
#include "Engine/QuickEstimateScope.hpp"

#include <algorithm>

#include "Engine/Scanner.hpp"
#include "Settings/JsonDecoder.hpp"

namespace tarnwick {

QuickEstimateScope::QuickEstimateScope(const PathPolicy& policy)
    : minSize(policy.minSize),
      cooldownHours(policy.rules.cooldownHours),
      minAgeDays(policy.rules.minAgeDays),
      ratioThreshold(policy.rules.ratioThreshold) {
    roots = policy.include;
    // Sorted so that the same folders listed in another order give an equal scope.
    std::sort(roots.begin(), roots.end());
    roots = Scanner::disjoint(roots);
    // The order is kept because the first matching rule decides.
    for (const auto& compiled : policy.rules.compiled) rules.push_back(compiled.rule);
}

nlohmann::ordered_json QuickEstimateScope::toJson() const {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["roots"] = roots;
    out["minSize"] = minSize;
    out["cooldownHours"] = cooldownHours;
    out["minAgeDays"] = minAgeDays;
    out["ratioThreshold"] = ratioThreshold;
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& rule : rules) {
        // A plain json object sorts its keys by name; going through text carries that order into
        // the ordered type.
        nlohmann::json encoded;
        to_json(encoded, rule);
        // Keys of a rule as the settings file writes them.
        list.push_back(nlohmann::ordered_json::parse(encoded.dump()));
    }
    out["rules"] = std::move(list);
    return out;
}

QuickEstimateScope QuickEstimateScope::decode(const nlohmann::json& value) {
    const JsonDecoder decoder(value);
    QuickEstimateScope scope;
    // Roots are taken as stored, without sorting them or removing nested ones again.
    scope.roots = decoder.required("roots").strings();
    scope.minSize = decoder.required("minSize").integer();
    scope.cooldownHours = decoder.required("cooldownHours").number();
    scope.minAgeDays = decoder.required("minAgeDays").number();
    scope.ratioThreshold = decoder.required("ratioThreshold").number();
    scope.rules = decoder.required("rules").list<SettingsRule>(
        [](const JsonDecoder& element) { return SettingsRule::decode(element); });
    return scope;
}

}  // namespace tarnwick
