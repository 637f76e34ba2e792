#include "WindowPlacement.hpp"

#include <algorithm>
#include <memory>
#include <vector>

#include <QGuiApplication>
#include <QQuickWindow>
#include <QScreen>
#include <QWindow>

namespace tarnwick {

QMargins WindowPlacement::frameOf(const QWindow& window) {
    if (window.flags() & Qt::FramelessWindowHint) return {};
    const QMargins known = window.frameMargins();
    if (!known.isNull()) return known;
    return {0, titleAllowance, 0, borderAllowance};
}

QRect WindowPlacement::inside(const QRect& client, const QMargins& frame, const QRect& area) {
    const QRect room = area.marginsRemoved(frame);
    const int width = std::min(client.width(), std::max(1, room.width()));
    const int height = std::min(client.height(), std::max(1, room.height()));
    const int x = std::clamp(client.x(), room.left(), std::max(room.left(), room.right() + 1 - width));
    const int y = std::clamp(client.y(), room.top(), std::max(room.top(), room.bottom() + 1 - height));
    return {x, y, width, height};
}

QRect WindowPlacement::centred(const QSize& size, const QMargins& frame, const QRect& area) {
    const QRect room = area.marginsRemoved(frame);
    const QPoint corner = room.center() - QPoint(size.width() / 2, size.height() / 2) + QPoint(1, 1);
    return inside(QRect(corner, size), frame, area);
}

void WindowPlacement::centre(QWindow& window) {
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen) return;
    const QRect placed = centred(window.size(), frameOf(window), screen->availableGeometry());
    // A window manager keeps a window at least its minimum size.
    window.setMinimumSize(window.minimumSize().boundedTo(placed.size()));
    window.setGeometry(placed);
}

void WindowPlacement::settle(QQuickWindow& window) {
    const auto fit = [&window] {
        QScreen* screen = window.screen();
        if (!screen || !window.isVisible()) return false;
        const QRect fitted = inside(window.geometry(), frameOf(window), screen->availableGeometry());
        if (fitted.topLeft() == window.position()) return true;
        window.setPosition(fitted.topLeft());
        return false;
    };
    // The window manager frames and may move the window after its first frame,
    // sooner or later on a busy machine: each frame and move is checked until
    // one check by the real frame found the window in place.
    auto checks = std::make_shared<std::vector<QMetaObject::Connection>>();
    const auto untilInPlace = [&window, fit, checks] {
        const bool framed = (window.flags() & Qt::FramelessWindowHint) || !window.frameMargins().isNull();
        if (fit() && framed) {
            for (const auto& check : *checks) QObject::disconnect(check);
            checks->clear();
        }
    };
    checks->push_back(QObject::connect(&window, &QQuickWindow::frameSwapped, &window, untilInPlace));
    checks->push_back(QObject::connect(&window, &QWindow::xChanged, &window, untilInPlace));
    checks->push_back(QObject::connect(&window, &QWindow::yChanged, &window, untilInPlace));
    // Content that grows the window later grows it downwards: it is fitted
    // again whenever its size changes.
    QObject::connect(&window, &QWindow::widthChanged, &window, fit);
    QObject::connect(&window, &QWindow::heightChanged, &window, fit);
}

}  // namespace tarnwick
