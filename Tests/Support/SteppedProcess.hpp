#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>

namespace tarnwick::test {

// A forked process driven step by step, as another program beside the test:
// each number sent runs step with it in the child, which answers with the
// result (one byte). Given a user, the child first drops to it (as root).
class SteppedProcess {
public:
    using Step = std::function<int(int)>;

    explicit SteppedProcess(Step step, std::optional<uid_t> user = std::nullopt);
    ~SteppedProcess();  // closes the pipes and waits for the child
    SteppedProcess(const SteppedProcess&) = delete;
    SteppedProcess& operator=(const SteppedProcess&) = delete;

    // The step's answer, or -1 when the process is gone.
    int run(int step);
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int to_ = -1;
    int from_ = -1;
};

}  // namespace tarnwick::test
