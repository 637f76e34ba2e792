/*
 * Checks how AppModel, its adapter updates() and an update controller work together. In most tests
 * the factory makes a fake controller, and UpdateHooks counts its calls and keeps the callbacks
 * the model handed over, so the test can play the controller: ask whether installing is allowed,
 * request a relaunch, or end the update cycle. These callbacks exist once the controller has been
 * made, which launch() waits for. One test puts the real LumivaneController behind the same
 * factory, and the last one adds an AppShell that shows the windows and quits.
 */
#include "AppFixture.hpp"

#include <filesystem>

#include <QQuickWindow>

#include "AppBundle.hpp"
#include "AppShell.hpp"
#include "LumivaneController.hpp"
#include "QtMainQueue.hpp"
#include "UpdateConfiguration.hpp"
#include "UpdateWindows.hpp"

namespace tarnwick::test {
namespace {

class AppModelUpdates : public AppTest {
protected:
    // Starts the model and lets launching finish: the update checks start then.
    AppModel& launch() {
        AppModel& m = start();
        EXPECT_EQ(updateHooks->created, 0) << "no update checks before launching has finished";
        // spinUntil runs the event loop, in which launching finishes and the controller is made;
        // start() alone leaves the count at 0.
        EXPECT_TRUE(spinUntil([&] { return updateHooks->created == 1; }));
        return m;
    }
};

TEST_F(AppModelUpdates, ChecksStartOnceAfterLaunchingAndFollowTheModel) {
    AppModel& m = launch();
    // A repeated start, with a round of events to let it take effect, must neither make a second
    // controller nor start the first one again.
    m.startUpdates();
    QCoreApplication::processEvents();
    EXPECT_EQ(updateHooks->created, 1);
    EXPECT_EQ(updateHooks->controller->starts, 1);
    // Views reach the adapter through the model's property.
    EXPECT_EQ(m.property("updates").value<QObject*>(), &m.updates());
    EXPECT_TRUE(m.updates().canCheck());
    EXPECT_TRUE(m.updates().rowEnabled());
    m.updates().checkForUpdates();
    EXPECT_EQ(updateHooks->controller->checks, 1);

    EXPECT_TRUE(updateHooks->mayInstall());
    bool stopped = false;
    m.shutdown([&] { stopped = true; });
    EXPECT_FALSE(updateHooks->mayInstall()) << "no installing while finishing";
    ASSERT_TRUE(spinUntil([&] { return stopped; }));

    // The callbacks hold the model weakly: once it is gone both say no.
    model.reset();
    EXPECT_FALSE(updateHooks->mayInstall());
    // A list rather than a flag, so the comparison also shows that the answer came exactly once.
    // It arrives within the call, which means a caller is not left waiting for a model that is
    // gone.
    std::vector<bool> answers;
    updateHooks->prepareForRelaunch([&](bool ok) { answers.push_back(ok); });
    EXPECT_EQ(answers, std::vector<bool>{false});
}

// The controller's relaunch request waits for the model's background work,
// in shut-down's order, and answers once: true when the work ended first,
// false when the update cycle ended first.
TEST_F(AppModelUpdates, RelaunchPreparationWaitsForTheRunningTasks) {
    struct Case {
        const char* name;
        // Decides which of the two ends comes first, the held cleanup task or the update cycle,
        // and so which answer the request gets.
        bool cycleEndsFirst;
        std::vector<bool> answers;
    };
    for (const Case& c : {Case{"the work ends first", false, {true}}, Case{"the cycle ends first", true, {false}}}) {
        SCOPED_TRACE(c.name);
        // Both are renewed for a pass: launch() expects a count of 0 at first, and the factory is
        // bound to the hooks it was made with.
        updateHooks = std::make_shared<UpdateHooks>();
        updateControllers = fakeUpdateControllers(updateHooks);
        AppModel& m = launch();
        auto cleanup = std::make_shared<Gate>();
        auto command = std::make_shared<Gate>();
        ASSERT_TRUE(m.runTask(AppModel::TaskSlot::cleanup, [cleanup] { cleanup->wait(); }));
        ASSERT_TRUE(m.runTask(AppModel::TaskSlot::command, [command] { command->wait(); }));

        std::vector<bool> answers, second;
        updateHooks->prepareForRelaunch([&](bool ok) { answers.push_back(ok); });
        EXPECT_TRUE(m.updates().preparingForRelaunch());
        EXPECT_FALSE(m.updates().rowEnabled());
        updateHooks->prepareForRelaunch([&](bool ok) { second.push_back(ok); });
        EXPECT_EQ(second, std::vector<bool>{false}) << "a second request is refused at once";
        EXPECT_FALSE(m.runTask(AppModel::TaskSlot::duplicates, [] {})) << "no new work while preparing";

        // The command ends, but the cleanup move still runs.
        command->open();
        ASSERT_TRUE(spinUntil([&] { return !m.taskRunning(AppModel::TaskSlot::command); }));
        // Gives a premature answer time to arrive before its absence is checked.
        for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
        EXPECT_TRUE(answers.empty()) << "answered while the move to the Trash runs";

        // Ending the cycle here answers false while the cleanup is still held. When the cleanup
        // ends afterwards, it must not add a true to the list.
        if (c.cycleEndsFirst) updateHooks->cycleFinished();
        cleanup->open();
        ASSERT_TRUE(spinUntil([&] { return !m.taskRunning(AppModel::TaskSlot::cleanup); }));
        for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
        EXPECT_EQ(answers, c.answers);
        EXPECT_FALSE(m.finishing()) << "the engine keeps running";

        // The end of the cycle allows work again.
        if (!c.cycleEndsFirst) updateHooks->cycleFinished();
        EXPECT_FALSE(m.updates().preparingForRelaunch());
        // The slot is free and the preparation is over, so the kind of task that was running
        // before is accepted again.
        EXPECT_TRUE(m.runTask(AppModel::TaskSlot::cleanup, [] {}));
        EXPECT_EQ(answers, c.answers) << "answered exactly once";
        model.reset();
    }
}

// An installation whose update settings are missing or unsafe runs with
// updates unavailable and publishes why, through the real controller.
TEST_F(AppModelUpdates, UnsafeUpdateSettingsPublishUpdatesUnavailable) {
    // Shared by the cases, which differ in their feed address and update flags, so the expected
    // error has to come from those.
    const std::string key = "\"LumivanePublicEDKey\": \"AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=\"";
    struct Case {
        const char* name;
        std::string info;
        UpdateConfiguration::ConfigurationError error;
    };
    // The first two fail on the address, one empty and one not HTTPS. The third has an HTTPS
    // address and fails on its flags: updating automatically is refused even where the other flag
    // disallows it.
    const Case cases[] = {
        {"no feed address", "{\"LumivaneFeedURL\": \"\", " + key + ", \"CFBundleVersion\": \"1\"}",
         UpdateConfiguration::ConfigurationError::invalidFeed},
        {"plain HTTP feed", "{\"LumivaneFeedURL\": \"http://example.org/feed.json\", " + key + ", \"CFBundleVersion\": \"1\"}",
         UpdateConfiguration::ConfigurationError::invalidFeed},
        {"automatic updates on",
         "{\"LumivaneFeedURL\": \"https://example.org/feed.json\", " + key +
             ", \"CFBundleVersion\": \"1\", \"LumivaneAllowsAutomaticUpdates\": false, "
             "\"LumivaneAutomaticallyUpdate\": true}",
         UpdateConfiguration::ConfigurationError::automaticDownloadsAllowed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string prefix = home / "prefix";
        std::filesystem::create_directories(prefix + "/share/tarnwick");
        // The prefix is the same for all passes, so the file written here replaces the one from
        // the case before.
        makeFile(prefix + "/share/tarnwick", "update.json", c.info);
        const AppBundle bundle{prefix, "bin/tarnwick-app"};
        ASSERT_FALSE(bundle.infoDictionary().empty()) << "the fixture's update.json is missing";
        // Shared with the factory, which is kept in updateControllers and so outlives this pass;
        // it holds the counter and the bundle by value and not by reference.
        auto made = std::make_shared<int>(0);
        updateControllers = [bundle, made](std::function<bool()> mayInstall, std::function<void(AppUpdates::Reply)> prepare,
                                           std::function<void()> finished) -> std::shared_ptr<UpdateControlling> {
            ++*made;
            // Unsafe settings stop the controller before it makes any part.
            return LumivaneController::create(bundle, std::move(mayInstall), std::move(prepare), std::move(finished),
                                              LumivaneController::Parts{}, QtMainQueue::shared());
        };
        AppModel& m = start();
        // Shows that the factory was called, not that it gave a controller: hasController() below
        // has to be false.
        ASSERT_TRUE(spinUntil([&] { return *made == 1; }));
        const QString reason =
            QString("Updates are unavailable: ") + QString::fromStdString(UpdateConfiguration::errorDescription(c.error));
        // Read through the property system, as the views do, so a value missing there would show
        // even if the C++ getters were right.
        auto* updates = m.property("updates").value<QObject*>();
        ASSERT_TRUE(updates);
        EXPECT_EQ(updates->property("unavailableReason").toString(), reason);
        EXPECT_FALSE(updates->property("canCheck").toBool());
        EXPECT_FALSE(updates->property("rowEnabled").toBool());
        EXPECT_EQ(updates->property("rowHelp").toString(), reason);
        EXPECT_FALSE(m.updates().hasController());
        EXPECT_FALSE(m.notice()) << "the rest of the application runs unchanged";
        model.reset();
    }
}

// The shell shows the update windows over the model's adapter and ends a
// relaunch through its ordinary Quit path.
TEST_F(AppModelUpdates, ShellShowsTheUpdateWindowsAndQuitsForARelaunch) {
    AppModel& m = launch();
    {
        // The shell has a block of its own so that it ends before the model does, which the last
        // check depends on.
        AppShell shell(m, false);
        shell.start();
        auto* window = qobject_cast<QQuickWindow*>(shell.updateWindow());
        ASSERT_TRUE(window);
        EXPECT_FALSE(window->isVisible());
        m.updates().windows()->showError("The update could not be installed: disk full");
        // The request reaches the window through the event loop, so its visibility is read after a
        // round of events.
        QCoreApplication::processEvents();
        EXPECT_TRUE(window->isVisible());
        // Looked up by object name: renaming that item in the window breaks this test, although
        // nothing changes on screen.
        auto* message = window->findChild<QObject*>("updateMessage");
        ASSERT_TRUE(message);
        EXPECT_EQ(message->property("text").toString(), "The update could not be installed: disk full");
        m.updates().windows()->close();
        QCoreApplication::processEvents();
        EXPECT_FALSE(window->isVisible());

        // Set while a shell is there to quit through, so it has to be tested for a target before
        // it is called.
        ASSERT_TRUE(static_cast<bool>(m.updates().quitForRelaunch()));
        m.updates().quitForRelaunch()();
        EXPECT_TRUE(m.finishing()) << "the relaunch quits the ordinary way";
        // finishing() is true at once, but the engine stops later; the shell is kept until its
        // timer is off.
        ASSERT_TRUE(spinUntil([&] { return !m.engine().timerArmed(); }));
    }
    EXPECT_FALSE(static_cast<bool>(m.updates().quitForRelaunch())) << "a shell that is gone is not called";
}

}  // namespace
}  // namespace tarnwick::test
