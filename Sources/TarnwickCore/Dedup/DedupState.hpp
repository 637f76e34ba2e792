#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "Dedup/DedupActivity.hpp"
#include "Dedup/DedupFinder.hpp"
#include "Dedup/DedupWalk.hpp"

namespace tarnwick {

// The engine's duplicate work: the installed walk or check, whether a slice
// or a requested pass runs, and the last activity. Every field under `lock`,
// which comes before the engine's state lock and the store's lock.
struct DedupState {
    std::mutex lock;
    std::shared_ptr<DedupWalk> walk;
    std::shared_ptr<DedupFinder> check;
    bool busy = false;
    std::optional<DedupActivity> activity;
    // The installed or last walk was asked for by a check that could not
    // place mapped files: the check after it asks for no other.
    bool walkAsked = false;
};

}  // namespace tarnwick
