/*
 * Finds colours for a tray symbol that stay visible on the tray, and handles two related window
 * matters: keeping a window off the taskbar and telling whether the screen is composited. The
 * colour comes from the first source that answers: the tray's published foreground, the pixels of
 * the icon's window, the desktop's dark or light preference, then the caller's fallback with an
 * outline. X11 questions go over the application's own connection and wait for each reply. A
 * source that fails yields an empty value, which passes control to the next one.
 */
#include "TrayLook.hpp"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <memory>
#include <string>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QGuiApplication>
#include <QWindow>

#include <xcb/xcb.h>

namespace tarnwick {

namespace {

// libxcb allocates replies with malloc and leaves them to the caller, so they are released with
// free, not delete.
template <typename Reply>
using Owned = std::unique_ptr<Reply, decltype(&std::free)>;

// Waits for a reply; a request that failed has none (libxcb drops its error).
template <typename Reply, typename Cookie>
Owned<Reply> answer(xcb_connection_t* connection, Reply* (*wait)(xcb_connection_t*, Cookie, xcb_generic_error_t**),
                    Cookie cookie) {
    return Owned<Reply>(wait(connection, cookie, nullptr), &std::free);
}

// The 0 asks the server to create a missing atom, so XCB_ATOM_NONE comes back only when the
// request itself failed.
xcb_atom_t atom(xcb_connection_t* connection, const std::string& name) {
    const auto reply = answer(connection, xcb_intern_atom_reply,
                              xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(name.size()), name.c_str()));
    return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

xcb_window_t selectionOwner(xcb_connection_t* connection, const std::string& selection) {
    const xcb_atom_t name = atom(connection, selection);
    if (name == XCB_ATOM_NONE) return XCB_WINDOW_NONE;
    const auto reply = answer(connection, xcb_get_selection_owner_reply, xcb_get_selection_owner(connection, name));
    return reply ? reply->owner : static_cast<xcb_window_t>(XCB_WINDOW_NONE);
}

// The result points into the connection's setup data: it must not be freed and is valid only as
// long as the connection.
const xcb_visualtype_t* visualType(const xcb_setup_t* setup, xcb_visualid_t id) {
    for (auto screens = xcb_setup_roots_iterator(setup); screens.rem; xcb_screen_next(&screens)) {
        for (auto depths = xcb_screen_allowed_depths_iterator(screens.data); depths.rem; xcb_depth_next(&depths)) {
            for (auto visuals = xcb_depth_visuals_iterator(depths.data); visuals.rem; xcb_visualtype_next(&visuals)) {
                if (visuals.data->visual_id == id) return visuals.data;
            }
        }
    }
    return nullptr;
}

// Depth counts the bits that carry colour, while the format tells how many bits a pixel takes in
// an image; depth 24 is often stored in 32.
const xcb_format_t* pixmapFormat(const xcb_setup_t* setup, std::uint8_t depth) {
    for (auto formats = xcb_setup_pixmap_formats_iterator(setup); formats.rem; xcb_format_next(&formats)) {
        if (formats.data->depth == depth) return formats.data;
    }
    return nullptr;
}

// One colour channel of a pixel, scaled to 0..255.
int channel(std::uint32_t pixel, std::uint32_t mask) {
    // Without this, the shift below would be 32, which is undefined for a 32-bit value.
    if (mask == 0) return 0;
    // For a mask of 0xF800 the shift is 11 and the largest value 31, so a stored 16 becomes 16 *
    // 255 / 31 = 131 and 31 becomes 255.
    const int shift = std::countr_zero(mask);
    return static_cast<int>(((pixel & mask) >> shift) * 255 / (mask >> shift));
}

double luminance(const QColor& colour) {
    return 0.2126 * colour.redF() + 0.7152 * colour.greenF() + 0.0722 * colour.blueF();
}

// The connection and screen number of the application's X display.
xcb_connection_t* applicationDisplay(int& screen) {
    // On other platforms the null result makes the callers skip their X11 work. The connection
    // belongs to Qt, so callers must not close it.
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

TrayInk TrayLook::ink(std::optional<QColor> trayForeground, std::optional<QColor> trayBackground,
                      std::optional<bool> prefersDark, QColor fallback) {
    // An invalid colour counts as no answer and falls through to the next source. Only the last
    // case, where nothing is known of the tray, adds an outline.
    if (trayForeground && trayForeground->isValid()) return {*trayForeground, std::nullopt};
    if (trayBackground && trayBackground->isValid()) return {contrasting(*trayBackground), std::nullopt};
    if (prefersDark) return {*prefersDark ? QColor(Qt::white) : QColor(Qt::black), std::nullopt};
    return {fallback, contrasting(fallback)};
}

TrayInk TrayLook::ink(QColor fallback, std::optional<std::uint32_t> iconWindow) {
    int screen = 0;
    std::optional<QColor> foreground;
    std::optional<QColor> background;
    if (xcb_connection_t* connection = applicationDisplay(screen)) {
        foreground = x11TrayForeground(connection, screen);
        // The window's pixels are fetched only when the tray names no foreground, since that
        // colour would win anyway.
        if (!foreground && iconWindow) background = x11Background(connection, *iconWindow);
    }
    // Asked only when the tray says nothing.
    const std::optional<bool> prefersDark = foreground || background ? std::nullopt : portalPrefersDark();
    return ink(foreground, background, prefersDark, fallback);
}

QColor TrayLook::contrasting(QColor colour) {
    // Grey 127 has a luminance of about 0.498 and gets white; grey 128, at about 0.502, gets
    // black.
    return luminance(colour) < 0.5 ? QColor(Qt::white) : QColor(Qt::black);
}

void TrayLook::keepOffTaskbar(QWindow& window) {
    int screen = 0;
    xcb_connection_t* connection = applicationDisplay(screen);
    if (!connection) return;
    // Qt keeps the states it finds on a window it maps and adds its own.
    const auto id = static_cast<xcb_window_t>(window.winId());
    const xcb_atom_t states[] = {atom(connection, "_NET_WM_STATE_SKIP_TASKBAR"), atom(connection, "_NET_WM_STATE_SKIP_PAGER")};
    // Replacing drops any states already set on the window. The 2 is the number of atoms in the
    // array.
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, id, atom(connection, "_NET_WM_STATE"), XCB_ATOM_ATOM, 32, 2,
                        states);
    // No reply is awaited for the change, so without the flush it could stay in the output buffer.
    xcb_flush(connection);
}

bool TrayLook::composited() {
    // A Wayland compositor always composes the windows itself, so there is nothing to ask.
    // Platforms other than Wayland and X11 end up as false.
    if (QGuiApplication::platformName().startsWith("wayland")) return true;
    int screen = 0;
    xcb_connection_t* connection = applicationDisplay(screen);
    return connection && x11Composited(connection, screen);
}

std::optional<QColor> TrayLook::x11TrayForeground(xcb_connection_t* connection, int screen) {
    // The tray of a screen is whoever owns that screen's selection, "_NET_SYSTEM_TRAY_S0" for
    // screen 0.
    const xcb_window_t tray = selectionOwner(connection, "_NET_SYSTEM_TRAY_S" + std::to_string(screen));
    if (tray == XCB_WINDOW_NONE) return std::nullopt;
    const xcb_atom_t colours = atom(connection, "_NET_SYSTEM_TRAY_COLORS");
    if (colours == XCB_ATOM_NONE) return std::nullopt;
    // The length of 12 is in 32-bit units: four colours of three channels. The check below counts
    // bytes and is content with the first colour, 12 bytes.
    const auto reply = answer(connection, xcb_get_property_reply,
                              xcb_get_property(connection, 0, tray, colours, XCB_ATOM_CARDINAL, 0, 12));
    // Foreground, error, warning and success, each red, green and blue from 0 to 0xffff.
    if (!reply || reply->format != 32 || xcb_get_property_value_length(reply.get()) < 3 * 4) return std::nullopt;
    const auto* values = static_cast<const std::uint32_t*>(xcb_get_property_value(reply.get()));
    return QColor::fromRgba64(static_cast<quint16>(values[0]), static_cast<quint16>(values[1]),
                              static_cast<quint16>(values[2]));
}

// Estimates the tray's colour from the four corners of the window, where a symbol is least likely
// to reach. Any doubt about the pixel layout or the colour gives no answer.
std::optional<QColor> TrayLook::x11Background(xcb_connection_t* connection, std::uint32_t window) {
    const auto geometry = answer(connection, xcb_get_geometry_reply, xcb_get_geometry(connection, window));
    // Clear pixels of a window with an alpha channel hold nothing of the tray.
    if (!geometry || geometry->depth == 32 || geometry->width == 0 || geometry->height == 0) return std::nullopt;
    const auto attributes =
        answer(connection, xcb_get_window_attributes_reply, xcb_get_window_attributes(connection, window));
    const xcb_setup_t* setup = xcb_get_setup(connection);
    // The visual holds the channel masks. In classes other than the two accepted here a pixel is
    // an index into a colour map, which the masks cannot split.
    const xcb_visualtype_t* visual = attributes ? visualType(setup, attributes->visual) : nullptr;
    if (!visual || (visual->_class != XCB_VISUAL_CLASS_TRUE_COLOR && visual->_class != XCB_VISUAL_CLASS_DIRECT_COLOR))
        return std::nullopt;
    const std::uint16_t width = geometry->width;
    const std::uint16_t height = geometry->height;
    // Fails for a window that is not shown.
    const auto image = answer(connection, xcb_get_image_reply,
                              xcb_get_image(connection, XCB_IMAGE_FORMAT_Z_PIXMAP, window, 0, 0, width, height, ~0u));
    const xcb_format_t* format = image ? pixmapFormat(setup, image->depth) : nullptr;
    if (!format || format->scanline_pad == 0 ||
        (format->bits_per_pixel != 16 && format->bits_per_pixel != 24 && format->bits_per_pixel != 32))
        return std::nullopt;
    const std::size_t bytes = format->bits_per_pixel / 8;
    const std::size_t lineBits = std::size_t{width} * format->bits_per_pixel;
    // Lines are padded to a multiple of scanline_pad bits. A width of 22 at 24 bits is 528 bits;
    // with a pad of 32 it rounds up to 544, so the stride is 68 bytes, not 66.
    const std::size_t stride = (lineBits + format->scanline_pad - 1) / format->scanline_pad * format->scanline_pad / 8;
    const std::size_t length = static_cast<std::size_t>(xcb_get_image_data_length(image.get()));
    // The corner reads below rely on this check to stay inside the image data.
    if (length < stride * height) return std::nullopt;
    const std::uint8_t* data = xcb_get_image_data(image.get());
    const bool leastFirst = setup->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST;
    auto pixel = [&](std::size_t x, std::size_t y) {
        const std::uint8_t* at = data + y * stride + x * bytes;
        std::uint32_t value = 0;
        for (std::size_t i = 0; i < bytes; ++i) {
            // Takes the most significant byte first in either order: the bytes 34 12 in
            // least-first order give 0x1234.
            const std::uint32_t byte = at[leastFirst ? bytes - 1 - i : i];
            value = value << 8 | byte;
        }
        return QColor(channel(value, visual->red_mask), channel(value, visual->green_mask),
                      channel(value, visual->blue_mask));
    };
    // Width and height are known to be at least 1 here, so the subtractions cannot wrap; in a
    // window one pixel wide the left and right corners coincide.
    const QColor corners[] = {pixel(0, 0), pixel(width - 1u, 0), pixel(0, height - 1u),
                              pixel(width - 1u, height - 1u)};
    // Corners that disagree show a picture or a gradient, not one colour.
    int red = 0, green = 0, blue = 0;
    // Compares every pair, as neighbours could each be close while the extremes differ widely. A
    // channel difference of 32 still passes, 33 does not.
    for (const QColor& corner : corners) {
        for (const QColor& other : corners) {
            if (std::max({std::abs(corner.red() - other.red()), std::abs(corner.green() - other.green()),
                          std::abs(corner.blue() - other.blue())}) > 32)
                return std::nullopt;
        }
        red += corner.red();
        green += corner.green();
        blue += corner.blue();
    }
    return QColor(red / 4, green / 4, blue / 4);
}

bool TrayLook::x11Composited(xcb_connection_t* connection, int screen) {
    // A compositing manager announces itself by owning this per-screen selection, so an owner is
    // proof enough.
    return selectionOwner(connection, "_NET_WM_CM_S" + std::to_string(screen)) != XCB_WINDOW_NONE;
}

std::optional<bool> TrayLook::portalPrefersDark() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return std::nullopt;
    QDBusMessage read = QDBusMessage::createMethodCall("org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                                                       "org.freedesktop.portal.Settings", "Read");
    read << QString("org.freedesktop.appearance") << QString("color-scheme");
    // Blocks the calling thread for at most 500 ms; a timeout comes back as an error message and
    // counts as no answer.
    const QDBusMessage reply = bus.call(read, QDBus::Block, 500);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return std::nullopt;
    // A variant holding a variant holding 0 (no preference), 1 (dark) or 2 (light).
    QVariant value = reply.arguments().front();
    // Unwraps however many layers there are, so a singly wrapped value is read as well.
    while (value.canConvert<QDBusVariant>() && value.userType() == qMetaTypeId<QDBusVariant>())
        value = value.value<QDBusVariant>().variant();
    bool ok = false;
    const uint scheme = value.toUInt(&ok);
    // No preference must stay distinct from light: an empty result leads ink() to the outlined
    // fallback, while false would give plain black.
    if (!ok || scheme == 0 || scheme > 2) return std::nullopt;
    return scheme == 1;
}

}  // namespace tarnwick
