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
#include <QWindow>
#include <QtMath>

#include "AppModel.hpp"
#include "FixedWindowSize.hpp"
#include "Foundation/TarnwickLog.hpp"
#include "MenuIcon.hpp"
#include "TrayLook.hpp"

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

    if (useTray_) {
        panel_->setFlags(Qt::Tool | Qt::FramelessWindowHint);
        // Clear outside the rounded card where a compositor blends it in;
        // without one a clear pixel shows black, so the card is square.
        if (TrayLook::composited()) {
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
    } else {
        panel_->setFlags(Qt::Window | plainWindow);
        TarnwickLog::shared().write("no system tray: the panel opens as a window");
        showPanel();
    }
    openWelcome();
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
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        welcome_->setPosition(area.center() - QPoint(welcome_->width() / 2, welcome_->height() / 2));
    }
    welcome_->show();
    welcome_->requestActivate();
}

bool AppShell::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Expose && tray_ && watched->objectName() == QLatin1String(trayIconWindowName)) {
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
    if (panel_->isVisible()) panel_->raise();
    else panel_->show();
    panel_->requestActivate();
}

void AppShell::placePanel(const QRect& icon) {
    QScreen* screen = QGuiApplication::screenAt(icon.center());
    if (!screen) screen = QGuiApplication::primaryScreen();
    panel_->setPosition(panelPosition(icon, panel_->size(), screen->availableGeometry()));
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

QPoint AppShell::panelPosition(const QRect& icon, const QSize& size, const QRect& area) {
    // Beside the icon, never over it: a click on the icon while the panel is
    // open must reach the icon, which closes the panel.
    int y = icon.bottom() + 1;
    if (y + size.height() - 1 > area.bottom() && icon.top() - size.height() >= area.top()) y = icon.top() - size.height();
    const int x = icon.left() + icon.width() / 2 - size.width() / 2;
    return {std::clamp(x, area.left(), std::max(area.left(), area.right() + 1 - size.width())),
            std::clamp(y, area.top(), std::max(area.top(), area.bottom() + 1 - size.height()))};
}

void AppShell::requestQuit() {
    // A second Quit while finishing does not wait for the engine; the journal
    // puts a file left half done right at the next start.
    if (model_.finishing()) std::_Exit(0);
    model_.shutdown([] { QCoreApplication::exit(0); });
}

}  // namespace tarnwick
