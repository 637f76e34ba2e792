/*
 * Blocks a fixed set of signals in the constructing thread, then collects them with sigtimedwait,
 * so no handler runs. The three public waits differ only in the set they give waitFor and in the
 * wake-up that ends it without a result. The sets of waitBesideStops and waitForStop do not
 * overlap, so two threads can sit in them at once without taking each other's signals.
 */
#include "SignalWatch.hpp"

#include <cerrno>
#include <cmath>
#include <ctime>
#include <pthread.h>
#include <unistd.h>

#include "Platform/PosixError.hpp"

namespace tarnwick::cli {

SignalWatch::SignalWatch() {
    sigemptyset(&watched_);
    for (const int number : {SIGINT, SIGTERM, SIGWINCH, SIGUSR1, SIGUSR2}) sigaddset(&watched_, number);
    int error = ::pthread_sigmask(SIG_BLOCK, &watched_, &previous_);
    if (error != 0) throw PosixError("block SIGINT, SIGTERM, SIGWINCH, SIGUSR1 and SIGUSR2", error);
}

SignalWatch::~SignalWatch() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

std::optional<int> SignalWatch::wait(double seconds) const {
    sigset_t set = watched_;
    // Taking SIGUSR2 here would swallow an endStopWait meant for waitForStop.
    sigdelset(&set, SIGUSR2);
    return waitFor(set, SIGUSR1, seconds);
}

std::optional<int> SignalWatch::waitBesideStops(double seconds) const {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGWINCH);
    sigaddset(&set, SIGUSR1);
    return waitFor(set, SIGUSR1, seconds);
}

std::optional<int> SignalWatch::waitForStop(double seconds) const {
    sigset_t set;
    sigemptyset(&set);
    for (const int number : {SIGINT, SIGTERM, SIGUSR2}) sigaddset(&set, number);
    return waitFor(set, SIGUSR2, seconds);
}

std::optional<int> SignalWatch::waitFor(const sigset_t& set, int wake, double seconds) const {
    timespec timeout{};
    timeout.tv_sec = static_cast<time_t>(seconds);
    timeout.tv_nsec = static_cast<long>(std::fmod(seconds, 1.0) * 1e9);
    for (;;) {
        int number = ::sigtimedwait(&set, nullptr, &timeout);
        if (number == wake) {
            // Pending signals come lowest number first, so a wake may come
            // before a SIGTERM sent earlier: that one is the answer then.
            sigset_t others = set;
            sigdelset(&others, wake);
            const timespec now{};
            // The zero time-out makes this a poll: with SIGUSR1 (10) and SIGTERM (15) both pending
            // on Linux, the first call gives 10 and this one 15.
            const int other = ::sigtimedwait(&others, nullptr, &now);
            if (other > 0) return other;
            return std::nullopt;
        }
        if (number > 0) return number;
        if (errno == EINTR) continue;
        return std::nullopt;
    }
}

// The signal stays pending while it is blocked, so a wake sent before the wait begins still ends
// it.
void SignalWatch::wake() const { ::kill(::getpid(), SIGUSR1); }

void SignalWatch::endStopWait() const { ::kill(::getpid(), SIGUSR2); }

}  // namespace tarnwick::cli
