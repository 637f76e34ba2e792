#include "RenderLoop.hpp"

#include <QByteArray>
#include <QtGlobal>

namespace tarnwick {

void RenderLoop::choose() {
    // Qt's threaded loop gives each shown window a render thread of its
    // own. Without a GPU (Mesa's software rasterizer, as under Xvfb) two of
    // them drawing at once, as the panel and the welcome window of a first
    // start without a tray do, crash inside the rasterizer; the small,
    // mostly still windows gain nothing from threads of their own.
    if (qEnvironmentVariableIsEmpty(variable)) qputenv(variable, QByteArray(mainThread));
}

}  // namespace tarnwick
