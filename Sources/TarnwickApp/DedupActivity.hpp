#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tarnwick {

// What the duplicate worker is doing: mapping the folders, comparing
// candidates, or waiting for a reason.
struct DedupActivity {
    enum class Kind { walking, checking, waiting };
    Kind kind = Kind::walking;
    std::int64_t visited = 0;               // walking: entries looked at
    std::optional<std::int64_t> minutesLeft; // checking
    std::string reason;                      // waiting

    static DedupActivity walking(std::int64_t visited) { return {Kind::walking, visited, std::nullopt, {}}; }
    static DedupActivity checking(std::optional<std::int64_t> minutes) { return {Kind::checking, 0, minutes, {}}; }
    static DedupActivity waiting(std::string reason) { return {Kind::waiting, 0, std::nullopt, std::move(reason)}; }

    // The one-line text the duplicates row and window show.
    std::string displayText() const;
    static std::string kindName(Kind kind);

    bool operator==(const DedupActivity&) const = default;
};

}  // namespace tarnwick
