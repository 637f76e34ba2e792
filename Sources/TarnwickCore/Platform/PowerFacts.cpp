#include "Platform/PowerFacts.hpp"

#include <dirent.h>
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <vector>

namespace tarnwick::sys {

namespace {

std::optional<std::string> readWord(const std::string& path) {
    std::ifstream in(path);
    std::string word;
    if (!(in >> word)) return std::nullopt;
    return word;
}

std::optional<long long> readNumber(const std::string& path) {
    auto word = readWord(path);
    if (!word) return std::nullopt;
    char* end = nullptr;
    long long value = std::strtoll(word->c_str(), &end, 10);
    if (end == word->c_str() || *end != '\0') return std::nullopt;
    return value;
}

std::vector<std::string> entries(const std::string& dir, const std::string& prefix) {
    std::vector<std::string> names;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return names;
    while (dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name.rfind(prefix, 0) == 0 && name != "." && name != "..") names.push_back(name);
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

// The X11 screen-saver extension, loaded only when present: a machine
// without a display server must not need the libraries.
std::optional<double> x11IdleSeconds() {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) return std::nullopt;
    void* x11 = ::dlopen("libX11.so.6", RTLD_LAZY | RTLD_LOCAL);
    void* xss = x11 ? ::dlopen("libXss.so.1", RTLD_LAZY | RTLD_LOCAL) : nullptr;
    std::optional<double> result;
    if (x11 && xss) {
        struct Info {
            unsigned long window;
            int state;
            int kind;
            unsigned long tilOrSince;
            unsigned long idle;
            unsigned long eventMask;
        };
        using OpenDisplay = void* (*)(const char*);
        using CloseDisplay = int (*)(void*);
        using DefaultRoot = unsigned long (*)(void*);
        using AllocInfo = Info* (*)();
        using QueryInfo = int (*)(void*, unsigned long, Info*);
        using Free = int (*)(void*);
        auto openDisplay = reinterpret_cast<OpenDisplay>(::dlsym(x11, "XOpenDisplay"));
        auto closeDisplay = reinterpret_cast<CloseDisplay>(::dlsym(x11, "XCloseDisplay"));
        auto defaultRoot = reinterpret_cast<DefaultRoot>(::dlsym(x11, "XDefaultRootWindow"));
        auto xfree = reinterpret_cast<Free>(::dlsym(x11, "XFree"));
        auto allocInfo = reinterpret_cast<AllocInfo>(::dlsym(xss, "XScreenSaverAllocInfo"));
        auto queryInfo = reinterpret_cast<QueryInfo>(::dlsym(xss, "XScreenSaverQueryInfo"));
        if (openDisplay && closeDisplay && defaultRoot && xfree && allocInfo && queryInfo) {
            if (void* dpy = openDisplay(nullptr)) {
                if (Info* info = allocInfo()) {
                    if (queryInfo(dpy, defaultRoot(dpy), info)) result = static_cast<double>(info->idle) / 1000.0;
                    xfree(info);
                }
                closeDisplay(dpy);
            }
        }
    }
    if (xss) ::dlclose(xss);
    if (x11) ::dlclose(x11);
    return result;
}

}  // namespace

PowerFacts::PowerFacts(std::string sysRoot, std::string devRoot)
    : sysRoot_(std::move(sysRoot)), devRoot_(std::move(devRoot)) {}

bool PowerFacts::onBattery() const {
    const std::string base = sysRoot_ + "/class/power_supply";
    bool discharging = false;
    bool externalOnline = false;
    for (const auto& name : entries(base, "")) {
        const std::string dir = base + "/" + name;
        auto type = readWord(dir + "/type");
        if (!type) continue;
        if (*type == "Battery") {
            // Batteries of mice and keyboards report the scope "Device".
            if (readWord(dir + "/scope").value_or("") == "Device") continue;
            if (readWord(dir + "/status").value_or("") == "Discharging") discharging = true;
        } else if (*type == "Mains" || type->rfind("USB", 0) == 0) {
            if (readNumber(dir + "/online").value_or(0) == 1) externalOnline = true;
        }
    }
    return discharging && !externalOnline;
}

bool PowerFacts::thermalSerious() const {
    const std::string base = sysRoot_ + "/class/thermal";
    for (const auto& zone : entries(base, "thermal_zone")) {
        const std::string dir = base + "/" + zone;
        auto temp = readNumber(dir + "/temp");
        if (!temp) continue;
        long long limit = std::numeric_limits<long long>::max();
        for (int i = 0; i < 32; ++i) {
            const std::string trip = dir + "/trip_point_" + std::to_string(i);
            auto type = readWord(trip + "_type");
            if (!type) break;
            if (*type != "hot" && *type != "critical") continue;
            if (auto at = readNumber(trip + "_temp"); at && *at > 0) limit = std::min(limit, *at);
        }
        if (*temp >= limit) return true;
    }
    return false;
}

bool PowerFacts::lowPowerMode() const {
    return readWord(sysRoot_ + "/firmware/acpi/platform_profile").value_or("") == "low-power";
}

std::optional<double> PowerFacts::idleSeconds(double now) const {
    if (auto x11 = x11IdleSeconds()) return x11;
    // As who(1) does: a terminal's access time moves with every key typed in it.
    std::optional<double> newest;
    const uid_t uid = ::getuid();
    auto consider = [&](const std::string& path) {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode) || st.st_uid != uid) return;
        const double atime = static_cast<double>(st.st_atim.tv_sec) + st.st_atim.tv_nsec / 1e9;
        newest = newest ? std::max(*newest, atime) : atime;
    };
    for (const auto& name : entries(devRoot_ + "/pts", "")) consider(devRoot_ + "/pts/" + name);
    for (const auto& name : entries(devRoot_, "tty")) {
        if (name.size() > 3 && std::isdigit(static_cast<unsigned char>(name[3]))) consider(devRoot_ + "/" + name);
    }
    if (!newest) return std::nullopt;
    return std::max(0.0, now - *newest);
}

}  // namespace tarnwick::sys
