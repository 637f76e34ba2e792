#include "Platform/PathProbe.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace tarnwick::sys {

namespace {

struct Probes {
    std::mutex lock;
    std::condition_variable answered;
    std::set<std::string> underWay;
    std::function<void(const std::string&)> lookHook;
    std::function<void(const std::string&)> askHook;
};

// Never destroyed: a look that hangs may outlive everything else.
Probes& probes() {
    static auto* shared = new Probes;
    return *shared;
}

// One look at a path: whether it found something there.
using Look = bool (*)(const std::string& path);

bool opened(const std::string& path) {
    // Opened, not only stat'd: a FUSE file system answers a stat from the
    // kernel's cache while its daemon does not answer.
    struct stat st {};
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return ::stat(path.c_str(), &st) == 0;
    (void)::fstat(fd, &st);
    ::close(fd);
    return true;
}

bool named(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Looks at each path on a thread of its own and waits for the looks until
// `seconds` pass without any of them answering; answers the paths still
// waiting, and puts those whose look found something into `found`.
std::set<std::string> lookAt(const std::vector<std::string>& paths, double seconds, Look look,
                             std::set<std::string>* found) {
    Probes& state = probes();
    const auto limit = std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
    // Shared with the looks, which may end after this call.
    const auto answers = std::make_shared<std::set<std::string>>();
    std::unique_lock<std::mutex> hold(state.lock);
    const auto waiting = [&](const std::string& path) { return state.underWay.count(path) != 0; };
    // Paths whose look of an earlier call is under way: its answer went to
    // that call, and it read the path before this one asked, so each gets a
    // look of this call's own once that one answered.
    std::set<std::string> behind;
    const auto start = [&](const std::string& path) {
        if (!state.underWay.insert(path).second) {
            behind.insert(path);
        } else {
            try {
                std::thread([path, look, answers, &state, hook = state.lookHook] {
                    if (hook) hook(path);
                    const bool there = look(path);
                    std::lock_guard<std::mutex> done(state.lock);
                    if (there) answers->insert(path);
                    state.underWay.erase(path);
                    state.answered.notify_all();
                }).detach();
            } catch (const std::system_error&) {
                // No thread to spare: taken as answering, and as finding nothing.
                state.underWay.erase(path);
            }
        }
        if (state.askHook) state.askHook(path);
    };
    for (const auto& path : std::set<std::string>(paths.begin(), paths.end())) start(path);
    const auto left = [&] { return std::count_if(paths.begin(), paths.end(), waiting); };
    const auto freed = [&] { return std::any_of(behind.begin(), behind.end(), [&](const auto& p) { return !waiting(p); }); };
    // A hanging file system stops answering; a busy machine answers slowly,
    // one look after another, and together they may take far longer than
    // one hang's limit. So the limit counts from the latest answer.
    for (auto before = left(); before != 0;) {
        const auto until = std::chrono::steady_clock::now() + limit;
        if (!state.answered.wait_until(hold, until, [&] { return left() < before || freed(); })) break;
        for (auto it = behind.begin(); it != behind.end();) {
            if (waiting(*it)) {
                ++it;
                continue;
            }
            const std::string path = *it;
            it = behind.erase(it);
            start(path);
        }
        before = left();
    }
    std::set<std::string> out;
    for (const auto& path : paths) {
        if (waiting(path)) out.insert(path);
    }
    if (found) {
        for (const auto& path : *answers) found->insert(path);
    }
    return out;
}

}  // namespace

std::set<std::string> PathProbe::unanswered(const std::vector<std::string>& paths, double seconds) {
    return lookAt(paths, seconds, opened, nullptr);
}

std::set<std::string> PathProbe::present(const std::vector<std::string>& paths, double seconds) {
    std::set<std::string> found;
    (void)lookAt(paths, seconds, named, &found);
    return found;
}

void PathProbe::onLookForTesting(std::function<void(const std::string&)> hook) {
    Probes& state = probes();
    std::lock_guard<std::mutex> hold(state.lock);
    state.lookHook = std::move(hook);
}

void PathProbe::onAskForTesting(std::function<void(const std::string&)> hook) {
    Probes& state = probes();
    std::lock_guard<std::mutex> hold(state.lock);
    state.askHook = std::move(hook);
}

bool PathProbe::anyWaiting() {
    Probes& state = probes();
    std::lock_guard<std::mutex> hold(state.lock);
    return !state.underWay.empty();
}

}  // namespace tarnwick::sys
