#pragma once

#include <cstdint>
#include <mutex>
#include <optional>

#include "Engine/EngineSummary.hpp"
#include "Settings/Settings.hpp"

namespace tarnwick {

// The last engine summary with what it was computed from: the store's count
// of meta writes and the settings.
class SummaryCache {
public:
    // The cached summary when it was made for this generation and settings.
    std::optional<EngineSummary> lookup(std::uint64_t generation, const Settings& settings) const;
    void store(std::uint64_t generation, Settings settings, EngineSummary value);

private:
    struct Key {
        std::uint64_t generation = 0;
        Settings settings;
    };

    mutable std::mutex lock_;
    std::optional<Key> key_;
    std::optional<EngineSummary> value_;
};

}  // namespace tarnwick
