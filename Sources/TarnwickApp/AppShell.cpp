#include "AppShell.hpp"

#include <algorithm>
#include <cstdlib>

#include <QCoreApplication>
#include <QCursor>
#include <QEvent>
#include <QPointer>
#include <QGuiApplication>
#include <QIcon>
#include <QPalette>
#include <QPixmap>
#include <QQmlComponent>
#include <QQuickItem>
#include <QQuickView>
#include <QScreen>
#include <QSurfaceFormat>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWindow>
#include <QtMath>

#include "AppModel.hpp"
#include "FixedWindowSize.hpp"
#include "Foundation/TarnwickLog.hpp"
#include "MenuIcon.hpp"
#include "TrayLook.hpp"
#include "WindowPlacement.hpp"

namespace tarnwick {

namespace {

// Qt's window for an XEmbed tray icon: its widget is named
// "QSystemTrayIconSys", and a widget's window takes the widget's name.
constexpr const char* trayIconWindowName = "QSystemTrayIconSysWindow";

// Titled and closable only.
constexpr Qt::WindowFlags plainWindow =
    Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint;

}  // namespace

AppShell::AppShell(AppModel& model, bool useTray) : model_(model), useTray_(useTray) {
    connect(&model_, &AppModel::quitRequested, this, [this] { requestQuit(); });
    // After an update the new program runs; this one ends the ordinary way.
    model_.updates().setQuitForRelaunch([this] { requestQuit(); });
}

AppShell::~AppShell() {
    if (qApp) qApp->removeEventFilter(this);
    // The welcome window going with the shell is no answer from the user.
    if (welcome_) QObject::disconnect(welcome_.get(), nullptr, this, nullptr);
    model_.menuIcon().onImageChanged = nullptr;
    model_.updates().setQuitForRelaunch(nullptr);
}

QColor AppShell::textColour() { return QGuiApplication::palette().color(QPalette::WindowText); }

void AppShell::start() {
    panel_ = std::make_unique<QQuickView>();
    panel_->setTitle("Tarnwick");
    panel_->setResizeMode(QQuickView::SizeViewToRootObject);
    panel_->setInitialProperties({{"appModel", QVariant::fromValue(static_cast<QObject*>(&model_))}});
    panel_->setSource(QUrl(panelUrl));
    FixedWindowSize::hold(*panel_);
    connect(panel_.get(), &QWindow::visibleChanged, this, [this](bool visible) { model_.setPopoverOpen(visible); });

    QQmlComponent updateWindows(panel_->engine(), QUrl(updateWindowsUrl));
    updateWindow_.reset(updateWindows.createWithInitialProperties(
        {{"windows", QVariant::fromValue(model_.updates().windowsObject())}}));
    if (!updateWindow_) TarnwickLog::shared().write("update windows not shown: " + updateWindows.errorString().toStdString());

    // The panel follows its content's height, and the screen's free area.
    for (const char* part : {"sections", "menuCard"})
        if (auto* item = panel_->rootObject() ? panel_->rootObject()->findChild<QQuickItem*>(part) : nullptr)
            connect(item, &QQuickItem::implicitHeightChanged, this, &AppShell::replacePanel, Qt::QueuedConnection);
    if (QScreen* screen = QGuiApplication::primaryScreen())
        connect(screen, &QScreen::availableGeometryChanged, this, &AppShell::replacePanel, Qt::QueuedConnection);

    if (useTray_) {
        enterTray(true);
    } else {
        panel_->setFlags(Qt::Window | plainWindow);
        TarnwickLog::shared().write("no system tray: the panel opens as a window");
        showPanel();
        // A tray that comes later (a panel started after the application)
        // takes the icon then.
        trayWatch_ = std::make_unique<QTimer>();
        trayWatch_->setInterval(trayWatchMilliseconds);
        connect(trayWatch_.get(), &QTimer::timeout, this, [this] {
            if (!trayAvailable()) return;
            trayWatch_->stop();
            TarnwickLog::shared().write("a system tray appeared: the panel moves into it");
            enterTray(false);
        });
        trayWatch_->start();
    }
    openWelcome();
}

void AppShell::enterTray(bool atStart) {
    useTray_ = true;
    // A window shown as an ordinary one goes before it turns into the popover.
    if (panel_->isVisible()) panel_->hide();
    panel_->setFlags(Qt::Tool | Qt::FramelessWindowHint);
    // Clear outside the rounded card where a compositor blends it in;
    // without one a clear pixel shows black, so the card is square. The
    // window's format is fixed once it was made: a late tray keeps it square.
    if (atStart && TrayLook::composited()) {
        QSurfaceFormat format = panel_->format();
        format.setAlphaBufferSize(8);
        panel_->setFormat(format);
        panel_->setColor(Qt::transparent);
        if (QQuickItem* root = panel_->rootObject()) root->setProperty("translucent", true);
    }
    trayInk_ = TrayLook::ink(textColour(), std::nullopt);
    // Like a popover, the panel goes when the user turns elsewhere.
    connect(panel_.get(), &QWindow::activeChanged, this, [this] {
        if (!panel_->isActive() && panel_->isVisible()) panel_->hide();
    });
    tray_ = std::make_unique<QSystemTrayIcon>();
    tray_->setToolTip("Tarnwick");
    model_.menuIcon().onImageChanged = [this] { updateTrayIcon(); };
    updateTrayIcon();
    connect(tray_.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason != QSystemTrayIcon::Trigger) return;
        const QRect geometry = tray_->geometry();
        togglePanel(geometry.isValid() ? geometry : QRect(QCursor::pos(), QSize(1, 1)));
    });
    tray_->show();
    // An XEmbed tray that names no colours shows what lies behind the
    // icon once it has taken the icon in (again after a tray restarts).
    qApp->installEventFilter(this);
}

