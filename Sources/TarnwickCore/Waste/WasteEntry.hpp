#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <set>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace tarnwick {

class JsonDecoder;

// One kind of disposable data of the cleanup catalog, or of a user pattern.
struct WasteEntry {
    // How `pattern` is read.
    enum class Kind { path, glob, name };
    // The risk of removing the data.
    enum class Risk { low, medium, high };

    std::string id;
    std::string category;
    Kind kind = Kind::path;
    std::string pattern;
    std::int64_t minAgeDays = 0;
    Risk risk = Risk::low;
    std::string reason;
    std::string loss;
    std::optional<std::string> preferredTool;
    std::string source;

    bool operator==(const WasteEntry&) const = default;

    // The source of the entries made from the user's own patterns.
    static constexpr const char* userSource = "settings.json";

    // Categories whose folders may still be suggested for their old files
    // when they cannot be suggested whole.
    static const std::set<std::string>& oldFileCategories();
    bool hasOldFiles() const { return oldFileCategories().count(category) != 0; }

    // Every key required but "preferredTool"; other keys are ignored. An
    // unknown kind or risk text is a DecodingError like a missing key.
    static WasteEntry decode(const JsonDecoder& decoder);
};

std::string toString(WasteEntry::Kind kind);
std::optional<WasteEntry::Kind> wasteEntryKindFromString(std::string_view text);
std::string toString(WasteEntry::Risk risk);
std::optional<WasteEntry::Risk> wasteEntryRiskFromString(std::string_view text);

// The catalog keys; "preferredTool" only when there is one.
void to_json(nlohmann::json& out, const WasteEntry& entry);

}  // namespace tarnwick
