/*
 * Pins a view's minimum, maximum and actual size to its root item's size, rounded up to whole
 * pixels, at the call and on later width or height changes.
 */
#include "FixedWindowSize.hpp"

#include <QQuickItem>
#include <QQuickView>
#include <QtMath>

namespace tarnwick {

void FixedWindowSize::hold(QQuickView& view) {
    QQuickItem* root = view.rootObject();
    if (!root) return;
    auto fit = [&view, root] {
        const QSize size(qCeil(root->width()), qCeil(root->height()));
        // A zero width or height leaves the last limits in place.
        if (size.isEmpty()) return;
        view.setMinimumSize(size);
        view.setMaximumSize(size);
        view.resize(size);
    };
    QObject::connect(root, &QQuickItem::widthChanged, &view, fit);
    QObject::connect(root, &QQuickItem::heightChanged, &view, fit);
    fit();
}

}  // namespace tarnwick
