#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>

#include "Support/ServerProcess.hpp"

namespace tarnwick::test {

// A private D-Bus daemon with a service that tells an idle time the way a
// desktop session does: org.freedesktop.ScreenSaver (seconds) and/or GNOME's
// org.gnome.Mutter.IdleMonitor (milliseconds). address() is empty when the
// daemon could not be started or the names not taken.
class FakeIdleBus {
public:
    FakeIdleBus(std::optional<std::uint32_t> screenSaverSeconds, std::optional<std::uint64_t> mutterMilliseconds);
    ~FakeIdleBus();
    FakeIdleBus(const FakeIdleBus&) = delete;
    FakeIdleBus& operator=(const FakeIdleBus&) = delete;

    const std::string& address() const { return address_; }

private:
    void serve(std::atomic<int>& ready);

    ServerProcess daemon_{{"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=3",
                           "--address=unix:tmpdir=/tmp"}};
    std::string address_;
    std::optional<std::uint32_t> screenSaverSeconds_;
    std::optional<std::uint64_t> mutterMilliseconds_;
    std::atomic<bool> stop_{false};
    std::thread service_;
};

}  // namespace tarnwick::test
