#include "MainThreadQueue.hpp"

#include <utility>

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

namespace tarnwick {

MainThreadQueue& MainThreadQueue::shared() {
    // Lives as long as the process: workers may post until they end.
    static MainThreadQueue* queue = [] {
        auto* made = new MainThreadQueue();
        if (QCoreApplication* app = QCoreApplication::instance()) made->moveToThread(app->thread());
        return made;
    }();
    return *queue;
}

void MainThreadQueue::post(std::function<void()> work) {
    MainThreadQueue& queue = shared();
    {
        std::lock_guard hold(queue.lock_);
        queue.pending_.push_back(std::move(work));
    }
    // By name: the call itself carries nothing of ours across the threads.
    QMetaObject::invokeMethod(&queue, "drain", Qt::QueuedConnection);
}

void MainThreadQueue::drain() {
    for (;;) {
        std::function<void()> next;
        {
            std::lock_guard hold(lock_);
            if (pending_.empty()) return;
            next = std::move(pending_.front());
            pending_.pop_front();
        }
        next();
    }
}

}  // namespace tarnwick
