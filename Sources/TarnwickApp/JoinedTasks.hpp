#pragma once

#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <QFuture>

namespace tarnwick {

// Runs background work, each on a thread of its own, and hands out a future
// that finishes when the work ends. join() waits until every one of those
// threads has ended: after it, nothing of theirs still touches a future's
// shared state, so whoever drops the last future frees it after them. The
// thread pool's threads, which outlive their tasks, never end in order with
// the futures' owner.
class JoinedTasks {
public:
    JoinedTasks() = default;
    ~JoinedTasks();  // joins
    JoinedTasks(const JoinedTasks&) = delete;
    JoinedTasks& operator=(const JoinedTasks&) = delete;

    // An exception the work throws is kept in its future, for whoever waits.
    QFuture<void> run(std::function<void()> work);
    void join();

private:
    struct Running {
        std::thread thread;
        QFuture<void> future;
    };

    std::mutex lock_;
    std::vector<Running> running_;  // guarded by lock_
};

}  // namespace tarnwick
