/*
 * Keeps the measured items of each root in step with their counts and sums, and carries them to
 * and from the JSON text in the store. add, remove and replace change the data in memory; nothing
 * reaches the store until save is called. encode and save build the same tree, and decode reads it
 * back. A tree that cannot be built is written as an empty object, and a text that cannot be read
 * gives no snapshot.
 */
#include "Waste/WasteSnapshot.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "Foundation/PathText.hpp"
#include "Foundation/TarnwickLog.hpp"
#include "Settings/JsonDecoder.hpp"
#include "Settings/JsonText.hpp"
#include "Store/StateStore.hpp"

namespace tarnwick {

namespace {

// Root keys are paths, kept as bytes. A root that cannot be written as JSON
// text is written as measured with nothing found, and the log says why:
// the other roots must not go with it.
nlohmann::json snapshotTree(const WasteSnapshot& snapshot) {
    nlohmann::json roots = nlohmann::json::object();
    for (const auto& [key, root] : snapshot.roots) {
        nlohmann::json tree = root;
        // A trial whose text is dropped: dump() throws on a string that is not valid UTF-8. Trying
        // each root alone shows which one fails.
        try {
            (void)tree.dump();
        } catch (const std::exception& error) {
            TarnwickLog::shared().write("cleanup suggestions of " + PathText::printable(key) +
                                        " not stored: " + error.what());
            tree = WasteRootData{root.at, {}};
        }
        roots[PathText::encoded(key)] = std::move(tree);
    }
    return nlohmann::json{{"roots", std::move(roots)}, {"version", snapshot.version}};
}

}  // namespace

// Creates the root and the entry at their first item. The time is overwritten on each call, so the
// root ends with that of the last item added.
void WasteSnapshot::add(const WasteItem& item, const std::string& root, std::int64_t at) {
    WasteRootData& data = roots[root];
    data.entries[item.entry].add(item);
    data.at = at;
}

void WasteSnapshot::remove(const std::set<std::string>& paths) {
    for (auto& [_, root] : roots) {
        for (auto& [id, total] : root.entries) {
            // The sums are lowered by what goes, not added up again from the list: a count of 8
            // less 2 removed items gives 6, even if the list holds fewer. An entry left with
            // nothing stays in the map.
            std::int64_t count = 0;
            std::int64_t bytes = 0;
            std::erase_if(total.items, [&](const WasteItem& item) {
                if (!within(paths, item.path)) return false;
                ++count;
                bytes += item.bytes;
                return true;
            });
            total.count = std::max<std::int64_t>(total.count - count, 0);
            total.bytes = std::max<std::int64_t>(total.bytes - bytes, 0);
        }
    }
}

// For /a/b/c it looks up the path itself, then /a/b, then /a. Whole folder names are compared, so
// /a/bc is not within /a/b. The loop ends at the leading slash, which also keeps `slash - 1` from
// wrapping below zero.
bool WasteSnapshot::within(const std::set<std::string>& paths, const std::string& path) {
    if (paths.count(path)) return true;
    // Every folder above the path, from the nearest up.
    for (auto slash = path.rfind('/'); slash != std::string::npos && slash > 0; slash = path.rfind('/', slash - 1)) {
        if (paths.count(path.substr(0, slash))) return true;
    }
    return false;
}

void WasteSnapshot::replace(const std::string& path, const std::optional<WasteItem>& fresh) {
    for (auto& [_, root] : roots) {
        for (auto& [id, total] : root.entries) {
            const auto old = std::find_if(total.items.begin(), total.items.end(),
                                          [&](const WasteItem& item) { return item.path == path && item.oldFilesOnly; });
            if (old == total.items.end()) continue;
            // Read before the erase, which makes `old` invalid.
            total.bytes -= old->bytes;
            total.items.erase(old);
            if (fresh) {
                // The list must already run from largest to smallest by moved bytes: a fresh 500
                // in 900, 500, 200 goes in before the 200. The count stays, as one item replaces
                // another.
                const auto place = std::find_if(total.items.begin(), total.items.end(), [&](const WasteItem& item) {
                    return item.movedBytes() < fresh->movedBytes();
                });
                total.items.insert(place, *fresh);
                total.bytes += fresh->bytes;
            } else {
                total.count -= 1;
            }
            total.count = std::max<std::int64_t>(total.count, 0);
            total.bytes = std::max<std::int64_t>(total.bytes, 0);
        }
    }
}

std::string WasteSnapshot::encode(const WasteSnapshot& snapshot) {
    try {
        // nlohmann keeps object keys sorted; dump() adds no white space.
        return snapshotTree(snapshot).dump();
    } catch (const std::exception&) {
        // decode reads this as a snapshot of version 1 without roots.
        return "{}";
    }
}

std::optional<WasteSnapshot> WasteSnapshot::decode(const std::string& text) {
    try {
        const auto value = JsonText::parse(text);
        const JsonDecoder d(value);
        WasteSnapshot snapshot;
        snapshot.version = 1;
        if (auto version = d.optional("version")) snapshot.version = version->integer();
        if (auto roots = d.optional("roots")) {
            if (!roots->value().is_object()) return std::nullopt;
            for (const auto& [key, _] : roots->value().items()) {
                auto path = PathText::decoded(key);
                // One key that cannot be decoded rejects the whole text, while a missing `roots`
                // gives an empty snapshot.
                if (!path) return std::nullopt;
                snapshot.roots[std::move(*path)] = WasteRootData::decode(roots->required(key));
            }
        }
        return snapshot;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<WasteSnapshot> WasteSnapshot::stored(StateStore& store, const std::string& key) {
    const auto text = store.meta(key);
    // No text and unreadable text both give none, so a caller cannot tell them apart; measure
    // starts a new snapshot in either case.
    if (!text) return std::nullopt;
    return decode(*text);
}

void WasteSnapshot::save(StateStore& store, const WasteSnapshot& snapshot, const std::string& key) {
    nlohmann::json encoded;
    // Only building the tree is guarded. What saveWaste throws goes to the caller, who has to
    // handle it.
    try {
        encoded = snapshotTree(snapshot);
    } catch (const std::exception&) {
        encoded = nlohmann::json::object();
    }
    store.saveWaste(encoded, key);
}

}  // namespace tarnwick
