#pragma once

#include <functional>
#include <memory>

#include <QObject>

class QQuickView;

namespace tarnwick {

class DuplicatesModel;

// The "Duplicate Files" window: a QML view of DuplicatesView over its model.
// Closing it runs onClose; the window is kept until its owner drops it.
class DuplicatesWindow : public QObject {
public:
    static constexpr const char* viewUrl = "qrc:/TarnwickApp/DuplicatesView.qml";

    explicit DuplicatesWindow(std::unique_ptr<DuplicatesModel> model);
    ~DuplicatesWindow() override;

    QQuickView& window() { return *window_; }
    DuplicatesModel& model() { return *model_; }
    // Shown and not minimised.
    bool isVisible() const;
    // Centred when not shown yet, then in front and active.
    void present();
    void close();

    std::function<void()> onClose;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    std::unique_ptr<DuplicatesModel> model_;
    std::unique_ptr<QQuickView> window_;
};

}  // namespace tarnwick
