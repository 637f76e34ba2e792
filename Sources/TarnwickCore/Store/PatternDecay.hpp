#pragma once

namespace tarnwick {

// Folder patterns whose strikes were lowered, and those removed at 0 strikes.
struct PatternDecay {
    int decayed = 0;
    int removed = 0;

    bool operator==(const PatternDecay&) const = default;
};

}  // namespace tarnwick
