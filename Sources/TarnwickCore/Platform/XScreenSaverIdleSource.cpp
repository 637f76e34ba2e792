#include "Platform/XScreenSaverIdleSource.hpp"

#include <dlfcn.h>
#include <sys/uio.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace tarnwick::sys {

namespace {

// The screen-saver extension's QueryInfo request and its reply, as the X
// protocol lays them out.
constexpr std::uint8_t queryInfo = 1;

struct QueryInfoRequest {
    std::uint8_t majorOpcode;
    std::uint8_t minorOpcode;
    std::uint16_t length;
    std::uint32_t drawable;
};

struct QueryInfoReply {
    std::uint8_t responseType;
    std::uint8_t state;
    std::uint16_t sequence;
    std::uint32_t length;
    std::uint32_t saverWindow;
    std::uint32_t msUntilServer;
    std::uint32_t msSinceUserInput;
    std::uint32_t eventMask;
    std::uint8_t kind;
    std::uint8_t pad[7];
};

// XCB's record of the extension: XCB fills in its number once, under its own
// lock, and keeps what the server said per connection.
xcb_extension_t screenSaver{"MIT-SCREEN-SAVER", 0};

// The functions used, looked up once. Unloading is never safe while another
// thread may still be inside one of them, so the library stays.
struct XcbLibrary {
    decltype(&::xcb_connect) connect = nullptr;
    decltype(&::xcb_connection_has_error) hasError = nullptr;
    decltype(&::xcb_disconnect) disconnect = nullptr;
    decltype(&::xcb_get_setup) setup = nullptr;
    decltype(&::xcb_setup_roots_iterator) roots = nullptr;
    decltype(&::xcb_screen_next) nextScreen = nullptr;
    decltype(&::xcb_get_extension_data) extension = nullptr;
    decltype(&::xcb_send_request) send = nullptr;
    decltype(&::xcb_wait_for_reply) waitForReply = nullptr;

    bool usable() const {
        return connect && hasError && disconnect && setup && roots && nextScreen && extension && send && waitForReply;
    }
};

template <typename F>
void lookUp(void* library, const char* name, F& function) {
    function = library ? reinterpret_cast<F>(::dlsym(library, name)) : nullptr;
}

XcbLibrary load() {
    XcbLibrary x;
    void* xcb = ::dlopen("libxcb.so.1", RTLD_LAZY | RTLD_LOCAL);
    lookUp(xcb, "xcb_connect", x.connect);
    lookUp(xcb, "xcb_connection_has_error", x.hasError);
    lookUp(xcb, "xcb_disconnect", x.disconnect);
    lookUp(xcb, "xcb_get_setup", x.setup);
    lookUp(xcb, "xcb_setup_roots_iterator", x.roots);
    lookUp(xcb, "xcb_screen_next", x.nextScreen);
    lookUp(xcb, "xcb_get_extension_data", x.extension);
    lookUp(xcb, "xcb_send_request", x.send);
    lookUp(xcb, "xcb_wait_for_reply", x.waitForReply);
    return x;
}

const XcbLibrary& library() {
    static const XcbLibrary loaded = load();
    return loaded;
}

// Connecting finds the authority file through libXau, which keeps its name in
// one buffer without a lock: the engine's queues connect in turns.
std::mutex turns;

struct Freed {
    void operator()(void* p) const { std::free(p); }
};

}  // namespace

XScreenSaverIdleSource::XScreenSaverIdleSource(std::optional<std::string> display) : display_(std::move(display)) {}

std::optional<double> XScreenSaverIdleSource::idleSeconds(double) const {
    std::string name;
    if (display_) {
        name = *display_;
    } else if (const char* fromEnvironment = std::getenv("DISPLAY")) {
        name = fromEnvironment;
    }
    if (name.empty()) return std::nullopt;
    const XcbLibrary& x = library();
    if (!x.usable()) return std::nullopt;
    std::lock_guard lock(turns);
    int screenNumber = 0;
    xcb_connection_t* connection = x.connect(name.c_str(), &screenNumber);
    const std::unique_ptr<xcb_connection_t, decltype(x.disconnect)> closing(connection, x.disconnect);
    if (!connection || x.hasError(connection)) return std::nullopt;
    auto screens = x.roots(x.setup(connection));
    for (int n = 0; n < screenNumber && screens.rem; ++n) x.nextScreen(&screens);
    if (!screens.rem) return std::nullopt;
    // Asked without the extension, XCB would shut the connection down.
    const xcb_query_extension_reply_t* present = x.extension(connection, &screenSaver);
    if (!present || !present->present) return std::nullopt;

    QueryInfoRequest request{};
    request.drawable = screens.data->root;
    iovec parts[4]{};
    parts[2].iov_base = &request;
    parts[2].iov_len = sizeof request;
    xcb_protocol_request_t protocol{2, &screenSaver, queryInfo, 0};
    const unsigned int sequence = x.send(connection, XCB_REQUEST_CHECKED, parts + 2, &protocol);
    if (sequence == 0) return std::nullopt;
    xcb_generic_error_t* error = nullptr;
    const std::unique_ptr<QueryInfoReply, Freed> reply(
        static_cast<QueryInfoReply*>(x.waitForReply(connection, sequence, &error)));
    std::free(error);
    if (!reply) return std::nullopt;
    return static_cast<double>(reply->msSinceUserInput) / 1000.0;
}

}  // namespace tarnwick::sys
