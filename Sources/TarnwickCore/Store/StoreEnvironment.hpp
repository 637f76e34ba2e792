#pragma once

#include <functional>
#include <memory>
#include <string>

#include "Foundation/Clock.hpp"

namespace tarnwick {

class TarnwickLog;

// What a state store uses of its surroundings; tests put in their own.
struct StoreEnvironment {
    std::shared_ptr<Clock> clock;   // absent: the system clock
    TarnwickLog* log = nullptr;     // absent: the shared log
    // Whether the volume has room for a full compaction; absent:
    // StateStore::hasRoomToVacuum.
    std::function<bool(const std::string& databasePath)> hasRoomToVacuum;
};

}  // namespace tarnwick
