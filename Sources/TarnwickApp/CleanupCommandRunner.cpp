/*
 * Looks up a clean command's tool, starts it directly without a shell and supervises it up to a
 * deadline, turning each outcome into a message for the user. run is the gate: it checks
 * availability and the catalogue, while execute checks neither. Inside execute one Resources
 * object owns the pipe, the spawn settings and the copied strings, so an early return at any step
 * releases them. The child gets the search path built here as its own PATH. Two atomics hold the
 * overrides that tests may set.
 */
#include "CleanupCommandRunner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>

#include <QString>

#include "Foundation/TarnwickPaths.hpp"
#include "Platform/FileStatus.hpp"

extern char** environ;

namespace tarnwick {

namespace {

// Splits at colons and drops empty pieces, so callers may read front() of each piece: /a::/b gives
// /a and /b.
std::vector<std::string> pieces(const std::string& path) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t end = std::min(path.find(':', start), path.size());
        if (end > start) out.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// Monotonic, so setting the system clock during a command neither shortens nor extends its time
// limit.
double uptime() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Everything one execution makes, released in every case.
struct Resources {
    int pipe[2] = {-1, -1};
    // Destroying spawn settings that were never initialised is undefined, so each flag is set only
    // once its init has succeeded.
    bool actionsMade = false;
    bool attributesMade = false;
    posix_spawn_file_actions_t actions{};
    posix_spawnattr_t attributes{};
    std::vector<char*> strings;

