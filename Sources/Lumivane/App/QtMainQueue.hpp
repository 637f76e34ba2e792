#pragma once

#include "MainQueue.hpp"

namespace tarnwick {

// The main queue of a Qt program: the GUI thread's event loop.
class QtMainQueue : public MainQueue {
public:
    void post(std::function<void()> work) override;
    void postAfter(std::chrono::milliseconds delay, std::function<void()> work) override;

    // The process's one queue; lives until the process ends, so late work of
    // background threads always finds it.
    static QtMainQueue& shared();
};

}  // namespace tarnwick
