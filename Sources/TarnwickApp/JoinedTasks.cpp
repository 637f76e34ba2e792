/*
 * Starts a thread for each piece of work and lists it with its future, which the thread finishes
 * through a shared promise. Later calls to run clear ended threads from the list, and join, also
 * called by the destructor, waits for those that remain.
 */
#include "JoinedTasks.hpp"

#include <exception>
#include <memory>
#include <utility>

#include <QPromise>

namespace tarnwick {

JoinedTasks::~JoinedTasks() { join(); }

QFuture<void> JoinedTasks::run(std::function<void()> work) {
    auto promise = std::make_shared<QPromise<void>>();
    promise->start();
    QFuture<void> future = promise->future();
    std::vector<Running> ended;
    {
        std::lock_guard hold(lock_);
        // Threads whose work has ended are joined as new work comes, so that
        // the list stays as short as the work running at once.
        for (auto it = running_.begin(); it != running_.end();) {
            if (it->future.isFinished()) {
                ended.push_back(std::move(*it));
                it = running_.erase(it);
            } else {
                ++it;
            }
        }
        running_.push_back({std::thread([promise, work = std::move(work)]() mutable {
                                try {
                                    work();
                                } catch (...) {
                                    // An exception leaving a thread's function would terminate the
                                    // process, so it is stored in the promise instead.
                                    promise->setException(std::current_exception());
                                }
                                promise->finish();
                            }),
                            future});
    }
    // These have already finished their promises, so the wait is short.
    for (auto& done : ended) done.thread.join();
    return future;
}

void JoinedTasks::join() {
    std::vector<Running> all;
    {
        std::lock_guard hold(lock_);
        all.swap(running_);
    }
    // The lock is released before waiting, so work that itself calls run is not blocked by this
    // join.
    for (auto& running : all) running.thread.join();
}

}  // namespace tarnwick
