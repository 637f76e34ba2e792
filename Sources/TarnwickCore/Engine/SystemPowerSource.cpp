#include "Engine/SystemPowerSource.hpp"

namespace tarnwick {

SystemPowerSource::SystemPowerSource(sys::PowerFacts facts, std::shared_ptr<Clock> clock)
    : facts_(std::move(facts)), clock_(std::move(clock)) {}

PowerSnapshot SystemPowerSource::snapshot() {
    PowerSnapshot s;
    s.thermalSerious = facts_.thermalSerious();
    s.lowPowerMode = facts_.lowPowerMode();
    s.onBattery = facts_.onBattery();
    s.idleSeconds = facts_.idleSeconds(clock_->now()).value_or(0);
    return s;
}

}  // namespace tarnwick
