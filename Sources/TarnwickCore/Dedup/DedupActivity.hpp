#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tarnwick {

// What duplicate work is doing, for display.
struct DedupActivity {
    enum class Kind { walking, checking, waiting };
    Kind kind = Kind::waiting;
    std::int64_t visited = 0;              // walking: entries looked at so far
    std::optional<int> minutesLeft;        // checking: the estimate, when known
    std::string reason;                    // waiting: shown as it stands

    bool operator==(const DedupActivity&) const = default;

    static DedupActivity walking(std::int64_t visited) { return {Kind::walking, visited, std::nullopt, {}}; }
    static DedupActivity checking(std::optional<int> minutes) { return {Kind::checking, 0, minutes, {}}; }
    static DedupActivity waiting(std::string reason) { return {Kind::waiting, 0, std::nullopt, std::move(reason)}; }

    // The one-line text the duplicates row and window show.
    std::string displayText() const;
    static std::string kindName(Kind kind);
};

}  // namespace tarnwick
