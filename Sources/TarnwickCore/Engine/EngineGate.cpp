/*
 * Decides whether engine work may run, from the settings and a power snapshot. closedGate keeps
 * its answer in gateReason_ under stateLock_ and logs when the kind of answer changes. waitReason
 * works out a fresh answer without storing it, and gateReason returns the stored one.
 */
#include "Engine/Engine.hpp"
#include "Engine/WorkGate.hpp"

namespace tarnwick {

bool Engine::closedGate(bool estimate) {
    const Settings current = settings();
    // The snapshot reads the machine: outside the lock.
    const PowerSnapshot snapshot = power()->snapshot();
    const std::optional<std::string> reason = WorkGate::blockReason(current, snapshot, estimate);

    bool changed = false;
    {
        std::lock_guard hold(stateLock_);
        // Kinds are compared, not texts: a reason reworded within one kind is stored but not
        // logged again.
        changed = gateKind(reason) != gateKind(gateReason_);
        gateReason_ = reason;
    }
    if (changed) log(reason ? "work paused: " + *reason : std::string("work resumed"));
    return reason.has_value();
}

std::optional<std::string> Engine::waitReason(double now) const {
    const Settings current = settings();
    // A paused engine gives no reason, so nullopt does not by itself mean that work may run.
    if (current.paused) return std::nullopt;
    if (!inActiveHours(current.activeHours, now)) return "outside active hours (" + current.activeHours + ")";
    return WorkGate::blockReason(current, power()->snapshot(), current.dryRun);
}

std::optional<std::string> Engine::gateReason() const {
    std::lock_guard hold(stateLock_);
    return gateReason_;
}

std::optional<std::string> Engine::gateKind(const std::optional<std::string>& reason) {
    return WorkGate::gateKind(reason);
}

bool Engine::inActiveHours(const std::string& activeHours, double time) {
    return WorkGate::inActiveHours(activeHours, time);
}

}  // namespace tarnwick
