/*
 * Shows one cleanup model in a QML view and reports when that view is hidden. The constructor
 * takes over the model, loads the view and ties its hiding to onClose; present may then be called
 * again and again, and places only a hidden window.
 */
#include "CleanupWindow.hpp"

#include <QQuickView>

#include "CleanupModel.hpp"
#include "Foundation/TarnwickLog.hpp"
#include "WindowPlacement.hpp"

namespace tarnwick {

CleanupWindow::CleanupWindow(std::unique_ptr<CleanupModel> model)
    : model_(std::move(model)), window_(std::make_unique<QQuickView>()) {
    window_->setTitle("Cleanup Suggestions");
    window_->setResizeMode(QQuickView::SizeRootObjectToView);
    window_->resize(640, 640);
    window_->setMinimumSize(QSize(640, 420));
    // Set before setSource, which creates the root object: initial properties are applied only at
    // creation, so a later call would leave the view without its model.
    window_->setInitialProperties({{"model", QVariant::fromValue(static_cast<QObject*>(model_.get()))}});
    window_->setSource(QUrl(viewUrl));
    for (const auto& error : window_->errors()) TarnwickLog::shared().write("cleanup window: " + error.toString().toStdString());
    connect(window_.get(), &QWindow::visibleChanged, this, [this](bool visible) {
        if (!visible && onClose) onClose();
    });
}

CleanupWindow::~CleanupWindow() {
    // The view goes before the model it shows, without calling back.
    disconnect(window_.get(), nullptr, this, nullptr);
    window_.reset();
}

void CleanupWindow::present() {
    if (!window_->isVisible()) {
        WindowPlacement::centre(*window_);
        WindowPlacement::settle(*window_);
    }
    // Shown again brings it to the front; activation raises it too.
    window_->show();
    window_->requestActivate();
}

}  // namespace tarnwick
