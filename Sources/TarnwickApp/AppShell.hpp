#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <QColor>
#include <QObject>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QSystemTrayIcon>

#include "TrayInk.hpp"

class QQuickView;
class QTimer;

namespace tarnwick {

class AppModel;

// The process around the model: the tray icon and its panel, or, where no
// tray exists, the panel as an ordinary small window opened at start; and the
// Quit path. Main thread only.
class AppShell : public QObject {
public:
    // URL of the panel's view.
    static constexpr const char* panelUrl = "qrc:/TarnwickApp/PopoverView.qml";
    // The update windows' view, over the model's update adapter.
    static constexpr const char* updateWindowsUrl = "qrc:/Tarnwick/Updates/UpdateWindows.qml";
    static constexpr const char* welcomeUrl = "qrc:/TarnwickApp/WelcomeView.qml";

    explicit AppShell(AppModel& model, bool useTray);
    ~AppShell() override;

    // Builds the tray icon, the panel and the update windows; without a tray
    // shows the panel.
    void start();
    // Shows the panel in front, against the tray icon where there is one (a
    // second start asks for this).
    void showPanel();
    // Shows the panel against the tray icon at `icon` (a point where the
    // tray does not tell), or hides it.
    void togglePanel(const QRect& icon);
    // Where a panel of `size` opens for the icon at `icon`: centred on it,
    // below it where it fits in `area`, else above it, kept inside `area`;
    // where it fits on neither side, as tall as the larger side allows (it
    // scrolls then).
    static QRect panelGeometry(const QRect& icon, const QSize& size, const QRect& area);

    // Quit: the first one finishes the engine's current file and waits for
    // the model's background work, a second one ends the process at once.
    void requestQuit();

    QQuickView* panel() const { return panel_.get(); }
    QObject* updateWindow() const { return updateWindow_.get(); }
    // The first start's welcome window while it is open.
    QQuickView* welcome() const { return welcome_.get(); }
    // Opens the welcome window while the welcome was not shown yet.
    void openWelcome();
    bool usesTray() const { return useTray_; }
    // Whether a system tray is there now; tests give their own.
    std::function<bool()> trayAvailable = [] { return QSystemTrayIcon::isSystemTrayAvailable(); };
    // How often the window fallback looks for a tray that came later.
    static constexpr int trayWatchMilliseconds = 1000;

    // The panel's text colour: template images are drawn in it where the
    // tray and the desktop say nothing of their own.
    static QColor textColour();

    // The ink the tray icon's still symbol is drawn in now.
    const TrayInk& trayInk() const { return trayInk_; }

protected:
    // Watches for the tray showing the icon, which tells what lies behind it.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void updateTrayIcon();
    // Makes the tray icon and turns the panel into its popover.
    void enterTray(bool atStart);
    void presentPanel();
    void placePanel(const QRect& icon);
    // Places the panel again for the height its content wants now.
    void replacePanel();
    // The tray icon's place on the screen, as far as the tray tells.
    QRect trayIconArea() const;
    // Reads the tray's colours again, from the icon's window once shown.
    void readTrayInk(std::optional<std::uint32_t> iconWindow);

    AppModel& model_;
    bool useTray_;
    std::unique_ptr<QQuickView> panel_;
    // The icon the panel was last placed against.
    QRect panelIcon_;
    // Made in the panel's engine; goes before it.
    std::unique_ptr<QObject> updateWindow_;
    std::unique_ptr<QSystemTrayIcon> tray_;
    // Looks for a tray while the panel is a window.
    std::unique_ptr<QTimer> trayWatch_;
    std::unique_ptr<QQuickView> welcome_;
    // How the icon's still symbol is drawn: read when the tray icon is made,
    // and again each time a tray shows it.
    TrayInk trayInk_;
};

}  // namespace tarnwick
