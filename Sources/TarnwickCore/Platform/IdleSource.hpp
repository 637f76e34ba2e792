#pragma once

#include <optional>

namespace tarnwick::sys {

// One place that can tell how long the user has left the keyboard and mouse
// alone. Asked from several of the engine's queues at once.
class IdleSource {
public:
    virtual ~IdleSource() = default;
    // Seconds since the user's last input at `now` (seconds since 1970), or
    // nothing when this source cannot tell.
    virtual std::optional<double> idleSeconds(double now) const = 0;
};

}  // namespace tarnwick::sys
