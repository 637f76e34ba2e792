/*
 * Drives the update controller with a fake service and a queue that runs only when drained, so
 * each step happens at a point the test chooses. make() passes factories that count the user
 * drivers and keep a pointer to the fake updater, plus callables that play the application.
 * Requests to prepare for a relaunch are collected in replies and answered by the test. Both the
 * request and the effect of its answer go through the queue, so the relaunch tests postpone,
 * drain, reply and drain again.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <vector>

#include "LumivaneController.hpp"
#include "LumivaneError.hpp"
#include "ManualQueue.hpp"
#include "Support/TestVolumes.hpp"
#include "UpdateConfiguration.hpp"
#include "UpdateFixtures.hpp"

namespace tarnwick {
namespace {

const std::string controllerKey = "AQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";

// The update service as the controller sees it, driven by the test.
struct FakeUpdater : Updater {
    bool canCheck = false;
    int starts = 0, checks = 0;
    // Empty until the setter is called, which tells "never set" from "set to false".
    std::optional<bool> automaticDownloads;
    bool automaticChecks = false;
    bool failStart = false;
    std::map<int, std::function<void()>> observers;
    int nextObserver = 0;

    bool canCheckForUpdates() const override { return canCheck; }
    // Calls the handler once at registration, then again on each change. The returned token points
    // to nothing but has a deleter, which runs even for a null pointer and removes the observer.
    // The token refers to this object, so it must be dropped before the fake is destroyed.
    std::shared_ptr<void> observeCanCheckForUpdates(std::function<void()> handler) override {
        int id = nextObserver++;
        handler();
        observers[id] = std::move(handler);
        return std::shared_ptr<void>(nullptr, [this, id](void*) { observers.erase(id); });
    }
    void setCanCheck(bool value) {
        // Set before the handlers run: they get no argument and have to ask for the value. A
        // handler must not drop its own token here, since that would erase the map entry the loop
        // stands on.
        canCheck = value;
        for (auto& [id, handler] : observers) handler();
    }
    void setAutomaticallyDownloadsUpdates(bool on) override { automaticDownloads = on; }
    void start() override {
        // Counted before the throw, so failed attempts are included in the number.
        ++starts;
        if (failStart) throw TarnwickError("the service could not start");
    }
    void checkForUpdates() override { ++checks; }
    bool automaticallyChecksForUpdates() const override { return automaticChecks; }
    void setAutomaticallyChecksForUpdates(bool on) override { automaticChecks = on; }
};

struct NullDriver : UserDriver {
    void showUpdateFound(const UpdateItem&, std::function<void(FoundChoice)>) override {}
    void showDownloadProgress(std::uint64_t, std::uint64_t) override {}
    void showReadyToInstall(const UpdateItem&, std::function<void(bool)>) override {}
    void showUpToDate(const std::string&) override {}
    void showError(const std::string&) override {}
    void dismiss() override {}
};

class LumivaneControllerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A configuration the controller accepts: an HTTPS feed, a key and build "3". Tests that
        // need a bad one overwrite it.
        bundle = test::makeInstalledPrefix(dir / "prefix", test::updateInfo("https://example.org/feed.json", controllerKey, "3"));
    }

    // Without preparation the callable stays empty, which the controller treats as nothing to wait
    // for. The other callables read the fixture's members when they are called, so a test can
    // change mayInstall after the controller exists.
    std::shared_ptr<LumivaneController> make(bool withPrepare = true) {
        LumivaneController::Parts parts;
        parts.makeUserDriver = [this](const AppBundle& b) {
            ++driversMade;
            EXPECT_EQ(b.prefix, bundle.prefix);
            return std::make_unique<NullDriver>();
        };
        parts.makeUpdater = [this](const AppBundle&, UserDriver&, UpdaterDelegate&) {
            auto updater = std::make_unique<FakeUpdater>();
            // The pointer is taken before ownership passes to the controller, and it is good only
            // while the controller keeps the updater.
            fake = updater.get();
            return updater;
        };
        std::function<void(LumivaneController::Reply)> prepare;
        if (withPrepare) prepare = [this](LumivaneController::Reply reply) { replies.push_back(std::move(reply)); };
        return LumivaneController::create(
            bundle, [this] { return mayInstall; }, prepare, [this] { ++cyclesFinished; }, parts, queue);
    }

    test::TempDir dir;
    AppBundle bundle;
    test::ManualQueue queue;
    FakeUpdater* fake = nullptr;
    int driversMade = 0;
    bool mayInstall = true;
    int cyclesFinished = 0;
    std::vector<LumivaneController::Reply> replies;
};

TEST_F(LumivaneControllerTest, UnsafeOrMissingConfigurationCreatesNothing) {
    struct Case {
        const char* name;
        std::optional<nlohmann::json> info;
        UpdateConfiguration::ConfigurationError expected;
    };
    // A missing file gives the same error as a feed without HTTPS. The third case has a valid feed
    // and key, so only the automatic update setting can be what is refused.
    const Case cases[] = {
        {"no update.json", std::nullopt, UpdateConfiguration::ConfigurationError::invalidFeed},
        {"plain HTTP feed", test::updateInfo("http://example.org/feed.json", controllerKey, "3"),
         UpdateConfiguration::ConfigurationError::invalidFeed},
        {"automatic install on",
         [] {
             auto info = test::updateInfo("https://example.org/feed.json", controllerKey, "3");
             info["LumivaneAutomaticallyUpdate"] = true;
             return info;
         }(),
         UpdateConfiguration::ConfigurationError::automaticDownloadsAllowed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // SetUp() wrote a valid file, which the first case would otherwise find.
        std::filesystem::remove(bundle.prefix + "/" + AppBundle::infoDictionaryPath);
        if (c.info) test::writeTextFile(bundle.prefix + "/" + AppBundle::infoDictionaryPath, c.info->dump());
        fake = nullptr;
        try {
            make();
            ADD_FAILURE() << "created";
        } catch (const UpdateConfiguration::Error& e) {
            EXPECT_EQ(e.error(), c.expected);
        }
        // Neither factory has run, so the configuration is checked before anything is made.
        EXPECT_EQ(fake, nullptr);
        EXPECT_EQ(driversMade, 0);
    }
}

TEST_F(LumivaneControllerTest, StartsOnceWithAutomaticDownloadsOffAndRetriesAFailedStart) {
    auto controller = make();
    EXPECT_EQ(driversMade, 1);
    fake->failStart = true;
    EXPECT_THROW(controller->start(), TarnwickError);
    EXPECT_FALSE(controller->started());
    // Automatic downloads are already switched off although the start failed, so the service never
    // begins with them undecided.
    EXPECT_EQ(fake->automaticDownloads, std::optional<bool>(false));

    fake->failStart = false;
    controller->start();
    controller->start();
    EXPECT_TRUE(controller->started());
    // The failed start and the one after it make two. The third call finds the controller started
    // and does not reach the service.
    EXPECT_EQ(fake->starts, 2);
}

TEST_F(LumivaneControllerTest, ChecksOnlyWhenStartedAndTheServiceCanCheck) {
    auto controller = make();
    std::vector<bool> seen;
    auto subscription = controller->subscribeCanCheckForUpdates([&](bool value) { seen.push_back(value); });

    fake->setCanCheck(true);
    controller->checkForUpdates();  // not started
    EXPECT_EQ(fake->checks, 0);

    controller->start();
    fake->setCanCheck(false);
    controller->checkForUpdates();  // cannot check
    EXPECT_EQ(fake->checks, 0);

    fake->setCanCheck(true);
    controller->checkForUpdates();
    EXPECT_EQ(fake->checks, 1);
    EXPECT_TRUE(controller->canCheckForUpdates());
    // The first false comes from subscribing and the other three values from setCanCheck(). The
    // first true arrives before start(), so subscribers hear what the service reports, while
    // checkForUpdates() also requires a started controller.
    EXPECT_EQ(seen, (std::vector<bool>{false, true, false, true}));

    controller->setAutomaticallyChecksForUpdates(true);
    EXPECT_TRUE(fake->automaticChecks);
    EXPECT_TRUE(controller->automaticallyChecksForUpdates());
}

TEST_F(LumivaneControllerTest, InstallGatesFollowTheApplication) {
    auto controller = make();
    UpdateItem item;
    EXPECT_NO_THROW(controller->proceedWithUpdate(item));
    EXPECT_TRUE(controller->shouldRelaunch());

    // The same answer closes both gates, but in different ways: proceedWithUpdate() throws an
    // error for the user to read, and shouldRelaunch() returns false.
    mayInstall = false;
    try {
        controller->proceedWithUpdate(item);
        ADD_FAILURE() << "proceeded";
    } catch (const LumivaneError& e) {
        EXPECT_EQ(e.domain(), "Lumivane");
        EXPECT_EQ(e.code(), 1);
        EXPECT_STREQ(e.what(), "Finish the current operation before updating this application.");
    }
    EXPECT_FALSE(controller->shouldRelaunch());
}

TEST_F(LumivaneControllerTest, WithoutPreparationTheRelaunchIsNotHeld) {
    auto controller = make(false);
    int continued = 0;
    // False tells the caller to go on by itself. The continuation is therefore never called and
    // nothing is queued.
    EXPECT_FALSE(controller->postponeRelaunch({}, [&] { ++continued; }));
    EXPECT_EQ(queue.runAll(), 0);
    EXPECT_EQ(continued, 0);
}

TEST_F(LumivaneControllerTest, OneReplyPerCycleTakesEffect) {
    auto controller = make();
    int continued = 0;
    ASSERT_TRUE(controller->postponeRelaunch({}, [&] { ++continued; }));
    EXPECT_TRUE(replies.empty()) << "asks the application from a later main-thread task";
    queue.runAll();
    ASSERT_EQ(replies.size(), 1u);

    replies[0](false);
    EXPECT_EQ(continued, 0) << "the reply takes effect on the main queue";
    queue.runAll();
    // A refusal also runs the continuation, so the service is not left waiting. The refusal shows
    // in relaunchAllowed() and shouldRelaunch() instead.
    EXPECT_EQ(continued, 1);
    EXPECT_FALSE(controller->relaunchAllowed());
    EXPECT_FALSE(controller->shouldRelaunch());

    // The first answer used up the cycle's only reply. This one neither continues again nor turns
    // the refusal into a permission.
    replies[0](true);  // a second answer in the same cycle
    queue.runAll();
    EXPECT_EQ(continued, 1);
    EXPECT_FALSE(controller->relaunchAllowed());

    controller->updateCycleFinished(std::nullopt);
    EXPECT_EQ(cyclesFinished, 1);
    // Ending the cycle moves the generation from 0 to 1 and clears the refusal, so the next cycle
    // starts with the relaunch allowed.
    EXPECT_EQ(controller->cycleGeneration(), 1u);
    EXPECT_TRUE(controller->relaunchAllowed());
    EXPECT_TRUE(controller->shouldRelaunch());
}

TEST_F(LumivaneControllerTest, LateRepliesOfAnEarlierCycleAreIgnored) {
    auto controller = make();
    int firstContinued = 0, secondContinued = 0;
    ASSERT_TRUE(controller->postponeRelaunch({}, [&] { ++firstContinued; }));
    queue.runAll();
    ASSERT_EQ(replies.size(), 1u);
    // A cycle that ends with an error also makes its outstanding reply stale.
    controller->updateCycleFinished(std::string("cancelled"));

    ASSERT_TRUE(controller->postponeRelaunch({}, [&] { ++secondContinued; }));
    queue.runAll();
    ASSERT_EQ(replies.size(), 2u);

    replies[0](false);  // the first cycle's answer arrives late
    queue.runAll();
    EXPECT_EQ(firstContinued, 0);
    EXPECT_EQ(secondContinued, 0);
    // Had the late refusal been applied to the second cycle, this would be false. The reply is
    // dropped whole, and the second cycle still waits for its own answer.
    EXPECT_TRUE(controller->relaunchAllowed());

    replies[1](true);
    queue.runAll();
    EXPECT_EQ(secondContinued, 1);
    EXPECT_TRUE(controller->shouldRelaunch());
}

// postponeRelaunch() only queues the request. By the time the queue is drained the cycle is over,
// so the application is not bothered with a question nobody waits for.
TEST_F(LumivaneControllerTest, ACycleThatEndsBeforeTheRequestRunsNeverAsks) {
    auto controller = make();
    int continued = 0;
    ASSERT_TRUE(controller->postponeRelaunch({}, [&] { ++continued; }));
    controller->updateCycleFinished(std::nullopt);
    queue.runAll();
    EXPECT_TRUE(replies.empty());
    EXPECT_EQ(continued, 0);
}

TEST_F(LumivaneControllerTest, RepliesAfterTheControllerIsGoneDoNothing) {
    auto controller = make();
    int continued = 0;
    ASSERT_TRUE(controller->postponeRelaunch({}, [&] { ++continued; }));
    queue.runAll();
    ASSERT_EQ(replies.size(), 1u);
    // The stored reply outlives the controller here. If it kept the controller alive, the answer
    // below would still run the continuation.
    controller.reset();
    replies[0](true);
    queue.runAll();
    EXPECT_EQ(continued, 0);
}

}  // namespace
}  // namespace tarnwick
