#include "AppFixture.hpp"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include <QGuiApplication>
#include <QPalette>
#include <QQuickItem>
#include <QQuickView>
#include <QTest>

#include <xcb/xcb.h>

#include "AppShell.hpp"
#include "DarkPalette.hpp"
#include "TrayLook.hpp"

namespace tarnwick::test {
namespace {

TEST(TrayLook, InkFollowsTheTrayThenTheDesktopScheme) {
    const QColor fallback(60, 60, 60);
    const QColor trayGrey(200, 200, 200);
    const QColor darkTray(32, 32, 32);
    const QColor lightTray(224, 224, 224);
    const std::optional<QColor> none;
    const struct {
        const char* name;
        std::optional<QColor> foreground;
        std::optional<QColor> background;
        std::optional<bool> prefersDark;
        TrayInk ink;
    } cases[] = {
        {"the tray names its colour", trayGrey, darkTray, true, {trayGrey, none}},
        {"a dark tray", none, darkTray, false, {Qt::white, none}},
        {"a light tray", none, lightTray, true, {Qt::black, none}},
        {"a saturated blue tray", none, QColor(0, 0, 255), false, {Qt::white, none}},
        {"a yellow tray", none, QColor(255, 255, 0), true, {Qt::black, none}},
        {"a dark desktop", none, none, true, {Qt::white, none}},
        {"a light desktop", none, none, false, {Qt::black, none}},
        {"nothing said: the fallback, outlined", none, none, std::nullopt, {fallback, Qt::white}},
        {"nothing said, light fallback", none, none, std::nullopt, {lightTray, Qt::black}},
        {"an invalid tray colour", QColor(), none, false, {Qt::black, none}},
        {"an invalid background", none, QColor(), true, {Qt::white, none}},
    };
    for (const auto& c : cases) {
        const QColor base = c.ink.outline == QColor(Qt::black) ? lightTray : fallback;
        const TrayInk ink = TrayLook::ink(c.foreground, c.background, c.prefersDark, base);
        EXPECT_EQ(ink.ink, c.ink.ink) << c.name << ": " << ink.ink.name().toStdString();
        EXPECT_EQ(ink.outline, c.ink.outline) << c.name;
    }
}

// An X server of the test's own, reached through its own connection.
class XServer {
public:
    XServer() {
        int fds[2];
        if (::pipe(fds) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(fds[0]);
            const std::string fd = std::to_string(fds[1]);
            ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0", "320x240x24",
                     static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[1]);
        char number[32] = {};
        std::size_t got = 0;
        while (got < sizeof number - 1) {
            const ssize_t n = ::read(fds[0], number + got, sizeof number - 1 - got);
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
            if (std::strchr(number, '\n')) break;
        }
        ::close(fds[0]);
        if (got == 0) return;
        const std::string display = ":" + std::string(number, std::strcspn(number, "\n"));
        connection_ = xcb_connect(display.c_str(), nullptr);
        if (xcb_connection_has_error(connection_)) {
            xcb_disconnect(connection_);
            connection_ = nullptr;
        }
    }
    ~XServer() {
        if (connection_) xcb_disconnect(connection_);
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    xcb_connection_t* connection() const { return connection_; }

    xcb_atom_t atom(const char* name) {
        auto* reply = xcb_intern_atom_reply(
            connection_, xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
        const xcb_atom_t out = reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
        std::free(reply);
        return out;
    }
    // A window of this client that owns the selection, as a tray or a
    // compositing manager does.
    xcb_window_t own(const char* selection) {
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
        const xcb_window_t window = xcb_generate_id(connection_);
        xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
        xcb_set_selection_owner(connection_, window, atom(selection), XCB_CURRENT_TIME);
        xcb_flush(connection_);
        return window;
    }

    // A window of one colour (0xRRGGBB on the server's 24-bit root visual),
    // shown unless `show` is false.
    xcb_window_t paint(xcb_window_t parent, std::int16_t x, std::int16_t y, std::uint16_t width, std::uint16_t height,
                       std::uint32_t pixel, bool show = true) {
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
        const xcb_window_t window = xcb_generate_id(connection_);
        xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window, parent ? parent : screen->root, x, y, width, height,
                          0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL, &pixel);
        if (show) xcb_map_window(connection_, window);
        xcb_flush(connection_);
        return window;
    }
    // A shown window with an alpha channel, as a tray with a 32-bit visual
    // makes its icons.
    xcb_window_t paintWithAlpha() {
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
        xcb_visualid_t visual = 0;
        for (auto depths = xcb_screen_allowed_depths_iterator(screen); depths.rem; xcb_depth_next(&depths))
            if (depths.data->depth == 32 && depths.data->visuals_len > 0) visual = xcb_depth_visuals(depths.data)->visual_id;
        if (visual == 0) return XCB_WINDOW_NONE;
        const xcb_colormap_t colormap = xcb_generate_id(connection_);
        xcb_create_colormap(connection_, XCB_COLORMAP_ALLOC_NONE, colormap, screen->root, visual);
        const xcb_window_t window = xcb_generate_id(connection_);
        const std::uint32_t values[] = {0xff202020, 0, colormap};
        xcb_create_window(connection_, 32, window, screen->root, 120, 0, 22, 22, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, visual,
                          XCB_CW_BACK_PIXEL | XCB_CW_BORDER_PIXEL | XCB_CW_COLORMAP, values);
        xcb_map_window(connection_, window);
        xcb_flush(connection_);
        return window;
    }
private:
    pid_t pid_ = -1;
    xcb_connection_t* connection_ = nullptr;
};

// On a bare X server neither a tray colour nor a compositor; a tray that
// names its colours and a compositing manager are then each found.
TEST(TrayLook, ReadsTheTrayColoursAndTheCompositorFromTheXServer) {
    XServer x;
    ASSERT_TRUE(x.connection()) << "Xvfb did not start (package xvfb)";
    EXPECT_FALSE(TrayLook::x11TrayForeground(x.connection(), 0));
    EXPECT_FALSE(TrayLook::x11Composited(x.connection(), 0));

    const xcb_window_t tray = x.own("_NET_SYSTEM_TRAY_S0");
    EXPECT_FALSE(TrayLook::x11TrayForeground(x.connection(), 0)) << "a tray that names no colours";
    // Foreground light grey, then error, warning and success.
    const std::uint32_t colours[12] = {0xe0e0, 0xe0e0, 0xe0e0, 0xffff, 0, 0, 0xffff, 0xffff, 0, 0, 0xffff, 0};
    xcb_change_property(x.connection(), XCB_PROP_MODE_REPLACE, tray, x.atom("_NET_SYSTEM_TRAY_COLORS"), XCB_ATOM_CARDINAL,
                        32, 12, colours);
    xcb_flush(x.connection());
    const auto foreground = TrayLook::x11TrayForeground(x.connection(), 0);
    ASSERT_TRUE(foreground);
    EXPECT_EQ(foreground->name(), QColor(0xe0, 0xe0, 0xe0).name());

    x.own("_NET_WM_CM_S0");
    EXPECT_TRUE(TrayLook::x11Composited(x.connection(), 0));
}

// The colour behind a tray icon is read from the corners of the icon's
// window, where the tray's background shows through around the symbol; a
// window not shown, one with a picture behind it or one with an alpha
// channel of its own tells nothing.
TEST(TrayLook, ReadsTheColourBehindTheIconFromItsWindow) {
    XServer x;
    ASSERT_TRUE(x.connection()) << "Xvfb did not start (package xvfb)";
    const xcb_window_t dark = x.paint(0, 0, 0, 22, 22, 0x202020);
    // The symbol in the middle does not count.
    x.paint(dark, 4, 4, 14, 14, 0x000000);
    const xcb_window_t light = x.paint(0, 30, 0, 24, 24, 0xe0e0e0);
    x.paint(light, 3, 3, 18, 18, 0x101010);
    const xcb_window_t hidden = x.paint(0, 60, 0, 22, 22, 0x202020, false);
    const xcb_window_t picture = x.paint(0, 90, 0, 22, 22, 0xe0e0e0);
    x.paint(picture, 11, 11, 11, 11, 0x202020);
    const xcb_window_t alpha = x.paintWithAlpha();
    ASSERT_NE(alpha, static_cast<xcb_window_t>(XCB_WINDOW_NONE)) << "the X server offers no 32-bit visual";

    const struct {
        const char* name;
        xcb_window_t window;
        std::optional<QColor> colour;
    } cases[] = {
        {"a dark tray", dark, QColor(0x20, 0x20, 0x20)},
        {"a light tray", light, QColor(0xe0, 0xe0, 0xe0)},
        {"a window not shown", hidden, std::nullopt},
        {"a picture behind the icon", picture, std::nullopt},
        {"an icon window with an alpha channel", alpha, std::nullopt},
        {"a window that does not exist", 0x3fffff, std::nullopt},
    };
    for (const auto& c : cases) {
        const std::optional<QColor> read = TrayLook::x11Background(x.connection(), c.window);
        EXPECT_EQ(read.has_value(), c.colour.has_value()) << c.name;
        if (read && c.colour) {
            EXPECT_EQ(read->name(), c.colour->name()) << c.name;
        }
    }
}

// The panel hangs below the tray icon, centred on it, or stands above it
// where the tray is at the bottom; it stays inside the screen's free area and
// never covers the icon: where it fits on neither side it takes the larger
// side's height, and scrolls.
TEST(PanelGeometry, BelowTheTrayIconOrAboveItInsideTheFreeArea) {
    const struct {
        const char* name;
        QRect icon;
        QRect area;
        int wanted;
        QRect at;
    } cases[] = {
        {"a tray at the top right", QRect(1343, 1, 22, 22), QRect(0, 24, 1366, 744), 607, QRect(1046, 24, 320, 607)},
        {"a tray at the top right, no strut", QRect(1343, 1, 22, 22), QRect(0, 0, 1366, 768), 607,
         QRect(1046, 23, 320, 607)},
        {"a tray at the top left", QRect(2, 1, 22, 22), QRect(0, 0, 1366, 768), 607, QRect(0, 23, 320, 607)},
        {"a tray at the top, mid-screen", QRect(600, 0, 24, 24), QRect(0, 0, 1366, 768), 607, QRect(452, 24, 320, 607)},
        {"a tray at the bottom", QRect(1343, 745, 22, 22), QRect(0, 0, 1366, 745), 607, QRect(1046, 138, 320, 607)},
        {"a tray at the bottom, Details open", QRect(1343, 740, 22, 22), QRect(0, 0, 1366, 738), 740,
         QRect(1046, 0, 320, 738)},
        {"a tray at the bottom, no strut, Details open", QRect(1343, 744, 22, 22), QRect(0, 0, 1366, 768), 760,
         QRect(1046, 0, 320, 744)},
        {"a screen lower than the panel", QRect(600, 0, 24, 24), QRect(0, 0, 1024, 600), 607, QRect(452, 24, 320, 576)},
        {"a small screen, tray at the top right", QRect(1001, 1, 22, 22), QRect(0, 24, 1024, 576), 740,
         QRect(704, 24, 320, 576)},
        {"twice the scale: a 960x540 screen", QRect(938, 515, 22, 22), QRect(0, 0, 960, 514), 607,
         QRect(640, 0, 320, 514)},
        {"the pointer, where the tray does not tell", QRect(500, 100, 1, 1), QRect(0, 0, 1366, 768), 607,
         QRect(340, 101, 320, 607)},
        {"the pointer mid-screen, a tall panel", QRect(500, 300, 1, 1), QRect(0, 0, 1366, 768), 740,
         QRect(340, 301, 320, 467)},
    };
    for (const auto& c : cases) {
        const QRect at = AppShell::panelGeometry(c.icon, QSize(320, c.wanted), c.area);
        EXPECT_EQ(at, c.at) << c.name << ": " << at.x() << "," << at.y() << " " << at.width() << "x" << at.height();
        EXPECT_TRUE(c.area.contains(at)) << c.name << " leaves the free area";
        EXPECT_FALSE(at.intersects(c.icon)) << c.name << " covers the icon";
        EXPECT_LE(at.height(), c.wanted) << c.name;
    }
}

using TrayPanel = AppTest;

// Without a compositor the shell leaves the panel opaque (translucent
// false): the card's corners are then square and of the card's colour, in
// light and in dark appearance; with one, clear outside the rounded card.
TEST_F(TrayPanel, OpaqueWindowHasSquareCornersOfTheCardsColour) {
    const QPalette dark = darkPalette();
    const QPalette light = QGuiApplication::palette();
    start();
    for (const QPalette& palette : {light, dark}) {
        SCOPED_TRACE(&palette == &light ? "light" : "dark");
        QGuiApplication::setPalette(palette);
        QQuickView panel;
        panel.setResizeMode(QQuickView::SizeViewToRootObject);
        panel.setInitialProperties({{"appModel", QVariant::fromValue(static_cast<QObject*>(model.get()))}});
        panel.setSource(QUrl(AppShell::panelUrl));
        ASSERT_EQ(panel.status(), QQuickView::Ready);
        EXPECT_FALSE(panel.rootObject()->property("translucent").toBool()) << "opaque unless the shell says";
        panel.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&panel));
        const QImage shot = panel.grabWindow();
        ASSERT_FALSE(shot.isNull());
        // Inside the hairline border: the corner and a point along the top edge.
        const QColor corner = shot.pixelColor(2, 2);
        const QColor edge = shot.pixelColor(shot.width() / 2, 2);
        EXPECT_LE(std::abs(corner.lightness() - edge.lightness()), 6)
            << corner.name().toStdString() << " against " << edge.name().toStdString();
    }
    QGuiApplication::setPalette(light);
}

}  // namespace
}  // namespace tarnwick::test
