/*
 * Tests how the application model finds, runs and refuses cleanup commands, moves items to the
 * trash, and opens and drops the cleanup window. A shell script in a temporary folder plays npm,
 * and PATH names that folder alone. Results come through callbacks, so the tests run the event
 * loop until one has stored its answer. Refusals are provoked by a running command, a task in the
 * cleanup slot, a shutdown and an update relaunch.
 */
#include "AppFixture.hpp"

#include <sched.h>
#include <sys/stat.h>

#include <filesystem>
#include <utility>
#include <vector>

#include <QEventLoop>
#include <QQuickView>
#include <QTimer>

#include "CleanupCommandRunner.hpp"
#include "CleanupModel.hpp"
#include "CleanupWindow.hpp"

namespace tarnwick::test {
namespace {

const std::string refusedCommand = "Command execution is unavailable or the executable changed. Try again.";
const std::string busy = "The application is finishing or another cleanup is in progress.";

// The model's cleanup operations, with a fake npm on PATH; commands may run
// here whoever runs the tests.
class AppModelCleanup : public AppTest {
protected:
    // Must be declared before pathEnv, whose initializer reads its path.
    TempDir tools;
    ScopedEnv pathEnv{"PATH", tools.path()};
    std::string npm;
    CleanupCommand command = *CleanupCommand::supported("npm cache clean --force");

    void SetUp() override {
        CleanupCommandAvailability::setForTesting(true);
        npm = fakeTool("npm", "echo \"cleaned $*\"");
    }
    void TearDown() override {
        // The model goes first, while the override still holds; clearing it afterwards keeps it
        // out of later tests.
        AppTest::TearDown();
        CleanupCommandAvailability::setForTesting(std::nullopt);
    }
    std::string fakeTool(const std::string& name, const std::string& body) {
        const std::string path = makeFile(tools.path(), name, "#!/bin/sh\n" + body + "\n");
        // Without the execute bit the script could not be started as a program.
        EXPECT_EQ(::chmod(path.c_str(), 0755), 0);
        return path;
    }
    // Turns the callback into a return value by running the event loop until the result is in. It
    // serves both for refusals and for commands that really run.
    std::optional<CleanupCommandResult> run(const CleanupCommand& c, const std::string& executable) {
        std::optional<CleanupCommandResult> out;
        model->runCleanupCommand(c, executable, [&out](CleanupCommandResult r) { out = std::move(r); });
        EXPECT_TRUE(spinUntil([&] { return out.has_value(); }));
        return out;
    }
};

TEST_F(AppModelCleanup, ResolvesOnlyExactCatalogueCommandsAlongTheSearchPath) {
    start();
    EXPECT_TRUE(model->canRunCleanupCommands());
    EXPECT_EQ(model->cleanupExecutable(command), npm);
    // One changed field is enough to fall outside the catalogue, so the command is refused
    // although the path given for it is a shell.
    auto changed = command;
    changed.executable = "sh";
    EXPECT_EQ(model->cleanupExecutable(changed), std::nullopt);
    EXPECT_EQ(run(changed, "/bin/sh")->message, refusedCommand);
    // This command is in the catalogue too, but the one folder on PATH holds no pnpm.
    EXPECT_EQ(model->cleanupExecutable(*CleanupCommand::supported("pnpm store prune")), std::nullopt);

    // Availability is looked up again on later calls, not fixed at the start: the same model now
    // refuses what it resolved above.
    CleanupCommandAvailability::setForTesting(false);
    EXPECT_FALSE(model->canRunCleanupCommands());
    EXPECT_EQ(model->cleanupExecutable(command), std::nullopt);
    EXPECT_EQ(run(command, npm)->message, refusedCommand);
}

TEST_F(AppModelCleanup, RunsTheCommandAndRefusesOneWhoseExecutableChanged) {
    start();
    const auto result = run(command, npm);
    // The script's $* holds the arguments without the program name, so the output reads "cleaned
    // cache clean --force". It follows the status line and a blank line.
    EXPECT_EQ(*result, (CleanupCommandResult{"npm cache clean --force", "Command completed.\n\ncleaned cache clean --force\n"}));
    // Moved after confirmation: another location now, or none.
    EXPECT_EQ(run(command, tools / "elsewhere/npm")->message, refusedCommand);
    ASSERT_EQ(::unlink(npm.c_str()), 0);
    EXPECT_EQ(run(command, npm)->message, refusedCommand);
}

// Every thread of the process on one processor, as on a busy machine: the
// main thread, woken by a posted result, runs before the worker goes on.
class OneProcessor {
public:
    // Picks the lowest processor the process may use: with 2 and 3 allowed, every thread it can
    // change is put on 2.
    OneProcessor() {
        cpu_set_t all;
        CPU_ZERO(&all);
        EXPECT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
        cpu_set_t one;
        CPU_ZERO(&one);
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (!CPU_ISSET(cpu, &all)) continue;
            CPU_SET(cpu, &one);
            break;
        }
        // Linux keeps the affinity for each thread, and this folder has one entry per thread,
        // named by its id. Threads started later inherit the mask of the thread that makes them.
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
            const pid_t tid = static_cast<pid_t>(std::stol(task.path().filename().string()));
            cpu_set_t before;
            // A thread can end between the listing and this call, so a failure just skips it. Only
            // threads whose mask was really changed are saved for the destructor.
            if (::sched_getaffinity(tid, sizeof before, &before) != 0) continue;
            if (::sched_setaffinity(tid, sizeof one, &one) == 0) saved_.emplace_back(tid, before);
        }
    }
    ~OneProcessor() {
        // Gives each thread its own earlier mask back, as they need not all have had the same one.
        for (const auto& [tid, before] : saved_) ::sched_setaffinity(tid, sizeof before, &before);
    }

private:
    std::vector<std::pair<pid_t, cpu_set_t>> saved_;
};

