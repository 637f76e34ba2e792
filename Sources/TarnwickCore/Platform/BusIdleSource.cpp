/*
 * Asks one D-Bus service how long the user has been idle and answers in seconds, whatever unit the
 * service uses. A question opens a connection, makes its calls on it and closes it when
 * idleSeconds returns. The screen saver and Mutter report a length of time, read by callForNumber;
 * the login session reports a moment, which loginSessionIdle subtracts from the caller's clock. A
 * failed connection, call or read becomes nullopt, so a missing answer is not mistaken for zero
 * idle seconds.
 */
#include "Platform/BusIdleSource.hpp"

#include <systemd/sd-bus.h>

#include <algorithm>
#include <cstdint>
#include <memory>

namespace tarnwick::sys {

namespace {

// A session that does not answer within this time counts as no answer: the
// engine's queues must not wait on it.
constexpr std::uint64_t callTimeoutMicroseconds = 500'000;

struct BusCloser {
    void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
using Bus = std::unique_ptr<sd_bus, BusCloser>;

// The returned pointer owns the connection; null means that a step failed. With an explicit
// address, systemBus plays no part.
Bus connect(const std::string& address, bool systemBus) {
    sd_bus* bus = nullptr;
    if (address.empty()) {
        if ((systemBus ? sd_bus_open_system(&bus) : sd_bus_open_user(&bus)) < 0) return nullptr;
    } else {
        if (sd_bus_new(&bus) < 0) return nullptr;
        // Closes the half-made connection on the early return below. release() then leaves the
        // pointer to the outer owner, since two owners would close it twice.
        Bus owned(bus);
        if (sd_bus_set_address(bus, address.c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 ||
            sd_bus_start(bus) < 0) {
            return nullptr;
        }
        owned.release();
    }
    Bus owned(bus);
    if (sd_bus_set_method_call_timeout(bus, callTimeoutMicroseconds) < 0) return nullptr;
    return owned;
}

// Calls a method without arguments that answers one number of type `type`.
std::optional<std::uint64_t> callForNumber(sd_bus* bus, const char* destination, const char* path,
                                           const char* interface, const char* method, char type) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    std::optional<std::uint64_t> result;
    // A failed call leaves reply null, which sd_bus_message_unref accepts, so both outcomes share
    // the cleanup below.
    if (sd_bus_call_method(bus, destination, path, interface, method, &error, &reply, "") >= 0) {
        // sd-bus writes as many bytes as the D-Bus type has, so the variable must match: 32 bits
        // for 'u', 64 for 't'.
        if (type == 'u') {
            std::uint32_t value = 0;
            if (sd_bus_message_read_basic(reply, 'u', &value) > 0) result = value;
        } else {
            std::uint64_t value = 0;
            if (sd_bus_message_read_basic(reply, 't', &value) > 0) result = value;
        }
    }
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    return result;
}

// `now` must count seconds since the Unix epoch, because logind gives IdleSinceHint in
// microseconds of the realtime clock.
std::optional<double> loginSessionIdle(sd_bus* bus, double now) {
    constexpr const char* destination = "org.freedesktop.login1";
    constexpr const char* path = "/org/freedesktop/login1/session/auto";
    constexpr const char* interface = "org.freedesktop.login1.Session";
    sd_bus_error error = SD_BUS_ERROR_NULL;
    // sd-bus stores a D-Bus boolean in an int; a C++ bool would be too small for it.
    int hint = 0;
    std::uint64_t sinceMicroseconds = 0;
    const bool read =
        sd_bus_get_property_trivial(bus, destination, path, interface, "IdleHint", &error, 'b', &hint) >= 0 &&
        sd_bus_get_property_trivial(bus, destination, path, interface, "IdleSinceHint", &error, 't',
                                    &sinceMicroseconds) >= 0;
    sd_bus_error_free(&error);
    if (!read) return std::nullopt;
    // A session that never set its hint says "not idle" since 0: it does not know.
    if (sinceMicroseconds == 0) return std::nullopt;
    // Not idle: the session says the user is here.
    if (!hint) return 0.0;
    // A hint of 1'000'000'000 microseconds and a `now` of 1090.5 give 90.5 seconds. A clock set
    // back behind the hint gives 0, not a negative time.
    return std::max(0.0, now - static_cast<double>(sinceMicroseconds) / 1e6);
}

}  // namespace

BusIdleSource::BusIdleSource(Service service, std::string address)
    : service_(service), address_(std::move(address)) {}

std::optional<double> BusIdleSource::idleSeconds(double now) const {
    const Bus bus = connect(address_, service_ == Service::loginSession);
    if (!bus) return std::nullopt;
    switch (service_) {
        case Service::screenSaver:
            // Seconds, as the freedesktop interface defines them.
            if (auto seconds = callForNumber(bus.get(), "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
                                             "org.freedesktop.ScreenSaver", "GetSessionIdleTime", 'u')) {
                return static_cast<double>(*seconds);
            }
            return std::nullopt;
        case Service::mutterIdleMonitor:
            if (auto milliseconds =
                    callForNumber(bus.get(), "org.gnome.Mutter.IdleMonitor", "/org/gnome/Mutter/IdleMonitor/Core",
                                  "org.gnome.Mutter.IdleMonitor", "GetIdletime", 't')) {
                return static_cast<double>(*milliseconds) / 1000.0;
            }
            return std::nullopt;
        case Service::loginSession:
            return loginSessionIdle(bus.get(), now);
    }
    return std::nullopt;
}

}  // namespace tarnwick::sys
