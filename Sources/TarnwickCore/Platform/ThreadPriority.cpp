#include "Platform/ThreadPriority.hpp"

#include <cstdlib>
#include <cstring>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace tarnwick::sys {

namespace {

// From linux/ioprio.h, which glibc does not wrap.
constexpr int ioprioWhoProcess = 1;  // with a thread id, it names that thread
constexpr int ioprioClassShift = 13;
constexpr int ioprioClassBestEffort = 2;
constexpr int ioprioClassIdle = 3;

int ioprioValue(int ioClass, int level) { return (ioClass << ioprioClassShift) | level; }

bool priorityKeptNormal() {
    const char* value = std::getenv(normalPriorityVariable);
    return value != nullptr && std::strcmp(value, "1") == 0;
}

}  // namespace

void applyToCurrentThread(QualityOfService qos) {
    if (priorityKeptNormal()) return;
    const pid_t tid = static_cast<pid_t>(::syscall(SYS_gettid));
    const int io = qos == QualityOfService::background ? ioprioValue(ioprioClassIdle, 0)
                                                       : ioprioValue(ioprioClassBestEffort, 7);
    (void)::syscall(SYS_ioprio_set, ioprioWhoProcess, tid, io);
    // On Linux, setpriority with a thread id changes only that thread.
    (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), qos == QualityOfService::background ? 19 : 10);
}

}  // namespace tarnwick::sys
