#include "AppShell.hpp"

#include <algorithm>
#include <cstdlib>

#include <QCoreApplication>
#include <QCursor>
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

#include "AppModel.hpp"
#include "FixedWindowSize.hpp"
#include "Foundation/TarnwickLog.hpp"
#include "TrayLook.hpp"

namespace tarnwick {

namespace {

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
        trayInk_ = TrayLook::ink(textColour());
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
            togglePanel(geometry.isValid() ? geometry.bottomLeft() : QCursor::pos());
        });
        tray_->show();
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

void AppShell::updateTrayIcon() {
    if (!tray_) return;
    const MenuIcon& icon = model_.menuIcon();
    const QImage image = icon.isTemplate() ? MenuIcon::recoloured(icon.image(), trayInk_) : icon.image();
    tray_->setIcon(QIcon(QPixmap::fromImage(image)));
}

void AppShell::showPanel() {
    if (!panel_) return;
    // A window being shown comes up in front; one already shown is raised.
    if (panel_->isVisible()) panel_->raise();
    else panel_->show();
    panel_->requestActivate();
}

void AppShell::togglePanel(const QPoint& near) {
    if (panel_->isVisible()) {
        panel_->hide();
        return;
    }
    // Against the icon, kept on the screen that holds it.
    QScreen* screen = QGuiApplication::screenAt(near);
    if (!screen) screen = QGuiApplication::primaryScreen();
    const QRect area = screen->availableGeometry();
    QPoint at(near.x() - panel_->width() / 2, near.y());
    at.setX(std::clamp(at.x(), area.left(), std::max(area.left(), area.right() - panel_->width())));
    at.setY(std::clamp(at.y(), area.top(), std::max(area.top(), area.bottom() - panel_->height())));
    panel_->setPosition(at);
    showPanel();
}

void AppShell::requestQuit() {
    // A second Quit while finishing does not wait for the engine; the journal
    // puts a file left half done right at the next start.
    if (model_.finishing()) std::_Exit(0);
    model_.shutdown([] { QCoreApplication::exit(0); });
}

}  // namespace tarnwick
