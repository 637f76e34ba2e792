/*
 * Converts one settings rule between JSON and its struct, and compares two rules by meaning.
 * Decoding takes each key through a typed accessor and leaves an absent criterion unset; encoding
 * omits unset members again, so "not given" survives a round trip. The action is the exception: it
 * is required on reading and written every time. A new member has to be added to the key list, the
 * decoder, the encoder and the comparison together.
 */
#include "Settings/SettingsRule.hpp"

#include <nlohmann/json.hpp>

#include "Foundation/PathText.hpp"
#include "Settings/JsonDecoder.hpp"
#include "Settings/UnicodeText.hpp"

namespace tarnwick {

namespace {

// Unset equals only unset: a missing glob and an empty one are different, since the first sets no
// criterion at all.
bool sameText(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a || UnicodeText::canonicallyEqual(*a, *b);
}

// Order and duplicates count: {"jpg", "png"} differs from {"png", "jpg"}, and an unset list
// differs from an empty one.
bool sameList(const std::optional<std::vector<std::string>>& a, const std::optional<std::vector<std::string>>& b) {
    if (a.has_value() != b.has_value()) return false;
    if (!a) return true;
    if (a->size() != b->size()) return false;
    for (std::size_t i = 0; i < a->size(); ++i) {
        if (!UnicodeText::canonicallyEqual((*a)[i], (*b)[i])) return false;
    }
    return true;
}

}  // namespace

SettingsRule SettingsRule::skip(std::string glob) {
    SettingsRule rule(Action::skip);
    rule.glob = std::move(glob);
    return rule;
}

bool SettingsRule::operator==(const SettingsRule& other) const {
    return sameText(glob, other.glob) && sameList(extensions, other.extensions) && minSizeKiB == other.minSizeKiB &&
           maxSizeKiB == other.maxSizeKiB && executable == other.executable && action == other.action &&
           cooldownHours == other.cooldownHours && minAgeDays == other.minAgeDays &&
           ratioThreshold == other.ratioThreshold;
}

const std::vector<std::string>& SettingsRule::keys() {
    // Never destroyed: a thread still running while the process exits may use it.
    static const auto& list = *new std::vector<std::string>{"glob",          "extensions", "minSizeKiB",
                                                            "maxSizeKiB",    "executable", "action",
                                                            "cooldownHours", "minAgeDays", "ratioThreshold"};
    return list;
}

std::string toString(SettingsRule::Action action) {
    switch (action) {
        case SettingsRule::Action::skip: return "skip";
        case SettingsRule::Action::compress: return "compress";
    }
    // Reached only by a value outside the enumerators; it falls back to the action that leaves
    // files alone.
    return "skip";
}

// Matches the exact spelling, so "Skip" gives nothing. The words must stay in step with toString,
// or a written rule could not be decoded.
std::optional<SettingsRule::Action> actionFromString(std::string_view text) {
    if (text == "skip") return SettingsRule::Action::skip;
    if (text == "compress") return SettingsRule::Action::compress;
    return std::nullopt;
}

SettingsRule SettingsRule::decode(const JsonDecoder& d) {
    SettingsRule rule;
    if (auto v = d.optional("glob")) rule.glob = v->filePath();
    if (auto v = d.optional("extensions")) rule.extensions = v->strings();
    if (auto v = d.optional("minSizeKiB")) rule.minSizeKiB = v->integer();
    if (auto v = d.optional("maxSizeKiB")) rule.maxSizeKiB = v->integer();
    if (auto v = d.optional("executable")) rule.executable = v->boolean();
    auto action = d.required("action");
    auto text = action.string();
    auto parsed = actionFromString(text);
    // The dereference below relies on corrupted() leaving by an exception, because parsed is empty
    // here.
    if (!parsed) action.corrupted("\"" + text + "\" is not one of \"skip\", \"compress\"");
    rule.action = *parsed;
    if (auto v = d.optional("cooldownHours")) rule.cooldownHours = v->number();
    if (auto v = d.optional("minAgeDays")) rule.minAgeDays = v->number();
    if (auto v = d.optional("ratioThreshold")) rule.ratioThreshold = v->number();
    return rule;
}

// Starts from an empty object, so whatever out held before is dropped. Unset members are left out
// and not written as null.
void to_json(nlohmann::json& out, const SettingsRule& rule) {
    out = nlohmann::json::object();
    // A glob is often a folder the user chose: any bytes of a path.
    if (rule.glob) out["glob"] = PathText::encoded(*rule.glob);
    if (rule.extensions) out["extensions"] = *rule.extensions;
    if (rule.minSizeKiB) out["minSizeKiB"] = *rule.minSizeKiB;
    if (rule.maxSizeKiB) out["maxSizeKiB"] = *rule.maxSizeKiB;
    if (rule.executable) out["executable"] = *rule.executable;
    out["action"] = toString(rule.action);
    if (rule.cooldownHours) out["cooldownHours"] = *rule.cooldownHours;
    if (rule.minAgeDays) out["minAgeDays"] = *rule.minAgeDays;
    if (rule.ratioThreshold) out["ratioThreshold"] = *rule.ratioThreshold;
}

}  // namespace tarnwick
