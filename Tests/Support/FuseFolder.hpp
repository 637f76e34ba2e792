#pragma once

#include <sys/types.h>

#include <string>

namespace tarnwick::test {

// A folder mounted by bindfs as the user (FUSE), its daemon run in the
// foreground so that a test can stop it; resumed and unmounted when the value
// goes. Declared after what waits on it, so that it is resumed first.
class FuseFolder {
public:
    FuseFolder(const std::string& source, std::string mountPoint);
    ~FuseFolder();
    FuseFolder(const FuseFolder&) = delete;
    FuseFolder& operator=(const FuseFolder&) = delete;

    // Whether the mount table lists it.
    bool mounted() const;
    // Stops the daemon (SIGSTOP): every look at the folder waits until it is resumed.
    bool stop() const;

private:
    std::string point_;
    pid_t pid_ = -1;
};

}  // namespace tarnwick::test
