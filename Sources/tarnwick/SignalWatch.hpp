#pragma once

#include <optional>
#include <signal.h>

namespace tarnwick::cli {

// SIGINT and SIGTERM taken as events instead of ending the process. Made
// before any thread starts, so every thread inherits the blocked mask and
// only wait() ever receives them.
class SignalWatch {
public:
    SignalWatch();
    ~SignalWatch();  // the previous mask of the calling thread comes back
    SignalWatch(const SignalWatch&) = delete;
    SignalWatch& operator=(const SignalWatch&) = delete;

    // The next signal, or nothing after the time-out.
    std::optional<int> wait(double seconds) const;

private:
    sigset_t watched_;
    sigset_t previous_;
};

}  // namespace tarnwick::cli
