/*
 * Answers questions about power and heat by reading small text files under the sysfs root afresh
 * on each call, and about idle time by asking a list of sources in order. The file readers turn a
 * missing or malformed file into nothing, which the callers skip or replace with a harmless
 * default. No result is kept here between calls.
 */
#include "Platform/PowerFacts.hpp"

#include "Platform/BusIdleSource.hpp"
#include "Platform/TerminalIdleSource.hpp"
#include "Platform/XScreenSaverIdleSource.hpp"

#include <dirent.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <vector>

namespace tarnwick::sys {

namespace {

// Stops at the first whitespace, so a battery status of "Not charging" reads as "Not"; an empty
// file gives nothing, like a missing one.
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
    // The whole word must be a number: "42x" gives nothing rather than 42.
    if (end == word->c_str() || *end != '\0') return std::nullopt;
    return value;
}

std::vector<std::string> entries(const std::string& dir, const std::string& prefix) {
    std::vector<std::string> names;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return names;
    while (dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        // An empty prefix matches every name, so the dot entries are excluded by name.
        if (name.rfind(prefix, 0) == 0 && name != "." && name != "..") names.push_back(name);
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

PowerFacts::PowerFacts(std::string sysRoot, const std::string& devRoot)
    : PowerFacts(std::move(sysRoot), sessionIdleSources(devRoot)) {}

PowerFacts::PowerFacts(std::string sysRoot, std::vector<std::shared_ptr<const IdleSource>> idleSources)
    : sysRoot_(std::move(sysRoot)), idleSources_(std::move(idleSources)) {}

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
    // One online supply outweighs a discharging battery, so a laptop that draws more than its
    // charger delivers does not count as on battery.
    return discharging && !externalOnline;
}

bool PowerFacts::thermalSerious() const {
    const std::string base = sysRoot_ + "/class/thermal";
    for (const auto& zone : entries(base, "thermal_zone")) {
        const std::string dir = base + "/" + zone;
        auto temp = readNumber(dir + "/temp");
        if (!temp) continue;
        // Without a usable trip point the limit stays at the maximum, which no real temperature
        // reaches. Trips of 105000 (critical) and 95000 (hot) bring it down to 95000, so a reading
        // of 96000 is serious.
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
    // The order of the list is the order of preference: an answer of 0 seconds still counts and
    // ends the search, and only nothing passes the question on.
    for (const auto& source : idleSources_) {
        if (auto seconds = source->idleSeconds(now)) return seconds;
    }
    return std::nullopt;
}

std::vector<std::shared_ptr<const IdleSource>> PowerFacts::sessionIdleSources(const std::string& devRoot) {
    using Service = BusIdleSource::Service;
    return {
        std::make_shared<BusIdleSource>(Service::screenSaver),
        std::make_shared<BusIdleSource>(Service::mutterIdleMonitor),
        std::make_shared<XScreenSaverIdleSource>(),
        std::make_shared<BusIdleSource>(Service::loginSession),
        std::make_shared<TerminalIdleSource>(devRoot),
    };
}

}  // namespace tarnwick::sys
