/*
 * Decides whether work may run, from settings and a machine snapshot passed in, and words the
 * result. The functions keep no state. A reason is plain text whose variable details stand in
 * parentheses, which lets gateKind() reduce it to a stable kind while waitStatus() shows it whole.
 */
#include "Engine/WorkGate.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <ctime>

#include "Foundation/CountFormatter.hpp"
#include "Settings/SettingsFile.hpp"

namespace tarnwick {

namespace {

// Shortest text that reads back as the same number: 5 for 5.0, 2.5 for 2.5.
std::string plainNumber(double value) {
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    if (ec != std::errc()) return "0";
    return std::string(buf, end);
}

}  // namespace

// The first rule that matches wins, so a hot machine on battery reports the battery if both pauses
// are on.
std::optional<std::string> WorkGate::blockReason(const Settings& settings, const PowerSnapshot& snapshot,
                                                 bool estimate) {
    if (settings.pauseOnBattery && snapshot.onBattery) return "on battery";
    if (settings.pauseWhenHot) {
        if (snapshot.thermalSerious) return "too hot";
        if (snapshot.lowPowerMode) return "power saver";
    }
    if (estimate) return std::nullopt;
    // With 5 minutes set and 150 seconds idle, 150 < 300 holds and the text says "idle 2 of 5";
    // minutes are cut, not rounded. An infinite idle time passes the gate.
    if (settings.idleMinutes > 0 && snapshot.idleSeconds < settings.idleMinutes * 60) {
        const double minutes = std::trunc(snapshot.idleSeconds / 60);
        return "user active (idle " + plainNumber(minutes) + " of " + plainNumber(settings.idleMinutes) + " min)";
    }
    return std::nullopt;
}

bool WorkGate::waitsForIdle(const Settings& settings) { return settings.idleMinutes > 0; }

void WorkGate::setWaitsForIdle(Settings& settings, bool waits) {
    // Turning the wait on restores the default minutes, not an earlier choice of the user.
    settings.idleMinutes = waits ? Settings().idleMinutes : 0;
}

std::optional<std::string> WorkGate::gateKind(const std::optional<std::string>& reason) {
    if (!reason) return std::nullopt;
    std::string first;
    std::size_t start = 0;
    // Empty pieces are skipped, so a leading "(" does not end the search. "user active (idle 2 of
    // 5 min)" gives "user active".
    while (start <= reason->size()) {
        std::size_t cut = reason->find('(', start);
        if (cut == std::string::npos) cut = reason->size();
        if (cut > start) {
            first = reason->substr(start, cut - start);
            break;
        }
        start = cut + 1;
    }
    const auto notSpace = [](char c) { return c != ' ' && c != '\t' && c != '\n' && c != '\r'; };
    auto b = std::find_if(first.begin(), first.end(), notSpace);
    auto e = std::find_if(first.rbegin(), first.rend(), notSpace).base();
    return b < e ? std::string(b, e) : std::string();
}

bool WorkGate::inActiveHours(const std::string& activeHours, double time) {
    if (activeHours.empty()) return true;
    auto window = SettingsFile::activeWindow(activeHours);
    if (!window) return true;
    std::time_t t = static_cast<std::time_t>(std::floor(time));
    std::tm local {};
    if (!::localtime_r(&t, &local)) return true;
    const std::int64_t minute = local.tm_hour * 60 + local.tm_min;
    const auto [start, end] = *window;
    // The start minute is inside the window, the end minute outside.
    if (start < end) return start <= minute && minute < end;
    // The window crosses midnight: for 22:00-06:00 (1320 to 360), 23:30 is minute 1410 and active,
    // 06:00 is not. Equal start and end mean the whole day.
    return minute >= start || minute < end;
}

std::optional<std::string> WorkGate::waitStatus(const std::optional<std::string>& reason, std::int64_t queued,
                                                std::int64_t hot) {
    if (reason) return "Waiting: " + *reason;
    // Cooldown is named just when nothing is queued and at least one file is hot.
    if (queued != 0 || hot < 1) return std::nullopt;
    return "Waiting: cooldown (" + CountFormatter::grouped(hot) + " " + (hot == 1 ? "file" : "files") + " recently changed)";
}

}  // namespace tarnwick