    ~Resources() {
        for (char* s : strings) std::free(s);
        if (attributesMade) posix_spawnattr_destroy(&attributes);
        if (actionsMade) posix_spawn_file_actions_destroy(&actions);
        for (int fd : pipe)
            if (fd >= 0) ::close(fd);
    }
    // The -1 keeps the destructor from closing the same number again, when it may already belong
    // to another file.
    void closeWrite() {
        if (pipe[1] >= 0) ::close(pipe[1]);
        pipe[1] = -1;
    }
};

CleanupCommandResult failure(const std::string& label, const std::string& message) { return {label, message}; }

// -1 leaves the decision to the process; 0 refuses and 1 allows.
std::atomic<int> testAnswer{-1};
// Zero means no override.
std::atomic<double> testTimeLimit{0.0};

}  // namespace

const std::vector<std::string>& CleanupCommandRunner::homeToolFolders() {
    static const std::vector<std::string> folders = {".local/bin", ".cargo/bin", "go/bin"};
    return folders;
}

std::string CleanupCommandRunner::searchPath() {
    const char* userPath = std::getenv("PATH");
    // An unset PATH leaves a leading colon, whose empty piece is dropped below.
    std::string path = std::string(userPath ? userPath : "") + ":" + fixedFolders;
    const std::string home = TarnwickPaths::homeDirectory();
    for (const auto& folder : homeToolFolders()) path += ":" + home + "/" + folder;
    std::string kept;
    for (const auto& piece : pieces(path)) {
        // A relative piece would mean another folder in the child, which starts in the home
        // folder.
        if (piece.front() != '/') continue;
        kept += (kept.empty() ? "" : ":") + piece;
    }
    return kept;
}

std::optional<std::string> CleanupCommandRunner::resolve(const std::string& tool, const std::string& path) {
    for (const auto& piece : pieces(path)) {
        if (piece.front() != '/') continue;
        const std::string candidate = piece + "/" + tool;
        sys::FileStatus status;
        // Searchable folders pass the X_OK test as well, so they are ruled out first.
        if (sys::stat(candidate, &status) != 0 || S_ISDIR(status.mode)) continue;
        if (sys::access(candidate, X_OK) == 0) return candidate;
    }
    return std::nullopt;
}

CleanupCommandResult CleanupCommandRunner::run(const CleanupCommand& command, const std::string& executable) {
    const auto known = CleanupCommand::supported(command.text);
    // The whole struct is compared because its fields can be filled freely: a catalogued text with
    // other arguments is refused too.
    if (!CleanupCommandAvailability::allowed() || !known || !(*known == command))
        return failure(command.text, "Command execution is not available in this edition or context.");
    const double testLimit = testTimeLimit.load();
    return execute(executable, command.arguments, command.text, testLimit > 0 ? testLimit : timeLimitSeconds);
}

void CleanupCommandRunner::setTimeLimitForTesting(std::optional<double> seconds) {
    testTimeLimit.store(seconds ? *seconds : 0.0);
}

CleanupCommandResult CleanupCommandRunner::execute(const std::string& executable,
                                                   const std::vector<std::string>& arguments,
                                                   const std::string& label, double timeout) {
    Resources r;
    // Close-on-exec keeps the pipe out of programs started elsewhere in the process; the
    // nonblocking read end lets the loop below return to its deadline when the command prints
    // nothing.
    if (::pipe2(r.pipe, O_CLOEXEC) != 0 || ::fcntl(r.pipe[0], F_SETFL, ::fcntl(r.pipe[0], F_GETFL) | O_NONBLOCK) != 0)
        return failure(label, "Could not configure command output.");
    if (posix_spawn_file_actions_init(&r.actions) != 0)
        return failure(label, "Could not configure command file actions.");
    r.actionsMade = true;
    if (posix_spawnattr_init(&r.attributes) != 0) return failure(label, "Could not configure command attributes.");
    r.attributesMade = true;

    sigset_t none;
    sigset_t defaults;
    // The child starts with no signal blocked and default handling, whatever this process has set.
    // SIGKILL and SIGSTOP are left out because their handling cannot be changed.
    sigemptyset(&none);
    sigfillset(&defaults);
    sigdelset(&defaults, SIGKILL);
    sigdelset(&defaults, SIGSTOP);
    // Linux has no close-on-exec default flag: the file actions close every
    // descriptor above standard error in the child instead.
    const std::string home = TarnwickPaths::homeDirectory();
    // Group 0 makes the child the leader of a new group numbered like its pid, which kill(-child)
    // below relies on. Input comes from /dev/null, so a command that asks a question reads end of
    // file instead of waiting; output and errors share the pipe.
    if (posix_spawnattr_setflags(&r.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                                    POSIX_SPAWN_SETPGROUP) != 0 ||
        posix_spawnattr_setpgroup(&r.attributes, 0) != 0 || posix_spawnattr_setsigmask(&r.attributes, &none) != 0 ||
        posix_spawnattr_setsigdefault(&r.attributes, &defaults) != 0 ||
        posix_spawn_file_actions_addopen(&r.actions, 0, "/dev/null", O_RDONLY, 0) != 0 ||
        posix_spawn_file_actions_adddup2(&r.actions, r.pipe[1], 1) != 0 ||
        posix_spawn_file_actions_adddup2(&r.actions, r.pipe[1], 2) != 0 ||
        posix_spawn_file_actions_addchdir_np(&r.actions, home.c_str()) != 0)
        return failure(label, "Could not configure an isolated command process.");
    // File actions run in the order added: the closes must follow the dup2 calls, which still need
    // the write end. Numbers below 3 are spared because they are the standard streams by then.
    if ((r.pipe[0] >= 3 && posix_spawn_file_actions_addclose(&r.actions, r.pipe[0]) != 0) ||
        (r.pipe[1] >= 3 && posix_spawn_file_actions_addclose(&r.actions, r.pipe[1]) != 0) ||
        posix_spawn_file_actions_addclosefrom_np(&r.actions, 3) != 0)
        return failure(label, "Could not isolate command descriptors.");

    std::map<std::string, std::string> environment;
    // Going through a map leaves one value for each name, so the PATH and CI set below replace
    // inherited ones instead of standing beside them.
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string text = *entry;
        const std::size_t equals = text.find('=');
        if (equals == std::string::npos) continue;
        environment[text.substr(0, equals)] = text.substr(equals + 1);
    }
    environment["PATH"] = searchPath();
    environment["CI"] = "1";

    std::vector<std::string> argv{executable};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<char*> argvC;
    std::vector<char*> envC;
    // posix_spawn takes writable character pointers, hence the copies; r.strings owns them until
    // execute returns.
    auto copy = [&r](const std::string& text, std::vector<char*>& into) {
        char* s = ::strdup(text.c_str());
        if (!s) return false;
        r.strings.push_back(s);
        into.push_back(s);
        return true;
    };
    for (const auto& word : argv)
        if (!copy(word, argvC)) return failure(label, "Could not allocate command arguments.");
    for (const auto& [key, value] : environment)
        if (!copy(key + "=" + value, envC)) return failure(label, "Could not allocate command arguments.");
    argvC.push_back(nullptr);
    envC.push_back(nullptr);

