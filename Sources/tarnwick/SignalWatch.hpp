#pragma once

#include <optional>
#include <signal.h>

namespace tarnwick::cli {

// SIGINT and SIGTERM taken as events instead of ending the process, and
// SIGWINCH, the terminal's change of size, and SIGUSR1 and SIGUSR2 as the
// process's own wake-ups, so that a waiting thread sleeps until there is
// something to do. Made before any thread starts, so every thread inherits
// the blocked mask and only the waits ever receive them.
class SignalWatch {
public:
    SignalWatch();
    ~SignalWatch();  // the previous mask of the calling thread comes back
    SignalWatch(const SignalWatch&) = delete;
    SignalWatch& operator=(const SignalWatch&) = delete;

    // The next signal, or nothing after the time-out (or a wake).
    std::optional<int> wait(double seconds) const;
    // As wait, leaving SIGINT and SIGTERM to waitForStop on another thread.
    std::optional<int> waitBesideStops(double seconds) const;
    // The next SIGINT or SIGTERM, or nothing after the time-out (or endStopWait).
    std::optional<int> waitForStop(double seconds) const;
    // Ends a wait or waitBesideStops under way, or the next one, from any thread.
    void wake() const;
    // Ends a waitForStop under way, or the next one, from any thread.
    void endStopWait() const;

private:
    // The next signal of the set; wake is the set's own wake-up, which ends
    // the wait unless another signal of the set was sent before it.
    std::optional<int> waitFor(const sigset_t& set, int wake, double seconds) const;

    sigset_t watched_;
    sigset_t previous_;
};

}  // namespace tarnwick::cli
