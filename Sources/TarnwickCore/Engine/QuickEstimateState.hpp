#pragma once

#include <memory>
#include <mutex>

#include "Engine/QuickEstimate.hpp"

namespace tarnwick {

// The engine's running quick estimate. The lock comes before the engine's
// state lock and the store's lock, never after them.
struct QuickEstimateState {
    std::mutex lock;
    std::shared_ptr<QuickEstimate> run;  // lock
    bool busy = false;                   // lock: steps are queued or running
};

}  // namespace tarnwick
