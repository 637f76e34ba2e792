#pragma once

#include <optional>
#include <string>

#include "Platform/IdleSource.hpp"

namespace tarnwick::sys {

// The idle time from the X11 screen-saver extension, asked through XCB on a
// connection of the question's own. Its library is loaded at the first
// question, only when present (a machine without a display server must not
// need it), and stays loaded for the life of the process. Not through Xlib:
// its extension helpers keep records shared by all the process's displays,
// and closing a display of its own on an engine thread freed them while the
// application's drawing used them.
class XScreenSaverIdleSource final : public IdleSource {
public:
    // display: the X display to ask; nothing for DISPLAY at the time of asking.
    explicit XScreenSaverIdleSource(std::optional<std::string> display = std::nullopt);

    std::optional<double> idleSeconds(double now) const override;

private:
    std::optional<std::string> display_;
};

}  // namespace tarnwick::sys
