#include "TrayLook.hpp"

#include <cstdlib>
#include <memory>
#include <string>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QGuiApplication>

#include <xcb/xcb.h>

namespace tarnwick {

namespace {

template <typename Reply>
using Owned = std::unique_ptr<Reply, decltype(&std::free)>;

xcb_atom_t atom(xcb_connection_t* connection, const std::string& name) {
    Owned<xcb_intern_atom_reply_t> reply(
        xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(name.size()), name.c_str()),
                              nullptr),
        &std::free);
    return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

xcb_window_t selectionOwner(xcb_connection_t* connection, const std::string& selection) {
    const xcb_atom_t name = atom(connection, selection);
    if (name == XCB_ATOM_NONE) return XCB_WINDOW_NONE;
    Owned<xcb_get_selection_owner_reply_t> reply(
        xcb_get_selection_owner_reply(connection, xcb_get_selection_owner(connection, name), nullptr), &std::free);
    return reply ? reply->owner : static_cast<xcb_window_t>(XCB_WINDOW_NONE);
}

// The connection and screen number of the application's X display.
xcb_connection_t* applicationDisplay(int& screen) {
    if (QGuiApplication::platformName() != "xcb") return nullptr;
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (!x11 || !x11->connection()) return nullptr;
    // libxcb writes the host and display number through their pointers
    // whenever it parses the name, so both must be there.
    char* host = nullptr;
    int display = 0;
    screen = 0;
    if (xcb_parse_display(nullptr, &host, &display, &screen)) std::free(host);
    else screen = 0;
    return x11->connection();
}

}  // namespace

QColor TrayLook::ink(std::optional<QColor> trayForeground, std::optional<bool> prefersDark, QColor fallback) {
    if (trayForeground && trayForeground->isValid()) return *trayForeground;
    if (prefersDark) return *prefersDark ? QColor(Qt::white) : QColor(Qt::black);
    return fallback;
}

QColor TrayLook::ink(QColor fallback) {
    int screen = 0;
    std::optional<QColor> foreground;
    if (xcb_connection_t* connection = applicationDisplay(screen)) foreground = x11TrayForeground(connection, screen);
    // Asked only when the tray does not say.
    return foreground ? ink(foreground, std::nullopt, fallback) : ink(std::nullopt, portalPrefersDark(), fallback);
}

bool TrayLook::composited() {
    if (QGuiApplication::platformName().startsWith("wayland")) return true;
    int screen = 0;
    xcb_connection_t* connection = applicationDisplay(screen);
    return connection && x11Composited(connection, screen);
}

std::optional<QColor> TrayLook::x11TrayForeground(xcb_connection_t* connection, int screen) {
    const xcb_window_t tray = selectionOwner(connection, "_NET_SYSTEM_TRAY_S" + std::to_string(screen));
    if (tray == XCB_WINDOW_NONE) return std::nullopt;
    const xcb_atom_t colours = atom(connection, "_NET_SYSTEM_TRAY_COLORS");
    if (colours == XCB_ATOM_NONE) return std::nullopt;
    Owned<xcb_get_property_reply_t> reply(
        xcb_get_property_reply(connection, xcb_get_property(connection, 0, tray, colours, XCB_ATOM_CARDINAL, 0, 12), nullptr),
        &std::free);
    // Foreground, error, warning and success, each red, green and blue from 0 to 0xffff.
    if (!reply || reply->format != 32 || xcb_get_property_value_length(reply.get()) < 3 * 4) return std::nullopt;
    const auto* values = static_cast<const std::uint32_t*>(xcb_get_property_value(reply.get()));
    return QColor::fromRgba64(static_cast<quint16>(values[0]), static_cast<quint16>(values[1]),
                              static_cast<quint16>(values[2]));
}

bool TrayLook::x11Composited(xcb_connection_t* connection, int screen) {
    return selectionOwner(connection, "_NET_WM_CM_S" + std::to_string(screen)) != XCB_WINDOW_NONE;
}

std::optional<bool> TrayLook::portalPrefersDark() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return std::nullopt;
    QDBusMessage read = QDBusMessage::createMethodCall("org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                                                       "org.freedesktop.portal.Settings", "Read");
    read << QString("org.freedesktop.appearance") << QString("color-scheme");
    const QDBusMessage reply = bus.call(read, QDBus::Block, 500);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return std::nullopt;
    // A variant holding a variant holding 0 (no preference), 1 (dark) or 2 (light).
    QVariant value = reply.arguments().front();
    while (value.canConvert<QDBusVariant>() && value.userType() == qMetaTypeId<QDBusVariant>())
        value = value.value<QDBusVariant>().variant();
    bool ok = false;
    const uint scheme = value.toUInt(&ok);
    if (!ok || scheme == 0 || scheme > 2) return std::nullopt;
    return scheme == 1;
}

}  // namespace tarnwick
