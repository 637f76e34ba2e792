#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace tarnwick {

// The one source of the current time: seconds since 1970 with a fraction.
// Production uses SystemClock; tests use VirtualClock to run minutes of
// engine time in milliseconds.
class Clock {
public:
    virtual ~Clock() = default;
    virtual double now() const = 0;

    // A virtual clock moves only when told; waiters then block until it is
    // advanced instead of sleeping in real time.
    virtual bool isVirtual() const { return false; }

    // Called after the clock moved (virtual clocks only), so waiters re-check
    // their deadlines. Returns a token; the callback stays registered while
    // the token lives.
    using Observer = std::function<void()>;
    std::shared_ptr<void> observe(Observer observer);

    static std::shared_ptr<Clock> system();

protected:
    void notifyObservers();

private:
    struct Registration;
    mutable std::mutex observersLock_;
    std::vector<std::weak_ptr<Registration>> observers_;
};

class SystemClock final : public Clock {
public:
    double now() const override;
};

class VirtualClock final : public Clock {
public:
    explicit VirtualClock(double start = 1'700'000'000.0) : now_(start) {}
    double now() const override;
    bool isVirtual() const override { return true; }

    void advance(double seconds);
    void set(double time);

private:
    mutable std::mutex lock_;
    double now_;
};

}  // namespace tarnwick
