#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "Engine/PowerSnapshot.hpp"
#include "Settings/Settings.hpp"

namespace tarnwick {

// The decisions of the work gate that need no engine state: why work must
// wait for a given machine state, the active-hours window, and the texts.
class WorkGate {
public:
    WorkGate() = delete;

    // The reason work must not run now, or nothing when the gate is open.
    // Estimates only read files, so they ignore the idle rule.
    static std::optional<std::string> blockReason(const Settings& settings, const PowerSnapshot& snapshot,
                                                  bool estimate);

    static bool waitsForIdle(const Settings& settings);
    static void setWaitsForIdle(Settings& settings, bool waits);

    // The kind of a reason: its text before the first "(", trimmed.
    static std::optional<std::string> gateKind(const std::optional<std::string>& reason);

    // Whether `time` (seconds since 1970) lies in the "HH:MM-HH:MM" window,
    // in the local time zone. An empty or unparsable window is always active.
    static bool inActiveHours(const std::string& activeHours, double time);

    // The popover's waiting text.
    static std::optional<std::string> waitStatus(const std::optional<std::string>& reason, std::int64_t queued,
                                                 std::int64_t hot);
};

}  // namespace tarnwick
