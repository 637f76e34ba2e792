#include "QtMainQueue.hpp"

#include <QCoreApplication>
#include <QMetaObject>
#include <QTimer>

namespace tarnwick {

void QtMainQueue::post(std::function<void()> work) {
    if (auto* application = QCoreApplication::instance())
        QMetaObject::invokeMethod(application, std::move(work), Qt::QueuedConnection);
}

void QtMainQueue::postAfter(std::chrono::milliseconds delay, std::function<void()> work) {
    auto* application = QCoreApplication::instance();
    if (application == nullptr) return;
    // Hop to the GUI thread first: a timer belongs to the thread that starts it.
    QMetaObject::invokeMethod(
        application, [application, delay, work = std::move(work)] { QTimer::singleShot(delay, application, work); },
        Qt::QueuedConnection);
}

QtMainQueue& QtMainQueue::shared() {
    static auto* queue = new QtMainQueue();
    return *queue;
}

}  // namespace tarnwick
