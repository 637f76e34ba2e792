#pragma once

class QQuickView;

namespace tarnwick {

// Keeps a window exactly as large as its view's content, which it follows
// when the content changes. Its size hints then tell the window manager that
// it can be neither resized nor maximised.
class FixedWindowSize {
public:
    FixedWindowSize() = delete;

    static void hold(QQuickView& view);
};

}  // namespace tarnwick
