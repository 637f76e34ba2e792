#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "Platform/BusIdleSource.hpp"
#include "Platform/PowerFacts.hpp"
#include "Platform/TerminalIdleSource.hpp"
#include "Platform/XScreenSaverIdleSource.hpp"
#include "Support/FakeIdleBus.hpp"
#include "Support/OtherUser.hpp"
#include "Support/TestVolumes.hpp"
#include "Support/XServer.hpp"

namespace tarnwick {
namespace {

using test::FakeIdleBus;
using test::ScopedEnv;
using test::TempDir;
using test::XServer;

// The engine's queues ask for the idle time at the same moment; a real X
// server answers every one of them.
TEST(IdleTime, ManyThreadsAskTheXServerAtOnce) {
    XServer server;
    ASSERT_FALSE(server.display().empty()) << "Xvfb did not start";
    ScopedEnv display("DISPLAY", server.display());
    // No session bus: the X server is the source that answers.
    TempDir root;
    ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (root / "no-bus"));
    const sys::PowerFacts facts(root.path(), root / "dev");
    constexpr int threads = 16;
    constexpr int rounds = 25;
    std::atomic<int> answered{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> askers;
    for (int t = 0; t < threads; ++t) {
        askers.emplace_back([&] {
            while (!go.load()) std::this_thread::yield();
            for (int i = 0; i < rounds; ++i) {
                const auto idle = facts.idleSeconds(1e9);
                if (idle && *idle >= 0 && *idle < 3600) answered.fetch_add(1);
            }
        });
    }
    go = true;
    for (auto& asker : askers) asker.join();
    EXPECT_EQ(answered.load(), threads * rounds);
}

// The application draws through Xlib on a display of its own and sets up
// extensions there (a software rasterizer: shared memory) while the engine's
// queues ask for the idle time. Xlib's extension helpers keep records shared
// by every display of the process, freed when the last display using them
// closes: a question must not close such a display under the drawing thread.
TEST(IdleTime, QuestionsToTheXServerLeaveTheApplicationsDisplayAlone) {
    XServer server;
    ASSERT_FALSE(server.display().empty()) << "Xvfb did not start";
    ScopedEnv display("DISPLAY", server.display());
    ASSERT_NE(XInitThreads(), 0);
    const sys::XScreenSaverIdleSource source;
    constexpr int askers = 2;
    constexpr int rounds = 500;
    std::atomic<int> answered{0};
    std::atomic<int> drawn{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < askers; ++t) {
        threads.emplace_back([&] {
            while (!go.load()) std::this_thread::yield();
            for (int i = 0; i < rounds; ++i) {
                const auto idle = source.idleSeconds(0);
                if (idle && *idle >= 0 && *idle < 3600) answered.fetch_add(1);
            }
        });
    }
    threads.emplace_back([&] {
        while (!go.load()) std::this_thread::yield();
        for (int i = 0; i < rounds; ++i) {
            Display* drawing = XOpenDisplay(server.display().c_str());
            if (!drawing) continue;
            if (XShmQueryExtension(drawing)) drawn.fetch_add(1);
            XCloseDisplay(drawing);
        }
    });
    go = true;
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(answered.load(), askers * rounds);
    EXPECT_EQ(drawn.load(), rounds);
}

// The session's own services come first; the X server is asked only when
// neither answers.
TEST(IdleTime, SessionBusServicesAnswerBeforeTheXServer) {
    XServer server;
    ASSERT_FALSE(server.display().empty()) << "Xvfb did not start";
    ScopedEnv display("DISPLAY", server.display());
    struct Case {
        const char* name;
        std::optional<std::uint32_t> screenSaverSeconds;
        std::optional<std::uint64_t> mutterMilliseconds;
        double expected;  // negative: the X server's answer, below a minute
    };
    const Case cases[] = {
        {"screen saver alone", 4242, std::nullopt, 4242},
        {"screen saver before the idle monitor", 4242, 7'500'000, 4242},
        {"idle monitor in milliseconds", std::nullopt, 7'500'500, 7500.5},
        {"neither: the X server", std::nullopt, std::nullopt, -1},
    };
    for (const auto& c : cases) {
        FakeIdleBus bus(c.screenSaverSeconds, c.mutterMilliseconds);
        ASSERT_FALSE(bus.address().empty()) << c.name << ": no private bus";
        ScopedEnv session("DBUS_SESSION_BUS_ADDRESS", bus.address());
        TempDir root;
        const sys::PowerFacts facts(root.path(), root / "dev");
        const auto idle = facts.idleSeconds(1e9);
        ASSERT_TRUE(idle.has_value()) << c.name;
        if (c.expected >= 0) {
            EXPECT_EQ(*idle, c.expected) << c.name;
        } else {
            EXPECT_LT(*idle, 60) << c.name;
        }
    }
}

TEST(IdleTime, ManyThreadsAskTheSessionBusAtOnce) {
    FakeIdleBus bus(std::nullopt, 90'000);
    ASSERT_FALSE(bus.address().empty()) << "no private bus";
    const sys::BusIdleSource monitor(sys::BusIdleSource::Service::mutterIdleMonitor, bus.address());
    constexpr int threads = 12;
    constexpr int rounds = 10;
    std::atomic<int> answered{0};
    std::vector<std::thread> askers;
    for (int t = 0; t < threads; ++t) {
        askers.emplace_back([&] {
            for (int i = 0; i < rounds; ++i) {
                if (monitor.idleSeconds(0) == std::optional<double>(90.0)) answered.fetch_add(1);
            }
        });
    }
    for (auto& asker : askers) asker.join();
    EXPECT_EQ(answered.load(), threads * rounds);
}

// A source that cannot be reached answers nothing, at once.
TEST(IdleTime, UnreachableSourcesAnswerNothing) {
    TempDir root;
    ScopedEnv display("DISPLAY", std::nullopt);
    const std::string noBus = "unix:path=" + (root / "no-bus");
    FakeIdleBus screenSaverOnly(10, std::nullopt);
    ASSERT_FALSE(screenSaverOnly.address().empty()) << "no private bus";
    using Service = sys::BusIdleSource::Service;
    EXPECT_EQ(sys::BusIdleSource(Service::screenSaver, noBus).idleSeconds(0), std::nullopt);
    EXPECT_EQ(sys::BusIdleSource(Service::loginSession, noBus).idleSeconds(0), std::nullopt);
    EXPECT_EQ(sys::BusIdleSource(Service::mutterIdleMonitor, screenSaverOnly.address()).idleSeconds(0), std::nullopt);
    EXPECT_EQ(sys::BusIdleSource(Service::loginSession, screenSaverOnly.address()).idleSeconds(0), std::nullopt);
    EXPECT_EQ(sys::XScreenSaverIdleSource().idleSeconds(0), std::nullopt);
    EXPECT_EQ(sys::XScreenSaverIdleSource(":" + std::to_string(9999)).idleSeconds(0), std::nullopt);
}

// As who(1) counts: the newest access of the user's own consoles and
// pseudo-terminals; serial lines and plain files do not count.
// Making terminal device nodes (mknod) needs root.
TEST(IdleTimeAsRoot, TerminalsTellTheNewestAccess) {
    TARNWICK_REQUIRE_ROOT("making terminal device nodes");
    TempDir dev;
    const double now = 2'000'000'000;
    struct Entry {
        const char* path;
        bool device;
        double secondsAgo;
    };
    const Entry entries[] = {
        {"pts/5", true, 120}, {"tty3", true, 30}, {"ttyS0", true, 1}, {"pts/9", false, 2}, {"tty", true, 3},
    };
    std::filesystem::create_directories(dev / "pts");
    for (const auto& e : entries) {
        const std::string path = dev / e.path;
        if (e.device) {
            ASSERT_EQ(::mknod(path.c_str(), S_IFCHR | 0620, ::makedev(136, 99)), 0) << path;
        } else {
            test::makeFile(dev.path(), e.path, "x");
        }
        const double at = now - e.secondsAgo;
        const timespec times[2] = {{static_cast<time_t>(at), 0}, {static_cast<time_t>(at), 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
    }
    EXPECT_EQ(sys::TerminalIdleSource(dev.path()).idleSeconds(now), 30);
    TempDir empty;
    EXPECT_EQ(sys::TerminalIdleSource(empty.path()).idleSeconds(now), std::nullopt);
}

}  // namespace
}  // namespace tarnwick
