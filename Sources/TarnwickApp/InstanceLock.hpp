#pragma once

#include <string>

namespace tarnwick {

// One application per support folder: an exclusive lock on "app.lock" in
// the support folder, taken before the application starts anything and
// held until the process ends (the system lets go of it however the
// process ends). Two starts at once cannot both take it, so the one that
// does not hands over to the one that does.
class InstanceLock {
public:
    explicit InstanceLock(const std::string& supportDirectory);
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    enum class Outcome {
        taken,        // this process holds it now
        heldElsewhere,
        unavailable,  // the file cannot be opened or locked: no one holds it for this folder
    };

    // Tries once, without waiting; taking it again while held is taken.
    Outcome tryTake();
    bool held() const { return fd_ >= 0; }
    const std::string& path() const { return path_; }

private:
    std::string path_;
    int fd_ = -1;
};

}  // namespace tarnwick
