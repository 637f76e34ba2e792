#pragma once

#include <functional>
#include <memory>

#include <QObject>

class QQuickView;

namespace tarnwick {

class CleanupModel;

// The "Cleanup Suggestions" window: CleanupView over one model. Closing it
// calls onClose; the owner then drops the window and its model.
class CleanupWindow : public QObject {
public:
    static constexpr const char* viewUrl = "qrc:/TarnwickApp/CleanupView.qml";

    explicit CleanupWindow(std::unique_ptr<CleanupModel> model);
    ~CleanupWindow() override;

    QQuickView& window() { return *window_; }
    CleanupModel& model() { return *model_; }
    std::function<void()> onClose;

    // Centred when not shown yet, then in front and active.
    void present();

private:
    std::unique_ptr<CleanupModel> model_;
    std::unique_ptr<QQuickView> window_;
};

}  // namespace tarnwick
