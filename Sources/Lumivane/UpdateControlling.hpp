#pragma once

#include <functional>
#include <memory>

namespace tarnwick {

// What the application adapter uses of the update controller.
class UpdateControlling {
public:
    virtual ~UpdateControlling() = default;
    // Throws TarnwickError when the update service cannot start.
    virtual void start() = 0;
    virtual void checkForUpdates() = 0;
    virtual bool canCheckForUpdates() const = 0;
    // Calls the handler with the current value at once and with every change;
    // the subscription lasts as long as the returned handle.
    virtual std::shared_ptr<void> subscribeCanCheckForUpdates(std::function<void(bool)> handler) = 0;
};

}  // namespace tarnwick
