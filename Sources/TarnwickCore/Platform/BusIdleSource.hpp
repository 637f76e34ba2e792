#pragma once

#include <string>

#include "Platform/IdleSource.hpp"

namespace tarnwick::sys {

// The idle time as a D-Bus service of the session knows it; the only kind
// that also works under Wayland. Each question opens its own connection, so
// any thread may ask.
class BusIdleSource final : public IdleSource {
public:
    enum class Service {
        screenSaver,        // org.freedesktop.ScreenSaver on the session bus
        mutterIdleMonitor,  // GNOME's org.gnome.Mutter.IdleMonitor on the session bus
        loginSession,       // the caller's logind session's idle hint on the system bus
    };

    // address: the bus to ask, as a D-Bus address; empty for the usual one
    // (the session bus, or the system bus for the login session).
    explicit BusIdleSource(Service service, std::string address = {});

    std::optional<double> idleSeconds(double now) const override;

private:
    Service service_;
    std::string address_;
};

}  // namespace tarnwick::sys
