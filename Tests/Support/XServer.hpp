#pragma once

#include <string>

#include "Support/ServerProcess.hpp"

namespace tarnwick::test {

// A private Xvfb for the life of the value. display() is its name (":N"),
// empty when the server could not be started.
class XServer {
public:
    XServer();

    const std::string& display() const { return display_; }

private:
    // Without -noreset the server would start over whenever its last client
    // left, refusing the next one meanwhile: a desktop always has clients.
    ServerProcess server_{{"Xvfb", "-displayfd", "3", "-screen", "0", "640x480x24", "-nolisten", "tcp", "-noreset"}};
    std::string display_;
};

}  // namespace tarnwick::test
