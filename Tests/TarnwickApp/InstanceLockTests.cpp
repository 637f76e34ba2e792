#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "InstanceLock.hpp"
#include "Support/TestVolumes.hpp"

extern char** environ;

namespace tarnwick::test {
namespace {

using Outcome = InstanceLock::Outcome;

// One holder per support folder at a time; the lock goes with its holder,
// and a program the holder starts (a cleanup command) does not keep it.
TEST(InstanceLock, OneHolderPerSupportFolder) {
    TempDir support;
    auto first = std::make_unique<InstanceLock>(support.path());
    EXPECT_FALSE(first->held());
    ASSERT_EQ(first->tryTake(), Outcome::taken);
    EXPECT_TRUE(first->held());
    EXPECT_EQ(first->tryTake(), Outcome::taken) << "taking it again while held";
    EXPECT_EQ(first->path(), support / "app.lock");

    InstanceLock second(support.path());
    EXPECT_EQ(second.tryTake(), Outcome::heldElsewhere);
    EXPECT_FALSE(second.held());
    TempDir other;
    EXPECT_EQ(InstanceLock(other.path()).tryTake(), Outcome::taken) << "another support folder";

    pid_t command = 0;
    char sleepProgram[] = "sleep";
    char seconds[] = "30";
    char* arguments[] = {sleepProgram, seconds, nullptr};
    ASSERT_EQ(::posix_spawnp(&command, "sleep", nullptr, nullptr, arguments, environ), 0);
    first.reset();
    // A process that another test's thread forks keeps the lock until it
    // execs; the command, which sleeps on, would keep it far longer.
    Outcome after = second.tryTake();
    for (int i = 0; i < 500 && after == Outcome::heldElsewhere; ++i) {
        ::usleep(10'000);
        after = second.tryTake();
    }
    EXPECT_EQ(after, Outcome::taken) << "the program the holder started keeps nothing";
    ::kill(command, SIGKILL);
    ::waitpid(command, nullptr, 0);

    EXPECT_EQ(InstanceLock(support / "missing").tryTake(), Outcome::unavailable);
}

}  // namespace
}  // namespace tarnwick::test
