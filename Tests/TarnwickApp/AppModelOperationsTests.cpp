/*
 * Exercises the operations a user triggers on a running AppModel, from pausing and dry run to
 * adding folders, compacting and quitting. A test takes its model from start(), acts on it, and
 * then compares the model's published state with the text on disk, the engine's own state or what
 * the fake prompts recorded. Background work is awaited with spinUntil before its result is read.
 * Where two tasks have to overlap, both wait on a Gate, so the test and not the timing decides
 * which ends first.
 */
#include "AppFixture.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>

#include <nlohmann/json.hpp>

#include "Foundation/LoginItemService.hpp"

namespace tarnwick::test {
namespace {

class AppModelOperations : public AppTest {};

TEST_F(AppModelOperations, TogglePauseWritesTheFileBothWays) {
    AppModel& m = start();
    m.togglePause();
    // Parsed from the file again rather than asked of the model, so a toggle held only in memory
    // would fail here.
    EXPECT_TRUE(nlohmann::json::parse(settingsText())["paused"].get<bool>());
    EXPECT_TRUE(m.paused());
    EXPECT_FALSE(m.busy());
    m.togglePause();
    EXPECT_FALSE(nlohmann::json::parse(settingsText())["paused"].get<bool>());
    EXPECT_FALSE(m.paused());
}

TEST_F(AppModelOperations, LeavingDryRunAsksWithTheEstimateAndEnteringDoesNot) {
    struct Case {
        bool answer;
        bool dryRunAfter;
    };
    // Answering no keeps dry run on, answering yes turns it off. A pass gets its own support
    // folder and prompts, so neither saved settings nor recorded questions carry over to the next.
    for (const Case c : {Case{false, true}, Case{true, false}}) {
        TempDir folder;
        useSupport(folder / "support");
        prompts = std::make_shared<FakePrompts>();
        prompts->startCompressing = c.answer;
        AppModel& m = start();
        m.setDryRun(false);
        ASSERT_EQ(prompts->startCompressingAsked.size(), 1u);
        // A fresh store has nothing queued yet.
        EXPECT_EQ(prompts->startCompressingAsked[0].rfind("No files are queued yet", 0), 0u)
            << prompts->startCompressingAsked[0];
        EXPECT_EQ(m.settings().dryRun, c.dryRunAfter);
        EXPECT_FALSE(m.notice());
        // After a no, dry run is already on and this changes nothing; after a yes it is a real
        // change. The count of questions has to stay at one in both cases.
        m.setDryRun(true);
        EXPECT_TRUE(m.settings().dryRun);
        EXPECT_EQ(prompts->startCompressingAsked.size(), 1u) << "turning dry run on asks nothing";
        // The model must go before `folder` leaves scope, because its support folder lies inside
        // it.
        model.reset();
    }
}

TEST_F(AppModelOperations, AddFolderSkipsPathsAlreadyWatched) {
    AppModel& m = start();
    const auto before = m.settings().include;
    ASSERT_FALSE(before.empty());
    // One folder already watched, plus a new one given twice. If include was {A}, the answer {A,
    // Music, Music} has to give {A, Music}: the repeat within one answer is dropped as well.
    prompts->folders = {before.front(), home / "Music", home / "Music"};
    m.addFolder();
    auto expected = before;
    expected.push_back(home / "Music");
    EXPECT_EQ(m.settings().include, expected);
    EXPECT_EQ(m.engine().settings().include, expected);

    // Only known folders: nothing is written.
    const std::string written = settingsText();
    // The extra newline is a marker. It does not change what the JSON means, but a save would
    // replace the text and lose it.
    makeFile(support, "settings.json", written + "\n");
    prompts->folders = {home / "Music"};
    m.addFolder();
    EXPECT_EQ(settingsText(), written + "\n");
    // A cancelled panel changes nothing either.
    prompts->folders = {};
    m.addFolder();
    EXPECT_EQ(m.settings().include, expected);
}

TEST_F(AppModelOperations, OpenLogCreatesTheLogOnAFreshFolder) {
    AppModel& m = start();
    ::unlink((support + "/tarnwick.log").c_str());
    m.openLog();
    // The engine may log lines of its own meanwhile: count openLog's.
    const auto opened = [this] {
        // Reads the log afresh on each call, so the same count can be taken before and after the
        // second openLog().
        const std::string text = logText();
        std::size_t count = 0;
        for (std::size_t at = text.find("Z log opened\n"); at != std::string::npos;
             at = text.find("Z log opened\n", at + 1)) {
            ++count;
        }
        return count;
    };
    ASSERT_FALSE(logText().empty());
    EXPECT_EQ(opened(), 1u) << logText();
    EXPECT_EQ(prompts->opened, std::vector<std::string>{support + "/tarnwick.log"});
    // With a log there, nothing is written before opening it.
    m.openLog();
    EXPECT_EQ(opened(), 1u) << logText();
}

TEST_F(AppModelOperations, CompactNowRunsOnceAtATimeAndReportsItsLine) {
    AppModel& m = start();
    // compactNow() only starts the work: on return the flag is set and there is no result line
    // yet.
    m.compactNow();
    EXPECT_TRUE(m.compacting());
    EXPECT_FALSE(m.compactResult());
    m.compactNow();  // ignored while the first runs
    ASSERT_TRUE(spinUntil([&] { return !m.compacting(); }));
    ASSERT_TRUE(m.compactResult());
    EXPECT_FALSE(m.compactResult()->empty());
    // One run in total shows that the second call was dropped, not run after the first.
    EXPECT_EQ(m.engine().maintenanceRuns(), 1);
}

TEST_F(AppModelOperations, LoginItemOutsideTheInstalledFolderGivesANotice) {
    AppModel& m = start();
    EXPECT_EQ(m.currentLoginState(), LoginItemState::unavailable);
    // The refusal has to come before anything is written: the user gets a notice, and no autostart
    // file may appear.
    m.setLaunchAtLogin(true);
    ASSERT_TRUE(m.notice());
    EXPECT_EQ(m.notice()->title, "Not done");
    EXPECT_EQ(m.notice()->detail, "Login item: Tarnwick runs outside its installed folder");
    EXPECT_FALSE(exists(LoginItemService::entryPath())) << "no autostart entry written";
}

TEST_F(AppModelOperations, PopoverOpenRefreshesTotalsAndClosedRefreshLeavesThem) {
    AppModel& m = start();
    EXPECT_FALSE(m.totalsPending());
    m.refresh();
    EXPECT_FALSE(m.totalsPending()) << "closed: no totals computation";
    EXPECT_FALSE(m.wasteTotal());
    // What replacements saved, as the engine stores it.
    m.engine().store().setMeta("dedup_saved_count", "3");
    m.engine().store().setMeta("dedup_saved_bytes", "123456");

    // Opening starts the computation itself, so totalsPending() is already true before the event
    // loop runs. The two saved values are stored before this point so that the computation finds
    // them.
    m.setPopoverOpen(true);
    EXPECT_TRUE(m.popoverOpen());
    EXPECT_TRUE(m.totalsPending());
    m.refresh();  // a second refresh starts no second computation
    ASSERT_TRUE(spinUntil([&] { return !m.totalsPending(); }));
    EXPECT_EQ(m.totals(), m.engine().store().totals());
    EXPECT_EQ(m.dedupSavedCount(), 3);
    EXPECT_EQ(m.dedupSaved(), 123456);
    m.setPopoverOpen(false);
    EXPECT_FALSE(m.popoverOpen());
    EXPECT_FALSE(m.totalsPending());
}

TEST_F(AppModelOperations, DismissClearsTheNotice) {
    AppModel& m = start();
    m.setNotice(Notice::notDone("x"));
    m.dismissNotice();
    EXPECT_FALSE(m.notice());
}

TEST_F(AppModelOperations, ShutdownStopsTheEngineThenWaitsForTasksInOrder) {
    AppModel& m = start();
    // The tasks hold their gates through copies of these pointers, so a gate lives at least as
    // long as the task waiting on it.
    auto cleanupGate = std::make_shared<Gate>();
    auto commandGate = std::make_shared<Gate>();
    std::mutex orderLock;
    std::vector<std::string> order;
    // Called from the tasks' threads as well as from the shutdown callback, hence the lock around
    // the list.
    auto note = [&](const std::string& step) {
        std::lock_guard hold(orderLock);
        order.push_back(step);
    };
    ASSERT_TRUE(m.runTask(AppModel::TaskSlot::cleanup, [&, cleanupGate] {
        cleanupGate->wait();
        note("cleanup");
    }));
    EXPECT_FALSE(m.runTask(AppModel::TaskSlot::cleanup, [] {})) << "one move to the Trash at a time";
    // A slot takes one task at a time, but different slots run side by side: the command is
    // accepted while the cleanup is still held.
    ASSERT_TRUE(m.runTask(AppModel::TaskSlot::command, [&, commandGate] {
        commandGate->wait();
        note("command");
    }));

    bool done = false;
    m.shutdown([&] {
        note("done");
        done = true;
    });
    EXPECT_TRUE(m.finishing());
    EXPECT_EQ(m.statusText(), "Finishing…");
    EXPECT_FALSE(m.runTask(AppModel::TaskSlot::duplicates, [] {})) << "no new work while finishing";
    // Both gates are still shut here, so the engine is stopped first and does not wait for the
    // tasks.
    ASSERT_TRUE(spinUntil([&] { return m.engine().stopRequested() && !m.engine().timerArmed(); }));
    // The command ends first, but the cleanup move is waited for first.
    commandGate->open();
    spinUntil([&] { return !m.taskRunning(AppModel::TaskSlot::command); });
    // Several rounds of events give a callback posted too early the chance to arrive; without them
    // `done` could be false merely because nothing had been delivered.
    for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
    EXPECT_FALSE(done) << "the move to the Trash still runs";
    cleanupGate->open();
    ASSERT_TRUE(spinUntil([&] { return done; }));
    EXPECT_EQ(order, (std::vector<std::string>{"command", "cleanup", "done"}));
    EXPECT_TRUE(m.engine().ops().journalIsEmpty());
}

TEST_F(AppModelOperations, ShutdownWithoutWorkEndsWhenTheEngineDrained) {
    AppModel& m = start();
    bool done = false;
    // With no task running, the engine's own draining is all that the callback waits for.
    m.shutdown([&] { done = true; });
    ASSERT_TRUE(spinUntil([&] { return done; }));
    EXPECT_FALSE(m.engine().timerArmed());
    EXPECT_FALSE(m.engine().watcherRunning());
}

}  // namespace
}  // namespace tarnwick::test
