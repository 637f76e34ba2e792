#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Platform/PathProbe.hpp"
#include "Support/TestVolumes.hpp"

namespace tarnwick {
namespace {

// Holds each look until the look before it in `order` has answered and a
// while more has passed, as looks on a busy machine answer one after
// another; a path left out of `order` is held until the end of the value.
// The looks share its state, since a held one outlives the probe's call.
class SlowLooks {
public:
    SlowLooks(std::vector<std::string> order, std::chrono::milliseconds step)
        : turns_(std::make_shared<Turns>(std::move(order), step)) {
        sys::PathProbe::onLookForTesting([turns = turns_](const std::string& path) { turns->look(path); });
    }
    ~SlowLooks() {
        sys::PathProbe::onLookForTesting(nullptr);
        std::lock_guard<std::mutex> hold(turns_->lock);
        turns_->released = true;
        turns_->turn.notify_all();
    }
    SlowLooks(const SlowLooks&) = delete;
    SlowLooks& operator=(const SlowLooks&) = delete;

private:
    struct Turns {
        Turns(std::vector<std::string> o, std::chrono::milliseconds s) : order(std::move(o)), step(s) {}
        void look(const std::string& path) {
            std::unique_lock<std::mutex> hold(lock);
            const auto at = std::find(order.begin(), order.end(), path);
            if (at == order.end()) {
                turn.wait(hold, [&] { return released; });
                return;
            }
            const auto mine = static_cast<std::size_t>(at - order.begin());
            turn.wait(hold, [&] { return next == mine || released; });
            hold.unlock();
            std::this_thread::sleep_for(step);
            hold.lock();
            ++next;
            turn.notify_all();
        }
        std::mutex lock;
        std::condition_variable turn;
        const std::vector<std::string> order;
        const std::chrono::milliseconds step;
        std::size_t next = 0;
        bool released = false;
    };
    std::shared_ptr<Turns> turns_;
};

// Looks that keep answering, one after another, each well within the limit,
// are all waited for however long they take together, while a look that
// never answers still ends the wait and alone counts as not answering.
TEST(PathProbe, LooksThatKeepAnsweringAreWaitedForAndOnlyAHangingOneIsLeftOut) {
    test::TempDir dir;
    std::vector<std::string> answering;
    for (int i = 0; i < 8; ++i) answering.push_back(test::makeFile(dir.path(), test::numberedName("f", i), "x"));
    std::vector<std::string> order = answering;
    order.push_back(dir.path() + "/missing");
    const std::set<std::string> found(answering.begin(), answering.end());
    struct Case {
        const char* what;
        const char* hanging;  // a path no look answers for, if any
        bool present;         // present() or else unanswered()
        std::set<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"present, every look answers", nullptr, true, found},
        {"present, one look hangs", "hanging-1", true, found},
        {"unanswered, one look hangs", "hanging-2", false, {dir.path() + "/hanging-2"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> paths = order;
        if (c.hanging) paths.push_back(test::makeFile(dir.path(), c.hanging, "x"));
        // Together the answering looks take twice the limit.
        SlowLooks looks(order, std::chrono::milliseconds(250));
        EXPECT_EQ(c.present ? sys::PathProbe::present(paths, 1.0) : sys::PathProbe::unanswered(paths, 1.0), c.expected);
    }
}

// A call that asks for a path while an earlier call's look at it is under
// way gets the answer of a look of its own, made after it asked: the earlier
// look's answer goes to the earlier call alone.
TEST(PathProbe, ACallThatFindsALookUnderWayGetsALookOfItsOwn) {
    test::TempDir dir;
    const std::string path = test::makeFile(dir.path(), "there", "x");
    // Shared with the looks, which may outlive the test.
    struct AskOrder {
        std::mutex lock;
        std::condition_variable changed;
        int asks = 0;
        int looks = 0;
        bool held = true;
    };
    const auto order = std::make_shared<AskOrder>();
    // The first look waits until released; the hooks end with the test.
    struct ProbeHooks {
        std::shared_ptr<AskOrder> order;
        ~ProbeHooks() {
            sys::PathProbe::onLookForTesting(nullptr);
            sys::PathProbe::onAskForTesting(nullptr);
            std::lock_guard<std::mutex> hold(order->lock);
            order->held = false;
            order->changed.notify_all();
        }
    } hooks{order};
    sys::PathProbe::onLookForTesting([order](const std::string&) {
        std::unique_lock<std::mutex> hold(order->lock);
        order->changed.notify_all();
        if (++order->looks == 1) order->changed.wait(hold, [&] { return !order->held; });
    });
    sys::PathProbe::onAskForTesting([order](const std::string&) {
        std::lock_guard<std::mutex> hold(order->lock);
        ++order->asks;
        order->changed.notify_all();
    });
    const double seconds = 20.0 * test::patience();
    const auto until = [&](auto done) {
        std::unique_lock<std::mutex> hold(order->lock);
        return order->changed.wait_for(hold, std::chrono::seconds(20) * test::patience(), done);
    };
    auto first = std::async(std::launch::async, [&] { return sys::PathProbe::present({path}, seconds); });
    ASSERT_TRUE(until([&] { return order->asks == 1 && order->looks == 1; })) << "the first look did not start";
    auto second = std::async(std::launch::async, [&] { return sys::PathProbe::present({path}, seconds); });
    ASSERT_TRUE(until([&] { return order->asks == 2; })) << "the second call did not ask";
    {
        std::lock_guard<std::mutex> hold(order->lock);
        order->held = false;
        order->changed.notify_all();
    }
    EXPECT_EQ(first.get(), std::set<std::string>{path});
    EXPECT_EQ(second.get(), std::set<std::string>{path});
    std::lock_guard<std::mutex> hold(order->lock);
    EXPECT_EQ(order->looks, 2);
}

}  // namespace
}  // namespace tarnwick
