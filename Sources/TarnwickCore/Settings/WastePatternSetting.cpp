/*
 * Compares, reads and writes one user-added cleanup pattern as a JSON object. decode and to_json
 * use the same four key names, which keys() lists as well, so a renamed key has to change in all
 * three.
 */
#include "Settings/WastePatternSetting.hpp"

#include <nlohmann/json.hpp>

#include "Settings/JsonDecoder.hpp"
#include "Settings/UnicodeText.hpp"

namespace tarnwick {

bool WastePatternSetting::operator==(const WastePatternSetting& other) const {
    // Presence is settled first, so both sides hold a category when the next line dereferences
    // them. An unset category differs from an empty one.
    if (category.has_value() != other.category.has_value()) return false;
    if (category && !UnicodeText::canonicallyEqual(*category, *other.category)) return false;
    return UnicodeText::canonicallyEqual(pattern, other.pattern) && UnicodeText::canonicallyEqual(kind, other.kind) &&
           minAgeDays == other.minAgeDays;
}

const std::vector<std::string>& WastePatternSetting::keys() {
    // Never destroyed: a thread still running while the process exits may use it.
    static const auto& list = *new std::vector<std::string>{"pattern", "kind", "category", "minAgeDays"};
    return list;
}

WastePatternSetting WastePatternSetting::decode(const JsonDecoder& d) {
    WastePatternSetting p;
    p.pattern = d.required("pattern").string();
    p.kind = d.required("kind").string();
    if (auto v = d.optional("category")) p.category = v->string();
    if (auto v = d.optional("minAgeDays")) p.minAgeDays = v->integer();
    return p;
}

void to_json(nlohmann::json& out, const WastePatternSetting& p) {
    out = nlohmann::json{{"pattern", p.pattern}, {"kind", p.kind}};
    // Unset fields are left out rather than written as null.
    if (p.category) out["category"] = *p.category;
    if (p.minAgeDays) out["minAgeDays"] = *p.minAgeDays;
}

}  // namespace tarnwick
