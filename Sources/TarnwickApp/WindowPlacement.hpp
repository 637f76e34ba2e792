#pragma once

#include <QMargins>
#include <QRect>
#include <QSize>

class QQuickWindow;
class QWindow;

namespace tarnwick {

// Where windows open: inside the screen's free area (the panels' room left
// out), frame included, shrunk to it where they are taller or wider.
class WindowPlacement {
public:
    WindowPlacement() = delete;

    // The room a window manager's frame takes around a window: what it took
    // once shown, or, before a framed window was first shown, a title bar's
    // worth above and a border below. A frameless window has none.
    static QMargins frameOf(const QWindow& window);
    // The window `client` moved, and shrunk where needed, so that with
    // `frame` around it it lies inside `area`.
    static QRect inside(const QRect& client, const QMargins& frame, const QRect& area);
    // A window of `size` with `frame` around it, centred in `area` and kept
    // inside it.
    static QRect centred(const QSize& size, const QMargins& frame, const QRect& area);
    // Opens a window not shown yet centred on the primary screen's free area,
    // shrunk to fit it (its minimum size too, where larger).
    static void centre(QWindow& window);
    // Moves a window just shown back inside its screen's free area by its
    // real frame, where the frame allowed for was too small, once the window
    // manager has framed it; and again whenever its size changes.
    static void settle(QQuickWindow& window);

private:
    static constexpr int titleAllowance = 32;
    static constexpr int borderAllowance = 8;
};

}  // namespace tarnwick
