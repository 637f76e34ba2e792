#pragma once

#include <optional>
#include <string>

namespace tarnwick::sys {

// What Linux tells about power, heat and the user's presence. Each reading
// gives the harmless answer when its source cannot be read: not on battery,
// not hot, no low-power profile, idle time unknown.
class PowerFacts {
public:
    // sysRoot stands for "/sys" (tests point it at a fake tree); devRoot for "/dev".
    explicit PowerFacts(std::string sysRoot = "/sys", std::string devRoot = "/dev");

    // A battery is discharging and no mains or USB supply is online.
    bool onBattery() const;
    // Some thermal zone has reached its lowest "hot" or "critical" trip point.
    bool thermalSerious() const;
    // The platform profile asks for low power.
    bool lowPowerMode() const;
    // Seconds since the user's last input: from the X11 screen saver when a
    // display is reachable, else from the newest access of the user's own
    // terminals. Nothing when neither can be read.
    std::optional<double> idleSeconds(double now) const;

private:
    std::string sysRoot_;
    std::string devRoot_;
};

}  // namespace tarnwick::sys
