#pragma once

namespace tarnwick {

// The machine facts the work gate decides from, read at one moment.
struct PowerSnapshot {
    bool onBattery = false;
    bool thermalSerious = false;
    bool lowPowerMode = false;
    double idleSeconds = 0;

    bool operator==(const PowerSnapshot&) const = default;
};

}  // namespace tarnwick
