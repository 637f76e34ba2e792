/*
 * Registers a shared timer state with the queue and cancels it there on destruction, so the queue
 * must outlive the timer.
 */
#include "Engine/QueueTimer.hpp"

#include <algorithm>

namespace tarnwick {

QueueTimer::QueueTimer(SerialQueue& queue, double firstDelay, double interval, double leeway,
                       std::function<void()> handler)
    : queue_(queue) {
    (void)leeway;  // firing exactly at the deadline is within any leeway
    // A zero or negative interval is raised to one millisecond.
    state_ = std::make_shared<SerialQueue::TimerState>(SerialQueue::TimerState{
        queue.clock()->now() + firstDelay, std::max(interval, 1e-3), std::move(handler)});
    queue_.addTimer(state_);
}

QueueTimer::~QueueTimer() { cancel(); }

void QueueTimer::cancel() { queue_.cancelTimer(state_); }

}  // namespace tarnwick
