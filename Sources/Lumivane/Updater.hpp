#pragma once

#include <functional>
#include <memory>

namespace tarnwick {

// The update service as its owner drives it; everything on the main thread.
class Updater {
public:
    virtual ~Updater() = default;

    virtual bool canCheckForUpdates() const = 0;
    // Calls the handler at once and after every change of canCheckForUpdates;
    // the observation lasts as long as the returned handle.
    virtual std::shared_ptr<void> observeCanCheckForUpdates(std::function<void()> handler) = 0;

    virtual void setAutomaticallyDownloadsUpdates(bool on) = 0;
    // Throws TarnwickError when the service cannot run.
    virtual void start() = 0;
    // A check the user asked for, with the service's windows.
    virtual void checkForUpdates() = 0;

    virtual bool automaticallyChecksForUpdates() const = 0;
    virtual void setAutomaticallyChecksForUpdates(bool on) = 0;
};

}  // namespace tarnwick
