/*
 * Reads and writes one root's measurement as JSON; decode requires both keys that to_json writes,
 * so the two must change together.
 */
#include "Waste/WasteRootData.hpp"

#include <nlohmann/json.hpp>

#include "Settings/JsonDecoder.hpp"

namespace tarnwick {

WasteRootData WasteRootData::decode(const JsonDecoder& d) {
    WasteRootData root;
    root.at = d.required("at").integer();
    const auto entries = d.required("entries");
    // Checked before the loop, because items() also walks an array and would give its indexes as
    // ids.
    if (!entries.value().is_object()) entries.corrupted("expected an object, found " + JsonDecoder::kindOf(entries.value()));
    for (const auto& [id, _] : entries.value().items()) root.entries[id] = WasteEntryTotal::decode(entries.required(id));
    return root;
}

void to_json(nlohmann::json& out, const WasteRootData& root) {
    out = nlohmann::json{{"at", root.at}, {"entries", root.entries}};
}

}  // namespace tarnwick
