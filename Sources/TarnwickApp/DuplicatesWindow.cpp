#include "DuplicatesWindow.hpp"

#include <QEvent>
#include <QQuickView>

#include "DuplicatesModel.hpp"
#include "Foundation/TarnwickLog.hpp"
#include "WindowPlacement.hpp"

namespace tarnwick {

DuplicatesWindow::DuplicatesWindow(std::unique_ptr<DuplicatesModel> model)
    : model_(std::move(model)), window_(std::make_unique<QQuickView>()) {
    window_->setTitle("Duplicate Files");
    window_->setFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                      Qt::WindowMaximizeButtonHint | Qt::WindowCloseButtonHint);
    window_->setResizeMode(QQuickView::SizeRootObjectToView);
    window_->resize(680, 600);
    // The view needs this much room.
    window_->setMinimumSize(QSize(680, 420));
    window_->setInitialProperties({{"duplicates", QVariant::fromValue(static_cast<QObject*>(model_.get()))}});
    window_->setSource(QUrl(viewUrl));
    for (const auto& error : window_->errors())
        TarnwickLog::shared().write("duplicates window: " + error.toString().toStdString());
    window_->installEventFilter(this);
}

DuplicatesWindow::~DuplicatesWindow() {
    window_->removeEventFilter(this);
    // The view goes before the model it shows.
    window_.reset();
}

bool DuplicatesWindow::isVisible() const {
    return window_->isVisible() && window_->visibility() != QWindow::Minimized;
}

void DuplicatesWindow::present() {
    if (!window_->isVisible()) {
        WindowPlacement::centre(*window_);
        WindowPlacement::settle(*window_);
        window_->show();
    } else {
        // A window being shown comes up in front; one already shown is
        // raised unless it is the active one, which is in front already.
        if (window_->visibility() == QWindow::Minimized) window_->showNormal();
        if (!window_->isActive()) window_->raise();
    }
    window_->requestActivate();
}

void DuplicatesWindow::close() { window_->close(); }

bool DuplicatesWindow::eventFilter(QObject* watched, QEvent* event) {
    if (watched == window_.get() && event->type() == QEvent::Close && onClose) onClose();
    return QObject::eventFilter(watched, event);
}

}  // namespace tarnwick
