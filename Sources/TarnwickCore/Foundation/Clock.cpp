/*
 * Keeps weak references to observers and calls the ones still alive after a virtual clock moves.
 * observe hands the lasting strong reference to the caller, so dropping that token ends the
 * registration. VirtualClock releases its time lock before it notifies, so an observer can call
 * now() without a deadlock.
 */
#include "Foundation/Clock.hpp"

#include <chrono>

namespace tarnwick {

struct Clock::Registration {
    Observer observer;
};

std::shared_ptr<void> Clock::observe(Observer observer) {
    auto registration = std::make_shared<Registration>(Registration{std::move(observer)});
    std::lock_guard<std::mutex> hold(observersLock_);
    // Entries whose token is gone are removed only here, so the list shrinks at the next
    // registration and not when a token is dropped.
    std::erase_if(observers_, [](const auto& weak) { return weak.expired(); });
    observers_.push_back(registration);
    return registration;
}

void Clock::notifyObservers() {
    std::vector<std::shared_ptr<Registration>> live;
    {
        std::lock_guard<std::mutex> hold(observersLock_);
        // The strong references taken here keep an observer alive through its call. One whose
        // token is dropped meanwhile may therefore still run once more.
        for (const auto& weak : observers_) {
            if (auto strong = weak.lock()) live.push_back(std::move(strong));
        }
    }
    // Outside the lock: an observer may take its own locks.
    for (const auto& registration : live) registration->observer();
}

std::shared_ptr<Clock> Clock::system() {
    // Never destroyed: a thread still running while the process exits may use it.
    static const auto& shared = *new std::shared_ptr<Clock>(std::make_shared<SystemClock>());
    return shared;
}

double SystemClock::now() const {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

double VirtualClock::now() const {
    std::lock_guard<std::mutex> hold(lock_);
    return now_;
}

void VirtualClock::advance(double seconds) {
    {
        std::lock_guard<std::mutex> hold(lock_);
        now_ += seconds;
    }
    notifyObservers();
}

void VirtualClock::set(double time) {
    {
        std::lock_guard<std::mutex> hold(lock_);
        now_ = time;
    }
    notifyObservers();
}

}  // namespace tarnwick
