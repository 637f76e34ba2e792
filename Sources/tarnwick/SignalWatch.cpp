#include "SignalWatch.hpp"

#include <cerrno>
#include <cmath>
#include <ctime>
#include <pthread.h>

#include "Platform/PosixError.hpp"

namespace tarnwick::cli {

SignalWatch::SignalWatch() {
    sigemptyset(&watched_);
    sigaddset(&watched_, SIGINT);
    sigaddset(&watched_, SIGTERM);
    int error = ::pthread_sigmask(SIG_BLOCK, &watched_, &previous_);
    if (error != 0) throw PosixError("block SIGINT and SIGTERM", error);
}

SignalWatch::~SignalWatch() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

std::optional<int> SignalWatch::wait(double seconds) const {
    timespec timeout{};
    timeout.tv_sec = static_cast<time_t>(seconds);
    timeout.tv_nsec = static_cast<long>(std::fmod(seconds, 1.0) * 1e9);
    for (;;) {
        int number = ::sigtimedwait(&watched_, nullptr, &timeout);
        if (number > 0) return number;
        if (errno == EINTR) continue;
        return std::nullopt;
    }
}

}  // namespace tarnwick::cli
