#include "Engine/SystemPowerSource.hpp"

#include <limits>

#include "Foundation/TarnwickLog.hpp"

namespace tarnwick {

SystemPowerSource::SystemPowerSource(sys::PowerFacts facts, std::shared_ptr<Clock> clock)
    : facts_(std::move(facts)), clock_(std::move(clock)) {}

PowerSnapshot SystemPowerSource::snapshot() {
    const double now = clock_->now();
    std::lock_guard hold(lock_);
    // A clock set back reads again.
    if (last_ && now >= last_->first && now - last_->first < freshSeconds) return last_->second;
    last_ = std::pair(now, read());
    return last_->second;
}

PowerSnapshot SystemPowerSource::read() {
    PowerSnapshot s;
    s.thermalSerious = facts_.thermalSerious();
    s.lowPowerMode = facts_.lowPowerMode();
    s.onBattery = facts_.onBattery();
    if (auto idle = facts_.idleSeconds(clock_->now())) {
        s.idleSeconds = *idle;
    } else {
        // Waiting for an idle time nobody can tell would hold the work back
        // for ever: the user counts as away.
        s.idleSeconds = std::numeric_limits<double>::infinity();
        if (!reportedNoIdleTime_.exchange(true)) {
            TarnwickLog::shared().write(
                "idle time: no source answers (session bus, X screen saver, login session, terminals); "
                "work does not wait for the user to be idle");
        }
    }
    return s;
}

}  // namespace tarnwick
