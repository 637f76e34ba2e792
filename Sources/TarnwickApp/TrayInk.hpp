#pragma once

#include <optional>

#include <QColor>

namespace tarnwick {

// How the tray icon's still symbol is drawn: in `ink`, and, where nothing
// tells what lies behind the icon, ringed by `outline` so that it shows on
// a dark and on a light tray alike.
struct TrayInk {
    QColor ink;
    std::optional<QColor> outline;

    bool operator==(const TrayInk&) const = default;
};

}  // namespace tarnwick
