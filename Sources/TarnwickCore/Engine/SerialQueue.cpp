#include "Engine/SerialQueue.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <future>
#include <pthread.h>

namespace tarnwick {

namespace {

thread_local const SerialQueue* currentQueue = nullptr;

// Moves the deadline to the first one of the timer's schedule still ahead of now.
void skipPast(SerialQueue::TimerState& timer, double now) {
    if (timer.deadline > now) return;
    timer.deadline += (std::floor((now - timer.deadline) / timer.interval) + 1) * timer.interval;
}

}  // namespace

SerialQueue::SerialQueue(std::string label, sys::QualityOfService qos, std::shared_ptr<Clock> clock)
    : label_(std::move(label)), qos_(qos), clock_(std::move(clock)) {
    if (clock_->isVirtual()) {
        std::weak_ptr<Signal> weak = signal_;
        clockToken_ = clock_->observe([weak] {
            if (auto signal = weak.lock()) {
                std::lock_guard<std::mutex> hold(signal->lock);
                signal->wakeup.notify_all();
            }
        });
    }
    // Started here, not on first use: a thread inherits its creator's
    // priority, and an ordinary user's thread can lower its priority but
    // never raise it, so a queue first used from a background thread would
    // stay at that thread's.
    std::lock_guard<std::mutex> hold(signal_->lock);
    ensureStarted();
}

SerialQueue::~SerialQueue() {
    shutdown();
    clockToken_.reset();
}

void SerialQueue::ensureStarted() {
    // Called with the lock held.
    if (started_) return;
    started_ = true;
    thread_ = std::thread([this] { run(); });
}

void SerialQueue::async(Block block) {
    std::lock_guard<std::mutex> hold(signal_->lock);
    if (stopping_) return;
    blocks_.push_back(std::move(block));
    ensureStarted();
    signal_->wakeup.notify_all();
}

void SerialQueue::sync(const Block& block) {
    if (isCurrent()) {
        block();
        return;
    }
    std::promise<void> done;
    auto finished = done.get_future();
    {
        std::lock_guard<std::mutex> hold(signal_->lock);
        if (!stopping_) {
            blocks_.push_back([&] {
                try {
                    block();
                    done.set_value();
                } catch (...) {
                    done.set_exception(std::current_exception());
                }
            });
            ensureStarted();
            signal_->wakeup.notify_all();
        } else {
            finished = {};
        }
    }
    if (!finished.valid()) {
        block();
        return;
    }
    finished.get();
}

bool SerialQueue::isCurrent() const { return currentQueue == this; }

void SerialQueue::shutdown() {
    {
        std::lock_guard<std::mutex> hold(signal_->lock);
        stopping_ = true;
        signal_->wakeup.notify_all();
    }
    if (thread_.joinable()) {
        if (std::this_thread::get_id() == thread_.get_id()) {
            thread_.detach();  // destroyed from its own block: nothing left to wait for
        } else {
            thread_.join();
        }
    }
}

void SerialQueue::onSleepForTesting(std::function<void(std::optional<double>)> hook) {
    std::lock_guard<std::mutex> hold(signal_->lock);
    sleepHook_ = std::move(hook);
}

void SerialQueue::addTimer(const std::shared_ptr<TimerState>& timer) {
    std::lock_guard<std::mutex> hold(signal_->lock);
    if (stopping_) return;
    timers_.push_back(timer);
    ensureStarted();
    signal_->wakeup.notify_all();
}

void SerialQueue::cancelTimer(const std::shared_ptr<TimerState>& timer) {
    std::lock_guard<std::mutex> hold(signal_->lock);
    timer->cancelled = true;
    signal_->wakeup.notify_all();
}

void SerialQueue::run() {
    currentQueue = this;
    sys::applyToCurrentThread(qos_);
    // Thread names are limited to 15 characters.
    (void)::pthread_setname_np(::pthread_self(), label_.substr(0, 15).c_str());

    std::unique_lock<std::mutex> lock(signal_->lock);
    for (;;) {
        std::erase_if(timers_, [](const auto& t) { return t->cancelled; });

        const double now = clock_->now();
        std::shared_ptr<TimerState> due;
        for (const auto& t : timers_) {
            if (t->deadline <= now && (!due || t->deadline < due->deadline)) due = t;
        }
        if (due && !stopping_) {
            skipPast(*due, now);
            auto handler = due->handler;
            lock.unlock();
            handler();
            lock.lock();
            // Deadlines that passed while the handler ran coalesce too: a slow
            // handler never makes the timer fire back to back.
            skipPast(*due, clock_->now());
            continue;
        }
        if (!blocks_.empty()) {
            Block block = std::move(blocks_.front());
            blocks_.pop_front();
            lock.unlock();
            block();
            lock.lock();
            continue;
        }
        if (stopping_) break;

        double earliest = INFINITY;
        for (const auto& t : timers_) earliest = std::min(earliest, t->deadline);
        const bool untilWoken = std::isinf(earliest) || clock_->isVirtual();
        if (sleepHook_) sleepHook_(untilWoken ? std::nullopt : std::optional<double>(earliest));
        if (untilWoken) {
            signal_->wakeup.wait(lock);
        } else {
            // Asleep until the deadline itself, on the system clock the
            // deadline is read from: the kernel moves a wait for a point of
            // that clock when the clock is set, so a jump needs no polling.
            using namespace std::chrono;
            signal_->wakeup.wait_until(
                lock, system_clock::time_point(duration_cast<system_clock::duration>(duration<double>(earliest))));
        }
    }
    currentQueue = nullptr;
}

}  // namespace tarnwick
