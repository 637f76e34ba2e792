#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

#include "AppFixture.hpp"
#include "QuitSignals.hpp"

namespace tarnwick::test {
namespace {

// How many one-byte writes a channel like the handler's takes before it is full.
int channelCapacity() {
    int ends[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends) != 0) return -1;
    const char byte = 1;
    int written = 0;
    while (::write(ends[0], &byte, 1) == 1) ++written;
    const bool full = errno == EAGAIN;
    ::close(ends[0]);
    ::close(ends[1]);
    return full ? written : -1;
}

// A signal may come between any call and its look at errno: the handler
// leaves errno as it found it, also when its own write fails because the
// requests already fill the channel. The requests then become one Quit.
TEST(QuitSignals, KeepErrnoAndBecomeOneQuit) {
    const int capacity = channelCapacity();
    ASSERT_GT(capacity, 0);
    int quits = 0;
    QuitSignals quitSignals([&quits] { ++quits; });
    // Past the channel's capacity, so the later writes of the handler fail.
    for (int i = 0; i < capacity + 16; ++i) {
        const int sig = i % 2 == 0 ? SIGTERM : SIGINT;
        errno = EDOM;
        ASSERT_EQ(::raise(sig), 0);
        ASSERT_EQ(errno, EDOM) << "errno changed by the handler of signal " << sig << " at request " << i;
    }
    ASSERT_TRUE(spinUntil([&] { return quits > 0; }));
    EXPECT_EQ(quits, 1);
}

}  // namespace
}  // namespace tarnwick::test
