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
    sigaddset(&watched_, SIGINT);
    sigaddset(&watched_, SIGTERM);
    sigaddset(&watched_, SIGWINCH);
    sigaddset(&watched_, SIGUSR1);
    int error = ::pthread_sigmask(SIG_BLOCK, &watched_, &previous_);
    if (error != 0) throw PosixError("block SIGINT, SIGTERM, SIGWINCH and SIGUSR1", error);
}

SignalWatch::~SignalWatch() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

std::optional<int> SignalWatch::wait(double seconds) const {
    timespec timeout{};
    timeout.tv_sec = static_cast<time_t>(seconds);
    timeout.tv_nsec = static_cast<long>(std::fmod(seconds, 1.0) * 1e9);
    for (;;) {
        int number = ::sigtimedwait(&watched_, nullptr, &timeout);
        if (number == SIGUSR1) {
            // Pending signals come lowest number first, so a wake may come
            // before a SIGTERM sent earlier: that one is the answer then.
            sigset_t others = watched_;
            sigdelset(&others, SIGUSR1);
            const timespec now{};
            const int other = ::sigtimedwait(&others, nullptr, &now);
            if (other > 0) return other;
            return std::nullopt;
        }
        if (number > 0) return number;
        if (errno == EINTR) continue;
        return std::nullopt;
    }
}

void SignalWatch::wake() const { ::kill(::getpid(), SIGUSR1); }

}  // namespace tarnwick::cli
