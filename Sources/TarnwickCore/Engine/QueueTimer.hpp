#pragma once

#include <functional>
#include <memory>

#include "Engine/SerialQueue.hpp"

namespace tarnwick {

// A repeating timer owned by a serial queue. Its handler runs on that queue.
// Missed firings coalesce into one: a slow handler or a clock jump never
// builds a backlog, the next deadline is the first one still ahead.
class QueueTimer {
public:
    // First firing after `firstDelay` seconds of the queue's clock, then every
    // `interval` seconds. `leeway` lets the queue fire that much later.
    QueueTimer(SerialQueue& queue, double firstDelay, double interval, double leeway, std::function<void()> handler);
    ~QueueTimer();  // cancels
    QueueTimer(const QueueTimer&) = delete;
    QueueTimer& operator=(const QueueTimer&) = delete;

    // No firing starts after this returns; a handler already running finishes.
    void cancel();

private:
    SerialQueue& queue_;
    std::shared_ptr<SerialQueue::TimerState> state_;
};

}  // namespace tarnwick
