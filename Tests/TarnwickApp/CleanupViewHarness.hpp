#pragma once

#include <functional>
#include <memory>
#include <string>

#include <QCoreApplication>
#include <QQuickItem>
#include <QQuickView>
#include <QSignalSpy>
#include <QTest>

#include "CleanupModel.hpp"
#include "CleanupWindow.hpp"

namespace tarnwick::test {

// The cleanup window's view over a model, offscreen, searched by object
// name (the sheet's items live in the window's overlay, so the search starts
// at the window's content item).
class CleanupViewHarness {
public:
    explicit CleanupViewHarness(CleanupModel& model, QSize size = {640, 640}) : view_(std::make_unique<QQuickView>()) {
        view_->setResizeMode(QQuickView::SizeRootObjectToView);
        view_->resize(size);
        view_->setInitialProperties({{"model", QVariant::fromValue(static_cast<QObject*>(&model))}});
        view_->setSource(QUrl(CleanupWindow::viewUrl));
        view_->show();
        // Keys and shortcuts reach the active window only.
        view_->requestActivate();
        static_cast<void>(QTest::qWaitForWindowActive(view_.get()));
        frame();
    }
    QQuickView& view() { return *view_; }
    bool ready() const { return view_->status() == QQuickView::Ready && view_->errors().isEmpty(); }

    // The n-th visible item of that name, depth first.
    QQuickItem* find(const QString& name, int nth = 0) {
        frame();
        QQuickItem* found = nullptr;
        int seen = 0;
        std::function<void(QQuickItem*)> walk = [&](QQuickItem* at) {
            for (QQuickItem* child : at->childItems()) {
                if (found) return;
                if (child->objectName() == name && child->isVisible() && seen++ == nth) {
                    found = child;
                    return;
                }
                walk(child);
            }
        };
        walk(view_->contentItem());
        return found;
    }
    bool shown(const QString& name, int nth = 0) { return find(name, nth) != nullptr; }
    int count(const QString& name) {
        int n = 0;
        while (find(name, n)) ++n;
        return n;
    }
    QString text(const QString& name, int nth = 0) {
        QQuickItem* item = find(name, nth);
        return item ? item->property("text").toString() : QString("<not shown: %1>").arg(name);
    }
    bool enabled(const QString& name) {
        QQuickItem* item = find(name);
        return item && item->isEnabled();
    }
    bool click(const QString& name, int nth = 0) {
        QQuickItem* item = find(name, nth);
        if (!item) return false;
        const QPoint centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint();
        // The pointer arrives first, as a user's does: rows change on hover.
        QTest::mouseMove(view_.get(), centre);
        frame();
        item = find(name, nth);
        if (!item) return false;
        const QPoint at = item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint();
        QTest::mouseClick(view_.get(), Qt::LeftButton, Qt::NoModifier, at);
        frame();
        return true;
    }
    void key(Qt::Key key) {
        QTest::keyClick(view_.get(), key);
        frame();
    }
    // One rendered frame, so that layouts and bindings have settled.
    void frame() {
        QSignalSpy swapped(view_.get(), &QQuickWindow::frameSwapped);
        view_->update();
        swapped.wait(2000);
        QCoreApplication::processEvents();
    }

private:
    std::unique_ptr<QQuickView> view_;
};

}  // namespace tarnwick::test
