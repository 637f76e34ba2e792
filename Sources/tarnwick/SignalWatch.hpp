#pragma once

#include <optional>
#include <signal.h>

namespace tarnwick::cli {

// SIGINT and SIGTERM taken as events instead of ending the process, and
// SIGWINCH, the terminal's change of size, and SIGUSR1 as the process's own
// wake-up, so that a waiting thread sleeps until there is something to do. Made
// before any thread starts, so every thread inherits the blocked mask and
// only wait() ever receives them.
class SignalWatch {
public:
    SignalWatch();
    ~SignalWatch();  // the previous mask of the calling thread comes back
    SignalWatch(const SignalWatch&) = delete;
    SignalWatch& operator=(const SignalWatch&) = delete;

    // The next signal, or nothing after the time-out (or a wake).
    std::optional<int> wait(double seconds) const;
    // Ends a wait under way, or the next one, from any thread.
    void wake() const;

private:
    sigset_t watched_;
    sigset_t previous_;
};

}  // namespace tarnwick::cli
