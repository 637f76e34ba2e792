#pragma once

#include <optional>
#include <string>

#include "Platform/IdleSource.hpp"

namespace tarnwick::sys {

// The idle time from the X11 screen-saver extension. Its libraries are loaded
// at the first question, only when present (a machine without a display
// server must not need them), and stay loaded for the life of the process;
// Xlib is not made for several threads, so the questions take turns.
class XScreenSaverIdleSource final : public IdleSource {
public:
    // display: the X display to ask; nothing for DISPLAY at the time of asking.
    explicit XScreenSaverIdleSource(std::optional<std::string> display = std::nullopt);

    std::optional<double> idleSeconds(double now) const override;

private:
    std::optional<std::string> display_;
};

}  // namespace tarnwick::sys
