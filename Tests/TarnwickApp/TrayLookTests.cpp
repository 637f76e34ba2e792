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
    const struct {
        const char* name;
        std::optional<QColor> tray;
        std::optional<bool> prefersDark;
        QColor ink;
    } cases[] = {
        {"the tray names its colour", trayGrey, true, trayGrey},
        {"a dark desktop", std::nullopt, true, Qt::white},
        {"a light desktop", std::nullopt, false, Qt::black},
        {"nothing said", std::nullopt, std::nullopt, fallback},
        {"an invalid tray colour", QColor(), false, Qt::black},
    };
    for (const auto& c : cases) EXPECT_EQ(TrayLook::ink(c.tray, c.prefersDark, fallback), c.ink) << c.name;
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
