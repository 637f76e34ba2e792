/*
 * Lets one preparation run at a time, from prepare until finishCycle, and numbers each so that a
 * wait outliving its own cycle answers false.
 */
#include "AppUpdates.hpp"

#include "Foundation/TarnwickLog.hpp"

namespace tarnwick {

void AppUpdates::start(MayInstall mayInstall, PrepareForRelaunch prepareForRelaunch) {
    if (started_) return;
    started_ = true;
    mayInstall_ = std::move(mayInstall);
    prepareForRelaunch_ = std::move(prepareForRelaunch);
    TarnwickLog::shared().write("updates: self-update is not built yet; no checks run");
}

void AppUpdates::prepare(const WaitTask& after, Reply then) {
    if (preparing_) {
        then(false);
        return;
    }
    preparing_ = true;
    const unsigned cycle = ++cycle_;
    // If this is cycle 5, finishCycle makes it 6 and a new prepare 7: the old wait then replies
    // false, though preparing_ is true again.
    after([this, cycle, then = std::move(then)] { then(preparing_ && cycle == cycle_); });
}

void AppUpdates::finishCycle() {
    preparing_ = false;
    ++cycle_;
}

}  // namespace tarnwick
