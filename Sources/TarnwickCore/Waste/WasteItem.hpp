#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "Waste/WasteEntry.hpp"

namespace tarnwick {

class JsonDecoder;

// One measured cleanup suggestion. (dev, ino) identify it on disk. `bytes`
// and `files` are its own; moving it takes the places of other entries
// inside it too, which the inner fields describe (their bytes and files,
// and the entry of the riskiest of them with its risk).
struct WasteItem {
    std::string entry;
    std::string path;
    std::int64_t bytes = 0;
    std::int64_t files = 0;
    std::int64_t newest = 0;
    bool isDirectory = false;
    std::int32_t dev = 0;
    std::uint64_t ino = 0;
    bool oldFilesOnly = false;
    std::int64_t innerBytes = 0;
    std::int64_t innerFiles = 0;
    std::string innerEntry{};
    std::optional<WasteEntry::Risk> innerRisk{};

    bool operator==(const WasteItem&) const = default;

    // What moving it takes: its own bytes and those of the places inside it.
    std::int64_t movedBytes() const { return bytes + innerBytes; }

    // "dev:ino", the key by which an item is counted once.
    std::string key() const;
    static std::string key(std::int32_t dev, std::uint64_t ino);
    // A device number as items carry it.
    static std::int32_t device(std::uint64_t dev) { return static_cast<std::int32_t>(dev); }

    // Every key required but "oldFilesOnly" (absent: false) and the inner
    // ones (absent: nothing inside). The path may be in the marked form of
    // a name that is not UTF-8.
    static WasteItem decode(const JsonDecoder& decoder);
};

void to_json(nlohmann::json& out, const WasteItem& item);

}  // namespace tarnwick
