/*
 * Carries the churn settings to and from a JSON object; both directions use the same three keys,
 * so a key renamed in one must be renamed in the other.
 */
#include "Settings/ChurnSettings.hpp"

#include <nlohmann/json.hpp>

#include "Settings/JsonDecoder.hpp"

namespace tarnwick {

ChurnSettings ChurnSettings::decode(const JsonDecoder& d) {
    ChurnSettings churn;
    churn.baseDays = d.required("baseDays").number();
    churn.capDays = d.required("capDays").number();
    churn.directoryStrikes = d.required("directoryStrikes").integer();
    return churn;
}

void to_json(nlohmann::json& out, const ChurnSettings& churn) {
    out = nlohmann::json{{"baseDays", churn.baseDays},
                         {"capDays", churn.capDays},
                         {"directoryStrikes", churn.directoryStrikes}};
}

}  // namespace tarnwick
