#pragma once

#include <string>
#include <sys/types.h>

namespace tarnwick::test {

// A private Xvfb for the life of the value. display() is its name (":N"),
// empty when the server could not be started.
class XServer {
public:
    XServer();
    ~XServer();
    XServer(const XServer&) = delete;
    XServer& operator=(const XServer&) = delete;

    const std::string& display() const { return display_; }

private:
    pid_t pid_ = -1;
    std::string display_;
};

}  // namespace tarnwick::test
