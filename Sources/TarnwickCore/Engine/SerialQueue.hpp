#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Foundation/Clock.hpp"
#include "Platform/ThreadPriority.hpp"

namespace tarnwick {

class QueueTimer;

// A serial work queue: one thread, started with the queue, runs blocks one at
// a time in the order they were submitted. Timers made on the queue fire on the
// same thread, so a timer handler never overlaps other work of the queue.
class SerialQueue {
public:
    using Block = std::function<void()>;

    SerialQueue(std::string label, sys::QualityOfService qos, std::shared_ptr<Clock> clock = Clock::system());
    ~SerialQueue();  // runs what was submitted, then joins the thread
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    const std::string& label() const { return label_; }
    sys::QualityOfService qualityOfService() const { return qos_; }
    const std::shared_ptr<Clock>& clock() const { return clock_; }

    void async(Block block);
    // Runs the block and waits for it; inline when called on this queue
    // already, so code on the queue cannot deadlock on itself.
    void sync(const Block& block);
    bool isCurrent() const;

    // Test hook: called on the queue's thread each time it goes to sleep, with
    // the clock time it sleeps until (none: until work or a timer comes).
    // Set before any timer is made.
    void onSleepForTesting(std::function<void(std::optional<double>)> hook);

    // Stops taking work, finishes what was submitted, and joins the thread.
    // Later async calls are dropped; later sync calls run inline.
    void shutdown();

    // A timer's schedule; only QueueTimer makes them.
    struct TimerState {
        double deadline;
        double interval;
        std::function<void()> handler;
        bool cancelled = false;  // guarded by the queue's lock
    };

private:
    friend class QueueTimer;

    void ensureStarted();
    void run();
    void addTimer(const std::shared_ptr<TimerState>& timer);
    void cancelTimer(const std::shared_ptr<TimerState>& timer);

    const std::string label_;
    const sys::QualityOfService qos_;
    const std::shared_ptr<Clock> clock_;
    std::shared_ptr<void> clockToken_;

    // Shared with the clock's observer, which may outlive the queue by a moment.
    struct Signal {
        std::mutex lock;
        std::condition_variable wakeup;
    };
    const std::shared_ptr<Signal> signal_ = std::make_shared<Signal>();
    std::deque<Block> blocks_;                         // guarded by signal_->lock
    std::vector<std::shared_ptr<TimerState>> timers_;  // guarded by signal_->lock
    std::thread thread_;
    bool started_ = false;   // guarded by signal_->lock
    bool stopping_ = false;  // guarded by signal_->lock
    std::function<void(std::optional<double>)> sleepHook_;  // guarded by signal_->lock
};

}  // namespace tarnwick
