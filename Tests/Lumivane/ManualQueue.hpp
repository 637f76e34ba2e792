#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

#include "MainQueue.hpp"

namespace tarnwick::test {

// A main queue that runs only when the test drains it, on the test's thread.
// Delayed work waits until the test lets it run.
class ManualQueue : public MainQueue {
public:
    void post(std::function<void()> work) override {
        std::lock_guard lock(mutex_);
        work_.push_back(std::move(work));
        changed_.notify_all();
    }
    void postAfter(std::chrono::milliseconds, std::function<void()> work) override {
        std::lock_guard lock(mutex_);
        delayed_.push_back(std::move(work));
    }

    // Runs what is queued, and what that queues, until nothing is left.
    int runAll() {
        int count = 0;
        while (auto work = next()) {
            work();
            ++count;
        }
        return count;
    }

    // Runs queued work as it arrives until the condition holds; false when
    // the time ran out first.
    bool runUntil(const std::function<bool()>& condition,
                  std::chrono::milliseconds limit = std::chrono::seconds(60)) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (!condition()) {
            std::function<void()> work;
            {
                std::unique_lock lock(mutex_);
                if (!changed_.wait_until(lock, deadline, [&] { return !work_.empty(); })) return condition();
                work = std::move(work_.front());
                work_.pop_front();
            }
            work();
        }
        return true;
    }

    // Runs the delayed work that is due now, as if its time had come.
    void runDelayed() {
        std::deque<std::function<void()>> due;
        {
            std::lock_guard lock(mutex_);
            due.swap(delayed_);
        }
        for (auto& work : due) work();
    }

    std::size_t delayedCount() {
        std::lock_guard lock(mutex_);
        return delayed_.size();
    }

private:
    std::function<void()> next() {
        std::lock_guard lock(mutex_);
        if (work_.empty()) return {};
        auto work = std::move(work_.front());
        work_.pop_front();
        return work;
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::function<void()>> work_;
    std::deque<std::function<void()>> delayed_;
};

}  // namespace tarnwick::test
