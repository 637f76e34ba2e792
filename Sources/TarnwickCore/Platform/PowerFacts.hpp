#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/IdleSource.hpp"

namespace tarnwick::sys {

// What Linux tells about power, heat and the user's presence. Each reading
// gives the harmless answer when its source cannot be read: not on battery,
// not hot, no low-power profile, idle time unknown. Any thread may ask.
class PowerFacts {
public:
    // sysRoot stands for "/sys" (tests point it at a fake tree); devRoot for
    // "/dev". The idle time comes from the session's sources.
    explicit PowerFacts(std::string sysRoot = "/sys", const std::string& devRoot = "/dev");
    // The idle time from the first of these sources that answers.
    PowerFacts(std::string sysRoot, std::vector<std::shared_ptr<const IdleSource>> idleSources);

    // In this order: the session bus's screen saver, GNOME's idle monitor,
    // the X11 screen-saver extension, the login session's idle hint, the
    // user's terminals under devRoot.
    static std::vector<std::shared_ptr<const IdleSource>> sessionIdleSources(const std::string& devRoot = "/dev");

    // A battery is discharging and no mains or USB supply is online.
    bool onBattery() const;
    // Some thermal zone has reached its lowest "hot" or "critical" trip point.
    bool thermalSerious() const;
    // The platform profile asks for low power.
    bool lowPowerMode() const;
    // Seconds since the user's last input, from the first idle source that
    // answers. Nothing when none does.
    std::optional<double> idleSeconds(double now) const;

private:
    std::string sysRoot_;
    std::vector<std::shared_ptr<const IdleSource>> idleSources_;
};

}  // namespace tarnwick::sys