// The window collects the suggestions again when commands may run once the
// result is in, so the command's task must have ended by then, however the
// command ended.
TEST_F(AppModelCleanup, TheResultArrivesOnlyOnceTheCommandNoLongerRuns) {
    struct Case {
        std::string body;
        std::string message;
    };
    // The three ways to end: success, a failing status, and the time limit. In each the output
    // written so far follows the status line.
    const std::vector<Case> cases{
        {"echo quick", "Command completed.\n\nquick\n"},
        {"echo broke; exit 3", "Command failed (status 3). Cleanup may be partial.\n\nbroke\n"},
        {"echo started; sleep 30", "Timed out; the command process group was stopped. Cleanup may be partial.\n\nstarted\n"},
    };
    // One second cuts the sleep of 30 short, so the last case ends by the limit.
    CleanupCommandRunner::setTimeLimitForTesting(1.0);
    start();
    // Made after start(), so that threads the model has started by then are in the listing and get
    // pinned too.
    const OneProcessor pinned;
    for (const auto& c : cases) {
        // Replaces the script at the same path, so npm still names the executable to run.
        fakeTool("npm", c.body);
        // The order of two threads can come out right by luck, so each case is tried three times.
        for (int round = 0; round < 3; ++round) {
            std::optional<CleanupCommandResult> out;
            std::optional<bool> couldRun;
            // Idle in the event loop as the application does, so the result
            // is taken as soon as it is posted.
            QEventLoop loop;
            // Ends the loop after 20 seconds if no result comes, so the test fails on its
            // assertion instead of hanging. With the loop as its context, the timer cannot fire
            // once the loop is gone.
            QTimer::singleShot(20000, &loop, &QEventLoop::quit);
            model->runCleanupCommand(command, npm, [&](CleanupCommandResult r) {
                // Asked inside the callback, before it returns: this is the earliest moment at
                // which a caller could want to start the next command.
                couldRun = model->canRunCleanupCommands();
                out = std::move(r);
                loop.quit();
            });
            // If the callback has already run, its quit() came before exec() and had no effect;
            // entering the loop then would wait for the timer.
            if (!out) loop.exec();
            ASSERT_TRUE(out) << c.body;
            EXPECT_EQ(out->message, c.message) << c.body;
            EXPECT_EQ(couldRun, true) << c.body << " round " << round;
        }
    }
    CleanupCommandRunner::setTimeLimitForTesting(std::nullopt);
}

TEST_F(AppModelCleanup, OneCommandOrMoveAtATime) {
    const std::string go = tools / "go-on";
    // The script waits for a file that the test makes later, so the command is sure to be running
    // during the checks in between.
    fakeTool("npm", "while [ ! -e " + go + " ]; do sleep 0.05; done; echo done");
    start();
    std::optional<CleanupCommandResult> first;
    model->runCleanupCommand(command, npm, [&first](CleanupCommandResult r) { first = std::move(r); });
    EXPECT_TRUE(model->taskRunning(AppModel::TaskSlot::command));
    EXPECT_FALSE(model->canRunCleanupCommands());
    EXPECT_EQ(model->cleanupExecutable(command), std::nullopt);
    EXPECT_EQ(run(command, npm)->message, refusedCommand);

    WasteReportItem item;
    item.path = home / "item";
    std::optional<WasteMoveResult> moved;
    // No event loop runs before the check below, so the refusal has to arrive before moveToTrash
    // returns. The reason given is the busy one, although no file was made at the item's path.
    model->moveToTrash({item}, false, [&moved](WasteMoveResult r) { moved = std::move(r); });
    ASSERT_TRUE(moved);
    EXPECT_TRUE(moved->moved.empty());
    EXPECT_EQ(moved->skipped, (std::vector<WasteMoveResult::Skipped>{{item.path, busy}}));

    // Lets the waiting script go on.
    makeFile(tools.path(), "go-on", "");
    ASSERT_TRUE(spinUntil([&] { return first.has_value(); }));
    EXPECT_EQ(first->message, "Command completed.\n\ndone\n");
    EXPECT_TRUE(model->canRunCleanupCommands());
}

