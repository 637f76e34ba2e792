/*
 * Serves fixed idle times on a private bus from a background thread. The constructor waits until
 * that thread has claimed its names or failed, so address() is settled before a test reads it. The
 * bus object is created, polled and closed on that one thread; the destructor raises a flag and
 * joins.
 */
#include "Support/FakeIdleBus.hpp"

#include <systemd/sd-bus.h>

namespace tarnwick::test {

namespace {

// The data pointer leads into the FakeIdleBus object's own optional; it stays valid because the
// destructor joins the thread before the members are destroyed.
int answerSeconds(sd_bus_message* call, void* data, sd_bus_error*) {
    return sd_bus_reply_method_return(call, "u", *static_cast<std::uint32_t*>(data));
}

int answerMilliseconds(sd_bus_message* call, void* data, sd_bus_error*) {
    return sd_bus_reply_method_return(call, "t", *static_cast<std::uint64_t*>(data));
}

const sd_bus_vtable screenSaverTable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("GetSessionIdleTime", "", "u", answerSeconds, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

const sd_bus_vtable mutterTable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("GetIdletime", "", "t", answerMilliseconds, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

}  // namespace

FakeIdleBus::FakeIdleBus(std::optional<std::uint32_t> screenSaverSeconds,
                         std::optional<std::uint64_t> mutterMilliseconds)
    : screenSaverSeconds_(screenSaverSeconds), mutterMilliseconds_(mutterMilliseconds) {
    if (daemon_.firstLine().empty()) return;
    address_ = daemon_.firstLine();
    std::atomic<int> ready{0};
    // ready lives on this stack, so the constructor must not return before serve has stored its
    // answer, and serve must not touch it afterwards.
    service_ = std::thread([this, &ready] { serve(ready); });
    while (ready.load() == 0) std::this_thread::yield();
    if (ready.load() < 0) address_.clear();
}

void FakeIdleBus::serve(std::atomic<int>& ready) {
    sd_bus* bus = nullptr;
    bool ok = sd_bus_new(&bus) >= 0 && sd_bus_set_address(bus, address_.c_str()) >= 0 &&
              sd_bus_set_bus_client(bus, 1) >= 0 && sd_bus_start(bus) >= 0;
    if (ok && screenSaverSeconds_) {
        // The object is added before the name is requested, so a caller that sees the name also
        // finds the method.
        ok = sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver",
                                      screenSaverTable, &*screenSaverSeconds_) >= 0 &&
             sd_bus_request_name(bus, "org.freedesktop.ScreenSaver", 0) >= 0;
    }
    if (ok && mutterMilliseconds_) {
        ok = sd_bus_add_object_vtable(bus, nullptr, "/org/gnome/Mutter/IdleMonitor/Core",
                                      "org.gnome.Mutter.IdleMonitor", mutterTable, &*mutterMilliseconds_) >= 0 &&
             sd_bus_request_name(bus, "org.gnome.Mutter.IdleMonitor", 0) >= 0;
    }
    ready = ok ? 1 : -1;
    while (ok && !stop_.load()) {
        const int processed = sd_bus_process(bus, nullptr);
        if (processed < 0) break;
        // Waits at most 50 ms, given in microseconds, so that a raised stop_ is noticed soon even
        // on a quiet bus.
        if (processed == 0) sd_bus_wait(bus, 50'000);
    }
    sd_bus_flush_close_unref(bus);
}

FakeIdleBus::~FakeIdleBus() {
    stop_ = true;
    if (service_.joinable()) service_.join();
}

}  // namespace tarnwick::test
