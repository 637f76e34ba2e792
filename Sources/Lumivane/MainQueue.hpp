#pragma once

#include <chrono>
#include <functional>

namespace tarnwick {

// The main thread of the application as a queue: every update object lives on
// it, and work from background threads reaches them only through post().
class MainQueue {
public:
    virtual ~MainQueue() = default;
    // Runs the work later on the main thread, in the order posted. Callable
    // from any thread.
    virtual void post(std::function<void()> work) = 0;
    // Runs the work on the main thread once the delay has passed.
    virtual void postAfter(std::chrono::milliseconds delay, std::function<void()> work) = 0;
};

}  // namespace tarnwick
