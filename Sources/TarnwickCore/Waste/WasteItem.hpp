#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace tarnwick {

class JsonDecoder;

// One measured cleanup suggestion. (dev, ino) identify it on disk.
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

    bool operator==(const WasteItem&) const = default;

    // "dev:ino", the key by which an item is counted once.
    std::string key() const;
    static std::string key(std::int32_t dev, std::uint64_t ino);
    // A device number as items carry it.
    static std::int32_t device(std::uint64_t dev) { return static_cast<std::int32_t>(dev); }

    // Every key required but "oldFilesOnly" (absent: false).
    static WasteItem decode(const JsonDecoder& decoder);
};

void to_json(nlohmann::json& out, const WasteItem& item);

}  // namespace tarnwick
