#pragma once

#include <functional>
#include <optional>
#include <string>

namespace tarnwick {

// The update adapter. Self-update is not built yet: checks stay unavailable
// and starting says so in the log; the relaunch preparation already works.
class AppUpdates {
public:
    using MayInstall = std::function<bool()>;
    using Reply = std::function<void(bool)>;
    using PrepareForRelaunch = std::function<void(Reply)>;
    // Waits for the model's background work, then calls its argument.
    using WaitTask = std::function<void(std::function<void()>)>;

    bool canCheck() const { return false; }
    const std::optional<std::string>& unavailableReason() const { return unavailableReason_; }
    bool preparingForRelaunch() const { return preparing_; }
    bool started() const { return started_; }

    // Starts the update controller once; a second call does nothing.
    void start(MayInstall mayInstall, PrepareForRelaunch prepareForRelaunch);

    // False at once while a preparation is under way; otherwise marks the
    // relaunch as being prepared, waits for the task and answers true unless
    // the cycle was cancelled meanwhile.
    void prepare(const WaitTask& after, Reply then);

    // The update cycle ended: work is allowed again.
    void finishCycle();

private:
    bool started_ = false;
    bool preparing_ = false;
    unsigned cycle_ = 0;
    std::optional<std::string> unavailableReason_;
    MayInstall mayInstall_;
    PrepareForRelaunch prepareForRelaunch_;
};

}  // namespace tarnwick
