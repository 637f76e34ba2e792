#pragma once

#include <optional>

#include <QColor>

struct xcb_connection_t;

namespace tarnwick {

// What the desktop says about the place of the tray icon and the panel: the
// colour the tray draws its own symbols in, and whether windows may be
// translucent. Main thread only.
class TrayLook {
public:
    TrayLook() = delete;

    // The colour for the icon's still symbol: the tray's own foreground
    // where the tray names one, else light on a desktop that prefers dark
    // and dark on one that prefers light, else `fallback`.
    static QColor ink(std::optional<QColor> trayForeground, std::optional<bool> prefersDark, QColor fallback);
    // The same for the running application.
    static QColor ink(QColor fallback);

    // True where the panel may be clear outside its rounded card: a Wayland
    // session, or an X screen with a compositing manager.
    static bool composited();

    // An XEmbed tray's foreground colour (its _NET_SYSTEM_TRAY_COLORS), when
    // a tray on that X screen names one.
    static std::optional<QColor> x11TrayForeground(xcb_connection_t* connection, int screen);
    // Whether a compositing manager owns the X screen.
    static bool x11Composited(xcb_connection_t* connection, int screen);
    // The desktop's colour scheme from the settings portal: true for dark,
    // false for light, none without a preference or a portal.
    static std::optional<bool> portalPrefersDark();
};

}  // namespace tarnwick
