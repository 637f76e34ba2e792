#pragma once

#include <cstdint>
#include <optional>

#include <QColor>

#include "TrayInk.hpp"

struct xcb_connection_t;
class QWindow;

namespace tarnwick {

// What the desktop says about the place of the tray icon and the panel: the
// colour the tray draws its own symbols in, the colour behind the icon, and
// whether windows may be translucent. Main thread only.
class TrayLook {
public:
    TrayLook() = delete;

    // The ink for the icon's still symbol: the tray's own foreground where
    // the tray names one; else light on a dark tray and dark on a light one;
    // else light on a desktop that prefers dark and dark on one that prefers
    // light; else `fallback`, outlined in its contrast.
    static TrayInk ink(std::optional<QColor> trayForeground, std::optional<QColor> trayBackground,
                       std::optional<bool> prefersDark, QColor fallback);
    // The same for the running application; `iconWindow` is the tray icon's
    // X window once the tray shows it.
    static TrayInk ink(QColor fallback, std::optional<std::uint32_t> iconWindow);

    // White behind a dark colour, black behind a light one.
    static QColor contrasting(QColor colour);

    // True where the panel may be clear outside its rounded card: a Wayland
    // session, or an X screen with a compositing manager.
    static bool composited();

    // An XEmbed tray's foreground colour (its _NET_SYSTEM_TRAY_COLORS), when
    // a tray on that X screen names one.
    static std::optional<QColor> x11TrayForeground(xcb_connection_t* connection, int screen);
    // The colour behind a tray icon: the corners of its X window, where the
    // tray's background shows through, when they agree. None for a window
    // that is not shown or keeps an alpha channel of its own.
    static std::optional<QColor> x11Background(xcb_connection_t* connection, std::uint32_t window);
    // Whether a compositing manager owns the X screen.
    static bool x11Composited(xcb_connection_t* connection, int screen);
    // Marks a window not shown yet as one that taskbars and pagers leave out.
    static void keepOffTaskbar(QWindow& window);
    // The desktop's colour scheme from the settings portal: true for dark,
    // false for light, none without a preference or a portal.
    static std::optional<bool> portalPrefersDark();
};

}  // namespace tarnwick