    pid_t child = 0;
    const int spawned = posix_spawn(&child, executable.c_str(), &r.actions, &r.attributes, argvC.data(), envC.data());
    // posix_spawn returns its error number; errno is not the place to look.
    if (spawned != 0) return failure(label, "Could not start: " + std::string(std::strerror(spawned)));

    // While this process holds the write end, reading can never reach end of file.
    r.closeWrite();
    const double start = uptime();
    std::string output;
    bool timedOut = false;
    bool supervisionFailed = false;
    char buffer[readBuffer];
    // Bytes beyond the cap are read but thrown away, so a talkative command does not block on a
    // full pipe. With 30000 bytes held and 8192 arriving, 2768 are kept.
    auto keep = [&output](const char* data, std::size_t count) {
        const std::size_t room = outputCap - std::min(output.size(), outputCap);
        output.append(data, std::min(room, count));
    };
    for (;;) {
        siginfo_t info{};
        // WNOWAIT leaves the ended child unreaped, so its pid and group number cannot be reused
        // before the kill below. While it runs, WNOHANG leaves si_pid at zero.
        if (::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
            if (errno == EINTR) continue;
            supervisionFailed = true;
            break;
        }
        if (info.si_pid == child) break;
        // Asked after the exit check, so a command found ended at the deadline still counts as
        // finished.
        if (start + timeout <= uptime()) {
            timedOut = true;
            break;
        }
        // End of file here means that the command closed its output but still runs. poll would
        // return at once in that state, so that branch sleeps instead.
        const ssize_t got = ::read(r.pipe[0], buffer, sizeof buffer);
        if (got > 0) {
            keep(buffer, static_cast<std::size_t>(got));
        } else if (got == 0) {
            ::usleep(100'000);
        } else {
            pollfd readable{r.pipe[0], POLLIN, 0};
            ::poll(&readable, 1, 100);
        }
    }

    int status = 0;
    // After a failed wait the pid may no longer be this child's, so nothing is killed and the
    // message says that it may still be running.
    if (!supervisionFailed) {
        // Whatever the command left running in its group goes with it.
        ::kill(-child, SIGKILL);
        pid_t waited = 0;
        do {
            waited = ::waitpid(child, &status, 0);
        } while (waited < 0 && errno == EINTR);
        if (waited != child) supervisionFailed = true;
    }
    // Collects what was written between the last read and the end; an empty pipe ends the loop
    // instead of blocking it.
    while (output.size() < outputCap) {
        const std::size_t room = std::min(readBuffer, outputCap - output.size());
        const ssize_t got = ::read(r.pipe[0], buffer, room);
        if (got <= 0) break;
        output.append(buffer, static_cast<std::size_t>(got));
    }

    // The order matters: a command killed at the deadline also has a nonzero status. The number
    // shown is the signal for a killed command and the exit code otherwise, so exit 2 gives
    // "status 2".
    std::string message;
    if (supervisionFailed)
        message = "Could not supervise the command. It may still be running; check Terminal before retrying.";
    else if (timedOut)
        message = "Timed out; the command process group was stopped. Cleanup may be partial.";
    else if (status != 0)
        message = "Command failed (status " +
                  std::to_string(WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status)) +
                  "). Cleanup may be partial.";
    else
        message = "Command completed.";
    // Invalid UTF-8 shows as replacement characters, never dropped.
    const std::string text = QString::fromUtf8(output.data(), static_cast<qsizetype>(output.size())).toStdString();
    if (!text.empty()) message += "\n\n" + text;
    if (output.size() == outputCap) message += "\n[Output truncated]";
    return {label, message};
}

bool CleanupCommandAvailability::decide(bool root, bool sandboxVariable, bool flatpakInfo) {
    return !root && !sandboxVariable && !flatpakInfo;
}

bool CleanupCommandAvailability::allowed() {
    // Read on each call, ahead of the cached decision, so tests can still change the answer after
    // the first call.
    const int answer = testAnswer.load();
    if (answer >= 0) return answer == 1;
    static const bool decided = [] {
        sys::FileStatus status;
        return decide(::geteuid() == 0, std::getenv("APP_SANDBOX_CONTAINER_ID") != nullptr,
                      sys::stat("/.flatpak-info", &status) == 0);
    }();
    return decided;
}

void CleanupCommandAvailability::setForTesting(std::optional<bool> answer) {
    testAnswer.store(answer ? (*answer ? 1 : 0) : -1);
}

}  // namespace tarnwick
