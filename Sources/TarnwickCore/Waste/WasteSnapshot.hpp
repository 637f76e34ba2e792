#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "Waste/WasteRootData.hpp"

namespace tarnwick {

class StateStore;

// Stored cleanup measurements per root key: an absolute path, or
// "targeted" for what the targeted walk measured.
struct WasteSnapshot {
    static constexpr std::int64_t currentVersion = 2;
    static constexpr const char* targetedRoot = "targeted";
    // The meta keys: the last complete measurements, and the running pass's.
    static constexpr const char* storedKey = "waste";
    static constexpr const char* stageKey = "waste_stage";

    std::map<std::string, WasteRootData> roots;
    std::int64_t version = currentVersion;

    bool operator==(const WasteSnapshot&) const = default;

    // Adds the item under the root (created at time 0 when new) and sets the
    // root's time.
    void add(const WasteItem& item, const std::string& root, std::int64_t at);

    // Items moved to the Trash whole leave every total, and so does every
    // item stored inside them; roots keep their time.
    void remove(const std::set<std::string>& paths);
    // Whether path is one of the paths or lies inside one of them.
    static bool within(const std::set<std::string>& paths, const std::string& path);
    // An item whose old files were partly moved: its old-files-only listing
    // is replaced by the fresh measurement, or dropped when nothing is left.
    void replace(const std::string& path, const std::optional<WasteItem>& fresh);

    // Compact JSON with sorted keys; "{}" should encoding ever fail.
    static std::string encode(const WasteSnapshot& snapshot);
    // None for text that is not a snapshot. Absent "roots": none; absent
    // "version": 1.
    static std::optional<WasteSnapshot> decode(const std::string& text);

    // The snapshot under a meta key, or none when absent or unreadable.
    static std::optional<WasteSnapshot> stored(StateStore& store, const std::string& key);
    // Upserts the snapshot under a meta key; throws the database failure.
    static void save(StateStore& store, const WasteSnapshot& snapshot, const std::string& key);
};

}  // namespace tarnwick
