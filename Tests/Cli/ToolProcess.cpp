/*
 * Starts the tool as a child process, gathers what it writes and waits for its end. Stderr goes to
 * a file; stdout goes to another file or, on request, to a pseudo-terminal that a thread drains
 * into terminalText_. reap stores the child's wait status in rawStatus_, and the waiting,
 * signalling and clean-up methods go by it to know whether the child has been collected. run and
 * runAs wrap construction and wait into one call.
 */
#include "ToolProcess.hpp"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <csignal>
#include <fcntl.h>
#include <grp.h>
#include <pty.h>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <thread>
#include <string>
#include <unistd.h>

#ifndef TARNWICK_BINARY
#error "TARNWICK_BINARY names the built tarnwick binary"
#endif

namespace tarnwick::test {

ToolProcess::ToolProcess(const std::vector<std::string>& args, const std::string& workingFolder, bool onTerminal,
                         const std::function<bool()>& prepare) {
    std::vector<std::string> words{TARNWICK_BINARY};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers refer to the strings in words, so words must not change from here until execv.
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    const std::string outPath = outputs_ / "out", errPath = outputs_ / "err";

    int terminalChild = -1;
    if (onTerminal) {
        winsize size{};
        size.ws_row = 24;
        size.ws_col = 200;
        if (::openpty(&terminal_, &terminalChild, nullptr, nullptr, &size) != 0)
            throw std::runtime_error("openpty failed");
        ::fcntl(terminal_, F_SETFD, FD_CLOEXEC);
    }
    // Made before the child starts, so a reader that polls them never finds them missing.
    for (const auto& path : {outPath, errPath}) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) throw std::runtime_error("cannot create " + path);
        ::close(fd);
    }
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    // The child leaves through _exit, so the parent's exit handlers and buffered output are not
    // run a second time. The status tells what failed: 126 the redirection or folder, 125 prepare,
    // 127 execv.
    if (pid_ == 0) {
        int out = terminalChild >= 0 ? terminalChild : ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int in = ::open("/dev/null", O_RDONLY);
        if (out < 0 || err < 0 || in < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0 || ::dup2(in, 0) < 0) _exit(126);
        if (!workingFolder.empty() && ::chdir(workingFolder.c_str()) != 0) _exit(126);
        // Runs after the output files are open, so a prepare that changes the user cannot make
        // those opens fail.
        if (prepare && !prepare()) _exit(125);
        ::execv(argv[0], argv.data());
        _exit(127);
    }
    // While the parent held the child's side open, the reader would never see the end and joining
    // it would hang.
    if (terminalChild >= 0) {
        ::close(terminalChild);
        terminalReader_ = std::thread([this] { collectTerminal(); });
    }
}

void ToolProcess::collectTerminal() {
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(terminal_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // EIO once the child's side is closed
        // Held for the append but not for the read, so out() isn't blocked while the child is
        // silent.
        std::lock_guard hold(terminalLock_);
        terminalText_.append(buffer, static_cast<std::size_t>(n));
    }
}

// The order matters: the child's death closes its side of the terminal, that ends the reader, and
// only then may the descriptor it reads from be closed.
ToolProcess::~ToolProcess() {
    if (pid_ > 0 && !rawStatus_) {
        ::kill(pid_, SIGKILL);
        reap(true);
    }
    if (terminalReader_.joinable()) terminalReader_.join();
    if (terminal_ >= 0) ::close(terminal_);
}

ToolResult ToolProcess::run(const std::vector<std::string>& args, const std::string& workingFolder,
                            const std::function<bool()>& prepare) {
    ToolProcess process(args, workingFolder, false, prepare);
    auto result = process.wait(std::chrono::seconds(120));
    if (!result) throw std::runtime_error("tarnwick did not end within " + std::to_string(120 * patience()) + " s");
    return *result;
}

ToolResult ToolProcess::runAs(unsigned user, const std::vector<std::string>& args) {
    // Groups go first and the user last, because after giving up root the process may no longer
    // change its groups. The user number also serves as the group number.
    return run(args, {}, [user] {
        return ::setgroups(0, nullptr) == 0 && ::setresgid(user, user, user) == 0 && ::setresuid(user, user, user) == 0;
    });
}

std::string ToolProcess::out() const {
    if (terminal_ >= 0) {
        std::lock_guard hold(terminalLock_);
        return terminalText_;
    }
    return readText(outputs_ / "out");
}
std::string ToolProcess::err() const { return readText(outputs_ / "err"); }

void ToolProcess::signal(int number) const {
    // Once the child is reaped its number may belong to another process, so no signal is sent.
    if (pid_ > 0 && !rawStatus_) ::kill(pid_, number);
}

bool ToolProcess::resizeTerminal(unsigned short columns) const {
    if (terminal_ < 0) return false;
    winsize size{};
    size.ws_row = 24;
    size.ws_col = columns;
    if (::ioctl(terminal_, TIOCSWINSZ, &size) != 0) return false;
    // Sent by hand, because the child was not given this terminal as its controlling terminal and
    // so the kernel doesn't notify it.
    signal(SIGWINCH);
    return true;
}

// A child's status can be collected once, so it is kept and later calls answer from it. False
// means it is still running or waitpid failed.
bool ToolProcess::reap(bool block) {
    if (rawStatus_) return true;
    int status = 0;
    pid_t got = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
    if (got == pid_) {
        rawStatus_ = status;
        return true;
    }
    return false;
}

bool ToolProcess::waitForOutput(const std::string& text, std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout * patience();
    while (std::chrono::steady_clock::now() < deadline) {
        if (out().find(text) != std::string::npos) return true;
        // The child may have written the text between the check above and its end, so the output
        // is looked at once more.
        if (reap(false)) return out().find(text) != std::string::npos;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

std::optional<ToolResult> ToolProcess::wait(std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout * patience();
    while (!reap(false)) {
        // The child keeps running after a timeout; the caller can signal it and wait again.
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (terminalReader_.joinable()) terminalReader_.join();  // everything the child wrote
    ToolResult result;
    if (WIFEXITED(*rawStatus_)) result.status = WEXITSTATUS(*rawStatus_);
    if (WIFSIGNALED(*rawStatus_)) result.signal = WTERMSIG(*rawStatus_);
    result.out = out();
    result.err = err();
    return result;
}

// SIGSTOP doesn't halt all threads at the same instant, so this polls their states until each live
// one is stopped. It has no time limit, and returns false when no live thread is left.
bool ToolProcess::stopWhole() const {
    if (::kill(pid_, SIGSTOP) != 0) return false;
    const std::string tasks = "/proc/" + std::to_string(pid_) + "/task";
    for (;;) {
        bool any = false, all = true;
        std::error_code gone;
        for (const auto& task : std::filesystem::directory_iterator(tasks, gone)) {
            std::ifstream in(task.path() / "stat");
            const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            // The name in parentheses may itself contain ") ", so the last one counts: in "12 (a)
            // b) T 1" the state is the T two characters on. A thread that ended meanwhile can give
            // empty text and is skipped.
            const auto close = stat.rfind(") ");
            if (close == std::string::npos || close + 2 >= stat.size()) continue;
            const char state = stat[close + 2];
            if (state == 'Z' || state == 'X') continue;
            any = true;
            all = all && (state == 'T' || state == 't');
        }
        if (!any) return false;
        if (all) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void ToolProcess::resume() const { ::kill(pid_, SIGCONT); }

}  // namespace tarnwick::test
