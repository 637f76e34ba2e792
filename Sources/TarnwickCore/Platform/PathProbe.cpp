#include "Platform/PathProbe.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

namespace tarnwick::sys {

namespace {

struct Probes {
    std::mutex lock;
    std::condition_variable answered;
    std::set<std::string> underWay;
};

// Never destroyed: a look that hangs may outlive everything else.
Probes& probes() {
    static auto* shared = new Probes;
    return *shared;
}

}  // namespace

std::set<std::string> PathProbe::unanswered(const std::vector<std::string>& paths, double seconds) {
    Probes& state = probes();
    const auto until = std::chrono::steady_clock::now() +
                       std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
    std::unique_lock<std::mutex> hold(state.lock);
    for (const auto& path : paths) {
        if (!state.underWay.insert(path).second) continue;
        try {
            std::thread([path, &state] {
                // Opened, not only stat'd: a FUSE file system answers a stat
                // from the kernel's cache while its daemon does not answer.
                struct stat st {};
                const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
                if (fd >= 0) {
                    (void)::fstat(fd, &st);
                    ::close(fd);
                } else {
                    (void)::stat(path.c_str(), &st);
                }
                std::lock_guard<std::mutex> done(state.lock);
                state.underWay.erase(path);
                state.answered.notify_all();
            }).detach();
        } catch (const std::system_error&) {
            state.underWay.erase(path);  // no thread to spare: taken as answering, as before any look
        }
    }
    const auto waiting = [&](const std::string& path) { return state.underWay.count(path) != 0; };
    state.answered.wait_until(hold, until, [&] { return std::none_of(paths.begin(), paths.end(), waiting); });
    std::set<std::string> out;
    for (const auto& path : paths) {
        if (waiting(path)) out.insert(path);
    }
    return out;
}

}  // namespace tarnwick::sys
