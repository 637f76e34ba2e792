#pragma once

#include <deque>
#include <functional>
#include <mutex>

#include <QObject>

namespace tarnwick {

// Hands functions from worker threads to the main thread. The functions and
// what they captured pass through a standard mutex, which race checkers see;
// Qt's queued calls alone would hand them over through Qt's own locks, which
// such checkers do not see into, so every capture would read as a race.
class MainThreadQueue : public QObject {
    Q_OBJECT
public:
    // The queue of the main thread; made there by the first call, which the
    // main thread makes before any worker can post.
    static MainThreadQueue& shared();
    // Runs `work` on the main thread's next turn; any thread may call it.
    static void post(std::function<void()> work);

private slots:
    void drain();

private:
    MainThreadQueue() = default;

    std::mutex lock_;
    std::deque<std::function<void()>> pending_;
};

}  // namespace tarnwick
