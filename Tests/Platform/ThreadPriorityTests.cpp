#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <thread>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "Platform/ThreadPriority.hpp"
#include "Support/TestVolumes.hpp"

namespace tarnwick {
namespace {

using sys::QualityOfService;

struct Priority {
    int nice = 0;
    int io = 0;  // class << 13 | level, as the kernel reports it
};

Priority ofThisThread() {
    const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
    errno = 0;
    Priority p;
    p.nice = ::getpriority(PRIO_PROCESS, tid);
    p.io = static_cast<int>(::syscall(SYS_ioprio_get, 1 /* a process, or with a thread id that thread */, tid));
    return p;
}

// What a fresh thread has before and after it applies the quality of service.
std::pair<Priority, Priority> appliedOnAFreshThread(QualityOfService qos) {
    std::pair<Priority, Priority> seen;
    std::thread([&] {
        seen.first = ofThisThread();
        sys::applyToCurrentThread(qos);
        seen.second = ofThisThread();
    }).join();
    return seen;
}

// Background work yields CPU and disk to everything else; the test command's
// variable keeps a worker as it was started, and nothing else does.
TEST(ThreadPriority, BackgroundAndUtilityLowerTheThreadUnlessKeptNormal) {
    constexpr int idleClass = 3 << 13;
    constexpr int bestEffortLevel7 = (2 << 13) | 7;
    struct Case {
        std::optional<std::string> variable;
        QualityOfService qos;
        bool lowered;
        int nice;
        int io;
    };
    const Case cases[] = {
        {std::nullopt, QualityOfService::background, true, 19, idleClass},
        {std::nullopt, QualityOfService::utility, true, 10, bestEffortLevel7},
        {"0", QualityOfService::background, true, 19, idleClass},
        {"", QualityOfService::utility, true, 10, bestEffortLevel7},
        {"1", QualityOfService::background, false, 0, 0},
        {"1", QualityOfService::utility, false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.variable.value_or("(unset)") + (c.qos == QualityOfService::background ? " background" : " utility"));
        const test::ScopedEnv variable(sys::normalPriorityVariable, c.variable);
        const auto [before, after] = appliedOnAFreshThread(c.qos);
        if (c.lowered) {
            EXPECT_EQ(after.nice, std::max(before.nice, c.nice));
            EXPECT_EQ(after.io, c.io);
        } else {
            EXPECT_EQ(after.nice, before.nice);
            EXPECT_EQ(after.io, before.io);
        }
    }
}

}  // namespace
}  // namespace tarnwick
