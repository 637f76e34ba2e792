#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace tarnwick::test {

// A server program started for a test that writes one line to descriptor 3
// once it is ready (its display or address), ended with SIGTERM when the
// value goes away. firstLine() is empty when it did not start within 30 s.
class ServerProcess {
public:
    explicit ServerProcess(const std::vector<std::string>& command);
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    const std::string& firstLine() const { return firstLine_; }

private:
    pid_t pid_ = -1;
    std::string firstLine_;
};

}  // namespace tarnwick::test