void AppShell::openWelcome() {
    if (welcome_ || model_.settings().welcomeShown) return;
    welcome_ = std::make_unique<QQuickView>();
    welcome_->setTitle("Tarnwick");
    welcome_->setFlags(Qt::Dialog | plainWindow);
    welcome_->setResizeMode(QQuickView::SizeViewToRootObject);
    welcome_->setInitialProperties({{"appModel", QVariant::fromValue(static_cast<QObject*>(&model_))}});
    welcome_->setSource(QUrl(welcomeUrl));
    QObject* root = welcome_->rootObject();
    if (!root) {
        welcome_.reset();
        return;
    }
    connect(root, SIGNAL(close()), welcome_.get(), SLOT(close()));
    FixedWindowSize::hold(*welcome_);
    // However the window goes, the welcome counts as shown; the window is
    // dropped on a later turn, not inside its own close.
    connect(welcome_.get(), &QWindow::visibleChanged, this, [this](bool visible) {
        if (visible) return;
        model_.welcomeClosed();
        QMetaObject::invokeMethod(this, [this] { welcome_.reset(); }, Qt::QueuedConnection);
    });
    if (QScreen* screen = QGuiApplication::primaryScreen())
        welcome_->setPosition(
            WindowPlacement::centred(welcome_->size(), WindowPlacement::frameOf(*welcome_), screen->availableGeometry())
                .topLeft());
    welcome_->show();
    welcome_->requestActivate();
}

bool AppShell::eventFilter(QObject* watched, QEvent* event) {
    // The filter sees every event of the application, queued calls from the
    // engine's threads too: only the tray icon's window has its event read.
    if (watched->isWindowType() && tray_ && watched->objectName() == QLatin1String(trayIconWindowName) &&
        event->type() == QEvent::Expose) {
        auto* window = qobject_cast<QWindow*>(watched);
        // Read once the expose has been handled, from the window as shown.
        if (window && window->isExposed()) {
            QMetaObject::invokeMethod(
                this,
                [this, window = QPointer<QWindow>(window)] {
                    if (window && window->isExposed()) readTrayInk(static_cast<std::uint32_t>(window->winId()));
                },
                Qt::QueuedConnection);
        }
    }
    return QObject::eventFilter(watched, event);
}

void AppShell::readTrayInk(std::optional<std::uint32_t> iconWindow) {
    TrayInk ink = TrayLook::ink(textColour(), iconWindow);
    if (ink == trayInk_) return;
    trayInk_ = ink;
    updateTrayIcon();
}

void AppShell::updateTrayIcon() {
    if (!tray_) return;
    const MenuIcon& icon = model_.menuIcon();
    QImage image = icon.image();
    if (icon.isTemplate()) {
        image = trayInk_.outline ? MenuIcon::outlined(image, trayInk_.ink, *trayInk_.outline)
                                 : MenuIcon::recoloured(image, trayInk_.ink);
    }
    tray_->setIcon(QIcon(QPixmap::fromImage(image)));
}

