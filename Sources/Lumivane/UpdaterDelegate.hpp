#pragma once

#include <functional>
#include <optional>
#include <string>

#include "UpdateItem.hpp"

namespace tarnwick {

// What the updater asks its owner, always on the main thread.
class UpdaterDelegate {
public:
    virtual ~UpdaterDelegate() = default;
    // Before a found update goes on; a throw stops it and its message is shown.
    virtual void proceedWithUpdate(const UpdateItem& item) = 0;
    // Whether the installation and relaunch may happen now.
    virtual bool shouldRelaunch() = 0;
    // True holds the relaunch until the continuation is called.
    virtual bool postponeRelaunch(const UpdateItem& item, std::function<void()> continuation) = 0;
    // The end of every update cycle, with the error that ended it, if any.
    virtual void updateCycleFinished(const std::optional<std::string>& error) = 0;
};

}  // namespace tarnwick