TEST_F(AppModelCleanup, NothingStartsWhileAMoveRunsOrWhileFinishing) {
    start();
    Gate gate;
    // Occupies the cleanup slot as a move would, for as long as the gate stays shut.
    ASSERT_TRUE(model->runTask(AppModel::TaskSlot::cleanup, [&gate] { gate.wait(); }));
    EXPECT_FALSE(model->canRunCleanupCommands());
    EXPECT_EQ(run(command, npm)->message, refusedCommand);
    std::optional<WasteMoveResult> moved;
    model->moveToTrash({}, false, [&moved](WasteMoveResult r) { moved = std::move(r); });
    ASSERT_TRUE(moved);
    // A refused move lists each item as skipped, so an empty request gives an empty result.
    EXPECT_EQ(*moved, WasteMoveResult{});
    gate.open();
    // The slot becomes free only after the task has ended. The task refers to the local gate, so
    // it must be over before the test returns.
    ASSERT_TRUE(spinUntil([&] { return model->canRunCleanupCommands(); }));

    bool ended = false;
    model->shutdown([&ended] { ended = true; });
    ASSERT_TRUE(spinUntil([&] { return ended; }));
    EXPECT_FALSE(model->canRunCleanupCommands());
    WasteReportItem item;
    item.path = home / "a";
    // Clears the earlier answer, or the assertion below could pass without a new one.
    moved.reset();
    model->moveToTrash({item}, false, [&moved](WasteMoveResult r) { moved = std::move(r); });
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->skipped.size(), 1u);
    EXPECT_EQ(moved->skipped[0].reason, busy);
    model->showCleanup();
    EXPECT_EQ(model->cleanupWindow(), nullptr);
}

TEST_F(AppModelCleanup, OneWindowWhileOpenAndAFreshOneAfterClosing) {
    start();
    model->showCleanup();
    CleanupWindow* first = model->cleanupWindow();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->window().title(), "Cleanup Suggestions");
    EXPECT_TRUE(first->window().isVisible());
    EXPECT_EQ(first->window().size(), QSize(640, 640));
    EXPECT_EQ(first->window().minimumSize(), QSize(640, 420));
    // Leaves a mark in this window's model, by which a fresh window can be told from this one.
    first->model().setExpanded({"logs"});
    const QPoint at = first->window().position();
    model->showCleanup();
    EXPECT_EQ(model->cleanupWindow(), first);
    EXPECT_EQ(first->window().position(), at);

    first->window().close();
    // The window may be dropped on a later turn of the event loop; the pointer first is not used
    // from here on.
    ASSERT_TRUE(spinUntil([&] { return model->cleanupWindow() == nullptr; }));
    model->showCleanup();
    ASSERT_TRUE(model->cleanupWindow());
    EXPECT_TRUE(model->cleanupWindow()->model().expanded().empty());
    EXPECT_TRUE(model->cleanupWindow()->model().selection().empty());
}

TEST_F(AppModelCleanup, AnUpdateRelaunchClosesTheWindowAndRefusesNewWork) {
    start();
    // The hook is filled when the model makes its update controller, which need not have happened
    // when start() returns.
    ASSERT_TRUE(spinUntil([&] { return static_cast<bool>(updateHooks->prepareForRelaunch); }));
    model->showCleanup();
    ASSERT_TRUE(model->cleanupWindow());
    std::vector<bool> answers;
    updateHooks->prepareForRelaunch([&answers](bool ok) { answers.push_back(ok); });
    // Nobody closes the window here: preparing for the relaunch has to do it.
    ASSERT_TRUE(spinUntil([&] { return model->cleanupWindow() == nullptr; }));
    EXPECT_FALSE(model->canRunCleanupCommands());
    EXPECT_EQ(run(command, npm)->message, refusedCommand);
    WasteReportItem item;
    item.path = home / "a";
    std::optional<WasteMoveResult> moved;
    model->moveToTrash({item}, false, [&moved](WasteMoveResult r) { moved = std::move(r); });
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->skipped, (std::vector<WasteMoveResult::Skipped>{{item.path, busy}}));
    model->showCleanup();
    EXPECT_EQ(model->cleanupWindow(), nullptr);
    updateHooks->cycleFinished();
}

}  // namespace
}  // namespace tarnwick::test
