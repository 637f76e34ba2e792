#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "Support/TestVolumes.hpp"

namespace tarnwick::test {

// What a finished run of the tool gave.
struct ToolResult {
    int status = -1;       // the exit status; -1 when it ended by a signal
    int signal = 0;        // the ending signal, else 0
    std::string out;
    std::string err;
};

// The built `tarnwick` binary running in a child process, with its standard
// output and error going to files that the test can read while it runs. The
// child inherits this process's environment; ScopedEnv sets its variables.
class ToolProcess {
public:
    // With onTerminal, standard output is a pseudo-terminal whose output the
    // test collects. prepare runs in the child just before the tool starts;
    // when it answers false the child ends with status 125.
    explicit ToolProcess(const std::vector<std::string>& args, const std::string& workingFolder = {},
                         bool onTerminal = false, const std::function<bool()>& prepare = {});
    ~ToolProcess();  // kills a child that still runs
    ToolProcess(const ToolProcess&) = delete;
    ToolProcess& operator=(const ToolProcess&) = delete;

    // Runs the tool to its end.
    static ToolResult run(const std::vector<std::string>& args, const std::string& workingFolder = {},
                          const std::function<bool()>& prepare = {});
    // The same, as another user (the test runs as root).
    static ToolResult runAs(unsigned user, const std::vector<std::string>& args);

    pid_t pid() const { return pid_; }
    std::string out() const;
    std::string err() const;
    void signal(int number) const;
    // Gives the pseudo-terminal another width, as a resized terminal window
    // does, and tells the tool with SIGWINCH (it leads no session of the
    // terminal, so the kernel would not). False without a terminal.
    bool resizeTerminal(unsigned short columns) const;

    // Stops every thread of the child (SIGSTOP) and returns once each one is
    // stopped, so that what the test looks at then cannot move on before a
    // kill; false when the child has ended. resume() lets it go on.
    bool stopWhole() const;
    void resume() const;

    // Waits until standard output holds the text; false at the time-out or
    // when the child ended first.
    bool waitForOutput(const std::string& text, std::chrono::seconds timeout);
    // Waits for the end; nothing when the time-out passed first.
    std::optional<ToolResult> wait(std::chrono::seconds timeout);

private:
    bool reap(bool block);

    void collectTerminal();

    TempDir outputs_;
    pid_t pid_ = -1;
    int terminal_ = -1;
    mutable std::mutex terminalLock_;
    std::string terminalText_;  // terminalLock_
    std::thread terminalReader_;
    std::optional<int> rawStatus_;
};

}  // namespace tarnwick::test