void AppShell::showPanel() {
    if (!panel_) return;
    // Against the icon, as a click on it would open it.
    if (tray_ && !panel_->isVisible()) placePanel(trayIconArea());
    presentPanel();
    if (!tray_) replacePanel();
}

void AppShell::togglePanel(const QRect& icon) {
    if (panel_->isVisible()) {
        panel_->hide();
        return;
    }
    placePanel(icon);
    presentPanel();
}

void AppShell::presentPanel() {
    // A window being shown comes up in front; one already shown is raised.
    if (panel_->isVisible()) {
        panel_->raise();
    } else {
        // The popover is no window of its own for the taskbar; a window
        // manager forgets that each time it is hidden.
        if (tray_) TrayLook::keepOffTaskbar(*panel_);
        panel_->show();
    }
    panel_->requestActivate();
}

void AppShell::placePanel(const QRect& icon) {
    panelIcon_ = icon;
    QScreen* screen = QGuiApplication::screenAt(icon.center());
    if (!screen) screen = QGuiApplication::primaryScreen();
    QQuickItem* root = panel_->rootObject();
    if (!root) return;
    const QSize wanted(panel_->width(), qCeil(root->property("fullHeight").toReal()));
    const QRect placed = panelGeometry(icon, wanted, screen->availableGeometry());
    // The view follows its root's height, and the window the view.
    root->setProperty("maxHeight", placed.height());
    panel_->setPosition(placed.topLeft());
}

void AppShell::replacePanel() {
    if (!panel_ || !panel_->isVisible()) return;
    if (tray_) {
        placePanel(panelIcon_);
        return;
    }
    // The window of the fallback: as tall as the free area less its frame,
    // its frame kept inside that area.
    QScreen* screen = panel_->screen();
    QQuickItem* root = panel_->rootObject();
    if (!screen || !root) return;
    const QRect area = screen->availableGeometry();
    const QMargins frame = WindowPlacement::frameOf(*panel_);
    root->setProperty("maxHeight", area.height() - frame.top() - frame.bottom());
    const QRect fitted = WindowPlacement::inside(panel_->geometry(), frame, area);
    if (fitted.topLeft() != panel_->position()) panel_->setPosition(fitted.topLeft());
}

QRect AppShell::trayIconArea() const {
    const QRect icon = tray_ ? tray_->geometry() : QRect();
    if (icon.isValid()) return icon;
    // A tray that does not tell: the top right corner of the screen with the pointer.
    QScreen* screen = QGuiApplication::screenAt(QCursor::pos());
    if (!screen) screen = QGuiApplication::primaryScreen();
    const QRect area = screen->availableGeometry();
    return {area.right(), area.top() - 1, 1, 1};
}

QRect AppShell::panelGeometry(const QRect& icon, const QSize& size, const QRect& area) {
    // Beside the icon, never over it: a click on the icon while the panel is
    // open must reach the icon, which closes the panel. The rows free below
    // and above the icon, inside the area:
    const int below = area.bottom() - std::max(icon.bottom(), area.top() - 1);
    const int above = std::min(icon.top(), area.bottom() + 1) - area.top();
    int height = size.height();
    int y = 0;
    if (height <= below) {
        y = area.bottom() + 1 - below;
    } else if (height <= above) {
        y = icon.top() - height;
    } else if (std::max(below, above) > 0) {
        height = std::max(below, above);
        y = below >= above ? area.bottom() + 1 - below : area.top();
    } else {
        height = std::min(height, area.height());
        y = area.top();
    }
    const int x = icon.left() + icon.width() / 2 - size.width() / 2;
    return {std::clamp(x, area.left(), std::max(area.left(), area.right() + 1 - size.width())),
            std::clamp(y, area.top(), std::max(area.top(), area.bottom() + 1 - height)), size.width(), height};
}

void AppShell::requestQuit() {
    // A second Quit while finishing does not wait for the engine; the journal
    // puts a file left half done right at the next start.
    if (model_.finishing()) std::_Exit(0);
    model_.shutdown([] { QCoreApplication::exit(0); });
}

}  // namespace tarnwick
