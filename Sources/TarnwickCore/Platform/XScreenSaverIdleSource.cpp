#include "Platform/XScreenSaverIdleSource.hpp"

#include <dlfcn.h>

#include <cstdlib>
#include <mutex>

namespace tarnwick::sys {

namespace {

struct Info {
    unsigned long window;
    int state;
    int kind;
    unsigned long tilOrSince;
    unsigned long idle;
    unsigned long eventMask;
};

// The functions used, looked up once. Unloading is never safe while another
// thread may still be inside one of them, so the libraries stay.
struct XLibraries {
    void* (*openDisplay)(const char*) = nullptr;
    int (*closeDisplay)(void*) = nullptr;
    unsigned long (*defaultRoot)(void*) = nullptr;
    int (*xfree)(void*) = nullptr;
    int (*queryExtension)(void*, int*, int*) = nullptr;
    Info* (*allocInfo)() = nullptr;
    int (*queryInfo)(void*, unsigned long, Info*) = nullptr;

    bool usable() const {
        return openDisplay && closeDisplay && defaultRoot && xfree && queryExtension && allocInfo && queryInfo;
    }
};

template <typename F>
void lookUp(void* library, const char* name, F& function) {
    function = library ? reinterpret_cast<F>(::dlsym(library, name)) : nullptr;
}

XLibraries load() {
    XLibraries x;
    void* x11 = ::dlopen("libX11.so.6", RTLD_LAZY | RTLD_LOCAL);
    void* xss = x11 ? ::dlopen("libXss.so.1", RTLD_LAZY | RTLD_LOCAL) : nullptr;
    lookUp(x11, "XOpenDisplay", x.openDisplay);
    lookUp(x11, "XCloseDisplay", x.closeDisplay);
    lookUp(x11, "XDefaultRootWindow", x.defaultRoot);
    lookUp(x11, "XFree", x.xfree);
    lookUp(xss, "XScreenSaverQueryExtension", x.queryExtension);
    lookUp(xss, "XScreenSaverAllocInfo", x.allocInfo);
    lookUp(xss, "XScreenSaverQueryInfo", x.queryInfo);
    return x;
}

const XLibraries& libraries() {
    static const XLibraries loaded = load();
    return loaded;
}

std::mutex turns;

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
    const XLibraries& x = libraries();
    if (!x.usable()) return std::nullopt;
    std::lock_guard lock(turns);
    void* dpy = x.openDisplay(name.c_str());
    if (!dpy) return std::nullopt;
    std::optional<double> result;
    int eventBase = 0;
    int errorBase = 0;
    if (x.queryExtension(dpy, &eventBase, &errorBase)) {
        if (Info* info = x.allocInfo()) {
            if (x.queryInfo(dpy, x.defaultRoot(dpy), info)) result = static_cast<double>(info->idle) / 1000.0;
            x.xfree(info);
        }
    }
    x.closeDisplay(dpy);
    return result;
}

}  // namespace tarnwick::sys
