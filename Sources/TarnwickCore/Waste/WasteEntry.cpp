/*
 * Converts cleanup entries between JSON and WasteEntry, and the kind and risk enums to and from
 * their texts. The decoder reads a text, looks it up through the FromString functions and reports
 * an unknown one at the JSON value it came from; the writer goes the other way through toString.
 * The category set kept here is what hasOldFiles checks an entry's category against.
 */
#include "Waste/WasteEntry.hpp"

#include <nlohmann/json.hpp>

#include "Settings/JsonDecoder.hpp"

namespace tarnwick {

std::string toString(WasteEntry::Kind kind) {
    switch (kind) {
        case WasteEntry::Kind::path: return "path";
        case WasteEntry::Kind::glob: return "glob";
        case WasteEntry::Kind::name: return "name";
    }
    // Reached just for a value outside the enumerators, such as one made by a cast.
    return "path";
}

// Searches by comparing against toString, so both directions share one spelling. The match is
// exact, so "Path" gives nullopt. A new kind has to be added to this list as well as to the
// switch.
std::optional<WasteEntry::Kind> wasteEntryKindFromString(std::string_view text) {
    for (auto kind : {WasteEntry::Kind::path, WasteEntry::Kind::glob, WasteEntry::Kind::name}) {
        if (toString(kind) == text) return kind;
    }
    return std::nullopt;
}

std::string toString(WasteEntry::Risk risk) {
    switch (risk) {
        case WasteEntry::Risk::low: return "low";
        case WasteEntry::Risk::medium: return "medium";
        case WasteEntry::Risk::high: return "high";
    }
    return "low";
}

// Works like the kind lookup: a risk missing from this list can be written but not read back.
std::optional<WasteEntry::Risk> wasteEntryRiskFromString(std::string_view text) {
    for (auto risk : {WasteEntry::Risk::low, WasteEntry::Risk::medium, WasteEntry::Risk::high}) {
        if (toString(risk) == text) return risk;
    }
    return std::nullopt;
}

const std::set<std::string>& WasteEntry::oldFileCategories() {
    // Never destroyed: a thread still running while the process exits may use it.
    static const auto& categories = *new std::set<std::string>{"logs",        "crash-reports", "temp",
                                                               "user-caches", "app-caches",    "browser-caches"};
    return categories;
}

WasteEntry WasteEntry::decode(const JsonDecoder& d) {
    WasteEntry entry;
    entry.id = d.required("id").string();
    entry.category = d.required("category").string();
    const auto kindValue = d.required("kind");
    const auto kind = wasteEntryKindFromString(kindValue.string());
    // The optional is dereferenced next, so corrupted must not return here; the same holds for the
    // risk below.
    if (!kind) kindValue.corrupted("Cannot initialize Kind from invalid String value " + kindValue.string());
    entry.kind = *kind;
    entry.pattern = d.required("pattern").string();
    // Not range-checked: WasteLimits later treats zero, one and negative days alike, as one day.
    entry.minAgeDays = d.required("minAgeDays").integer();
    const auto riskValue = d.required("risk");
    const auto risk = wasteEntryRiskFromString(riskValue.string());
    if (!risk) riskValue.corrupted("Cannot initialize Risk from invalid String value " + riskValue.string());
    entry.risk = *risk;
    entry.reason = d.required("reason").string();
    entry.loss = d.required("loss").string();
    if (auto tool = d.optional("preferredTool")) entry.preferredTool = tool->string();
    entry.source = d.required("source").string();
    return entry;
}

void to_json(nlohmann::json& out, const WasteEntry& entry) {
    out = nlohmann::json{{"id", entry.id},         {"category", entry.category},     {"kind", toString(entry.kind)},
                         {"pattern", entry.pattern}, {"minAgeDays", entry.minAgeDays}, {"risk", toString(entry.risk)},
                         {"reason", entry.reason}, {"loss", entry.loss},             {"source", entry.source}};
    // Left out when unset, so that reading it back gives an unset tool and not an empty text.
    if (entry.preferredTool) out["preferredTool"] = *entry.preferredTool;
}

}  // namespace tarnwick
