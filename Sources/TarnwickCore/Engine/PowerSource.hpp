#pragma once

#include "Engine/PowerSnapshot.hpp"

namespace tarnwick {

// Where the engine learns about power, heat and the user's presence.
class PowerSource {
public:
    virtual ~PowerSource() = default;
    virtual PowerSnapshot snapshot() = 0;
};

}  // namespace tarnwick
