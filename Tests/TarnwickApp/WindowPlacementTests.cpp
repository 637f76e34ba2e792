#include "AppFixture.hpp"

#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickView>
#include <QScreen>
#include <QTest>
#include <QtMath>

#include "AppShell.hpp"
#include "CleanupWindow.hpp"
#include "DuplicatesWindow.hpp"
#include "SettingsWindow.hpp"
#include "WindowPlacement.hpp"

namespace tarnwick::test {
namespace {

// A window opens centred in the free area with its frame, shrunk where it
// is larger, its title bar never above the area.
TEST(WindowPlacement, CentredInsideTheFreeAreaFrameIncluded) {
    const QMargins titled(0, 32, 0, 8);
    const struct {
        const char* name;
        QSize size;
        QMargins frame;
        QRect area;
        QRect at;
    } cases[] = {
        {"fits", QSize(640, 400), titled, QRect(0, 0, 1366, 738), QRect(363, 181, 640, 400)},
        {"taller than a small screen", QSize(640, 640), titled, QRect(0, 0, 1024, 600), QRect(192, 32, 640, 560)},
        {"a panel at the top", QSize(680, 600), titled, QRect(0, 24, 1024, 576), QRect(172, 56, 680, 536)},
        {"wider too", QSize(1200, 900), titled, QRect(0, 0, 1024, 600), QRect(0, 32, 1024, 560)},
        {"frameless", QSize(320, 700), QMargins(), QRect(0, 0, 1024, 600), QRect(352, 0, 320, 600)},
    };
    for (const auto& c : cases) {
        const QRect at = WindowPlacement::centred(c.size, c.frame, c.area);
        EXPECT_EQ(at, c.at) << c.name << ": " << at.x() << "," << at.y() << " " << at.width() << "x" << at.height();
        EXPECT_TRUE(c.area.contains(at.marginsAdded(c.frame))) << c.name;
    }
}

// A window moved partly off the area comes back inside it, frame included.
TEST(WindowPlacement, InsideMovesAndShrinksAWindowIntoTheArea) {
    const QMargins titled(0, 32, 0, 8);
    const QRect area(0, 0, 1024, 600);
    const struct {
        const char* name;
        QRect client;
        QRect at;
    } cases[] = {
        {"already inside", QRect(100, 100, 320, 300), QRect(100, 100, 320, 300)},
        {"title bar above the screen", QRect(100, 10, 320, 300), QRect(100, 32, 320, 300)},
        {"bottom below the screen", QRect(100, 400, 320, 300), QRect(100, 292, 320, 300)},
        {"taller than the screen", QRect(100, 0, 320, 740), QRect(100, 32, 320, 560)},
        {"off the right edge", QRect(900, 100, 320, 300), QRect(704, 100, 320, 300)},
    };
    for (const auto& c : cases) {
        const QRect at = WindowPlacement::inside(c.client, titled, area);
        EXPECT_EQ(at, c.at) << c.name << ": " << at.x() << "," << at.y() << " " << at.width() << "x" << at.height();
    }
}

using WindowsOnScreen = AppTest;

// Each window of the application opens inside the screen's free area with
// room for a title bar, also where it would be taller than the screen
// (the offscreen screen is 800x600).
TEST_F(WindowsOnScreen, EveryWindowOpensInsideTheFreeArea) {
    start();
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    const struct {
        const char* name;
        std::function<QWindow*()> open;
    } cases[] = {
        {"cleanup", [&]() -> QWindow* {
             model->showCleanup();
             return model->cleanupWindow() ? &model->cleanupWindow()->window() : nullptr;
         }},
        {"duplicates", [&]() -> QWindow* {
             model->showDuplicates();
             return model->duplicatesWindow() ? &model->duplicatesWindow()->window() : nullptr;
         }},
        {"settings", [&]() -> QWindow* {
             model->showSettings();
             return model->settingsWindow() ? model->settingsWindow()->view() : nullptr;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QWindow* window = c.open();
        ASSERT_TRUE(window);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
        const QRect framed = window->geometry().marginsAdded(WindowPlacement::frameOf(*window));
        EXPECT_TRUE(area.contains(framed)) << framed.x() << "," << framed.y() << " " << framed.width() << "x"
                                           << framed.height();
        EXPECT_LE(window->minimumHeight(), window->height());
        window->close();
    }
}

// A notice long enough to make the panel with Details open taller than the
// offscreen screen.
const std::string tallNotice(1200, 'n');

class PanelOnScreen : public AppTest {
protected:
    // The panel's item of that name, on screen inside the panel's window.
    static bool insideWindow(QQuickView& panel, const char* name) {
        auto* item = panel.rootObject()->findChild<QQuickItem*>(name);
        if (!item || !item->isVisible()) return false;
        const QRectF at = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
        return at.top() >= 0 && at.bottom() <= panel.height() + 0.5;
    }
    static QQuickItem* scrollBar(QQuickView& panel) { return panel.rootObject()->findChild<QQuickItem*>("panelScrollBar"); }
};

// The panel shown as a window, Details open: the window stays inside the
// free area, the cards scroll and the menu, Quit included, stays shown.
TEST_F(PanelOnScreen, WindowFallbackWithDetailsOpenKeepsQuitOnScreen) {
    start();
    AppShell shell(*model, false);
    shell.trayAvailable = [] { return false; };
    shell.start();
    QQuickView& panel = *shell.panel();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&panel));
    const QRect area = panel.screen()->availableGeometry();
    model->setNotice(Notice::notDone(tallNotice));
    const int full = qCeil(panel.rootObject()->property("fullHeight").toReal());
    panel.rootObject()->setProperty("details", true);
    ASSERT_TRUE(spinUntil([&] { return qCeil(panel.rootObject()->property("fullHeight").toReal()) > full; }));
    const int wanted = qCeil(panel.rootObject()->property("fullHeight").toReal());
    ASSERT_GT(wanted + 40, area.height()) << "the fixture's Details make the panel taller than the screen";
    ASSERT_TRUE(spinUntil([&] { return area.contains(panel.geometry().marginsAdded(WindowPlacement::frameOf(panel))); }))
        << panel.y() << " " << panel.height();
    EXPECT_TRUE(insideWindow(panel, "quitRow"));
    EXPECT_TRUE(insideWindow(panel, "settingsRow"));
    ASSERT_TRUE(scrollBar(panel));
    EXPECT_TRUE(scrollBar(panel)->isVisible());
}

// A tray that comes after the application takes the panel: the window goes,
// the panel opens against the icon from then on; at the bottom of the
// screen it stands above the icon, and when Details grow it past the free
// area it is placed again, inside it, the menu still shown.
TEST_F(PanelOnScreen, LateTrayTakesThePanelWhichStaysInsideWhenItGrows) {
    start();
    AppShell shell(*model, false);
    bool tray = false;
    shell.trayAvailable = [&tray] { return tray; };
    shell.start();
    QQuickView& panel = *shell.panel();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&panel));
    EXPECT_FALSE(shell.usesTray());
    tray = true;
    ASSERT_TRUE(spinUntil([&] { return shell.usesTray(); }, std::chrono::seconds(30)));
    // The offscreen platform has no tray window to watch, and says so.
    for (const std::string& warning : takeQtWarnings())
        if (warning.find("systemTrayWindowChanged") == std::string::npos) recordQtWarning(warning);
    EXPECT_FALSE(panel.isVisible()) << "the window goes when the tray takes the panel";
    EXPECT_TRUE(panel.flags() & Qt::Tool);
    EXPECT_TRUE(panel.flags() & Qt::FramelessWindowHint);

    const QRect area = panel.screen()->availableGeometry();
    const QRect icon(area.right() - 30, area.bottom() - 21, 22, 22);
    model->setNotice(Notice::notDone(tallNotice));
    shell.togglePanel(icon);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&panel));
    EXPECT_LE(panel.geometry().bottom(), icon.top() - 1);
    panel.rootObject()->setProperty("details", true);
    ASSERT_TRUE(spinUntil([&] {
        return area.contains(panel.geometry()) && panel.geometry().bottom() < icon.top() && insideWindow(panel, "quitRow") &&
               scrollBar(panel) && scrollBar(panel)->isVisible();
    })) << panel.y() << " " << panel.height();
}

}  // namespace
}  // namespace tarnwick::test
