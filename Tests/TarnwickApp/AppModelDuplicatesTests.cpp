/*
 * Tests the duplicate side of the application model: replacing copies, refreshing, the settings it
 * follows, the status line and the duplicates window. Replacements answer through a callback,
 * which comes at once for a refusal and later from the event loop for real work. Showing figures
 * marked as finishing puts the model in that state without a shutdown, and a gate keeps a task
 * slot taken.
 */
#include "AppFixture.hpp"

#include <QQuickView>
#include <QTest>

#include "DuplicatesModel.hpp"
#include "DuplicatesWindow.hpp"
#include "Store/StateStore.hpp"

namespace tarnwick::test::app_duplicates {
namespace {

const std::string refusal = "the application is finishing or another replace runs";

// These files do not exist, which is enough to follow the pairs and their order through the
// answers.
const std::vector<DedupPair> twoPairs = {{"/v/a-copy.bin", "/v/a.bin"}, {"/v/b-copy.bin", "/v/b.bin"}};

// Calls replace and keeps what it answered, and whether it answered at once.
struct Answer {
    bool called = false;
    // Starts as true, so a later check for false passes only if the callback has stored it.
    bool taskRunningThen = true;
    std::vector<DedupResult> results;
};

// The callback holds a share of the answer, so it can run long after this function has returned. A
// caller that looks at called straight away can tell a refusal from an answer still to come.
std::shared_ptr<Answer> ask(AppModel& model, std::vector<DedupPair> pairs) {
    auto answer = std::make_shared<Answer>();
    AppModel* m = &model;
    model.replace(std::move(pairs), [answer, m](std::vector<DedupResult> results) {
        answer->called = true;
        answer->taskRunningThen = m->dedupTaskRunning();
        answer->results = std::move(results);
    });
    return answer;
}

using AppModelDuplicates = AppTest;

TEST_F(AppModelDuplicates, ReplaceIsRefusedWhileFinishingOrWhileAnotherRuns) {
    struct Case {
        const char* name;
        std::function<void(AppModel&, Gate&)> block;
    };
    // The first case shows the model figures that say it is finishing; the second takes the
    // duplicates slot with a task that waits at the gate.
    const std::vector<Case> cases = {
        {"finishing",
         [](AppModel& m, Gate&) {
             AppModel::Figures figures;
             figures.finishing = true;
             m.showFigures(figures);
         }},
        {"another replacement runs",
         [](AppModel& m, Gate& gate) {
             ASSERT_TRUE(m.runTask(AppModel::TaskSlot::duplicates, [&gate] { gate.wait(); }));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start();
        Gate gate;
        c.block(*model, gate);
        auto answer = ask(*model, twoPairs);
        // No event loop has run since the request, so the refusal must have come from within
        // replace itself.
        ASSERT_TRUE(answer->called) << "refused at once";
        ASSERT_EQ(answer->results.size(), 2u);
        // A refusal still answers each pair, in the order asked and with the same reason.
        for (std::size_t i = 0; i < twoPairs.size(); ++i) {
            EXPECT_EQ(answer->results[i].copy, twoPairs[i].copy);
            EXPECT_EQ(answer->results[i].source, twoPairs[i].source);
            EXPECT_EQ(answer->results[i].outcome, DedupOutcome::skipped(refusal));
        }
        EXPECT_TRUE(ask(*model, {})->results.empty()) << "an empty refused request answers an empty list";
        // The waiting task refers to this round's gate, so it is let go and the model destroyed
        // before the gate is. In the finishing case nothing waits and opening it has no effect.
        gate.open();
        model.reset();
    }
}

TEST_F(AppModelDuplicates, ReplaceRunsInTheBackgroundAndAnswersEveryPairInOrder) {
    start();
    auto answer = ask(*model, twoPairs);
    // The result is delivered by the event loop, which has not run yet.
    EXPECT_FALSE(answer->called) << "the engine's answer comes later";
    EXPECT_TRUE(model->dedupTaskRunning());
    ASSERT_TRUE(spinUntil([&] { return answer->called; }));
    // The slot is free before the callback runs, so a caller may ask for the next replacement from
    // inside it.
    EXPECT_FALSE(answer->taskRunningThen) << "the task is over when the results arrive";
    ASSERT_EQ(answer->results.size(), 2u);
    for (std::size_t i = 0; i < twoPairs.size(); ++i) {
        EXPECT_EQ(answer->results[i].copy, twoPairs[i].copy);
        EXPECT_EQ(answer->results[i].source, twoPairs[i].source);
        EXPECT_NE(answer->results[i].outcome.kind, DedupOutcome::Kind::replaced) << "no such files";
    }

    // An accepted empty request is answered as well, so a caller waiting for its callback is not
    // left hanging.
    auto empty = ask(*model, {});
    ASSERT_TRUE(spinUntil([&] { return empty->called; }));
    EXPECT_TRUE(empty->results.empty());
}

TEST_F(AppModelDuplicates, RefreshAsksTheEngineUnlessFinishing) {
    for (const bool finishing : {false, true}) {
        SCOPED_TRACE(finishing ? "finishing" : "running");
        start();
        // Atomic because the engine may report from another thread, and shared so that the handler
        // does not depend on this round's variables.
        auto calls = std::make_shared<std::atomic<int>>(0);
        // The engine reports the start of a pass at once.
        model->engine().setOnDedupChange([calls] { ++*calls; });
        AppModel::Figures figures;
        figures.finishing = finishing;
        model->showFigures(figures);
        model->refreshDuplicates();
        // Asks for at least one report while running, as a pass may give several, and for none
        // while finishing.
        EXPECT_EQ(calls->load() >= 1, !finishing);
        model.reset();
    }
}

TEST_F(AppModelDuplicates, ModeAndDryRunFollowTheSettings) {
    start();
    // What a new support folder without a settings file starts with: duplicates are only
    // suggested, and dry run is on.
    EXPECT_EQ(model->dedupMode(), DedupMode::suggest);
    EXPECT_TRUE(model->dryRunOn());
    ASSERT_TRUE(model->apply([](Settings& s) {
        s.dedupMode = DedupMode::automatic;
        s.dryRun = false;
    }));
    EXPECT_EQ(model->dedupMode(), DedupMode::automatic);
    EXPECT_FALSE(model->dryRunOn());
}

TEST_F(AppModelDuplicates, ShowOpensOneWindowAndClosingDropsIt) {
    start();
    model->showDuplicates();
    DuplicatesWindow* window = model->duplicatesWindow();
    ASSERT_TRUE(window);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->window().title(), "Duplicate Files");
    EXPECT_FALSE(window->model().report());
    // Marks this window's model, so the checks below can tell the same window from a new one.
    window->model().setBanner("kept across openings");
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window->window())) << "the window is made the active one";
    model->showDuplicates();
    EXPECT_EQ(model->duplicatesWindow(), window) << "the same window again";
    EXPECT_EQ(window->model().banner(), "kept across openings");

    window->window().close();
    // The model may let go of the closed window on a later turn of the event loop, so opening the
    // next one has to wait for that.
    ASSERT_TRUE(spinUntil([&] { return model->duplicatesWindow() == nullptr; }));
    model->showDuplicates();
    ASSERT_TRUE(model->duplicatesWindow());
    EXPECT_FALSE(model->duplicatesWindow()->model().banner()) << "a new window starts afresh";
}

// In dry run with a finished estimate and every total known, the status
// line still says duplicates are being looked for while the engine compares
// them.
TEST_F(AppModelDuplicates, StatusLineFollowsTheDuplicateComparison) {
    const struct {
        const char* name;
        std::optional<DedupActivity> progress;
        std::string status;
    } cases[] = {
        {"comparing", DedupActivity::checking(3), "Checking for more ways to free space…"},
        {"walking", DedupActivity::walking(40), "Checking for more ways to free space…"},
        {"nothing runs", std::nullopt, "Estimate ready · 1,234 items looked at"},
    };
    start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AppModel::Figures figures;
        QuickEstimateReport quick;
        quick.done = true;
        quick.visited = 1234;
        figures.quick = quick;
        // Both totals are set to 0 instead of left empty, so no total is still awaited and the
        // duplicate progress alone decides between the cases.
        figures.dedupBytes = 0;
        figures.wasteTotal = 0;
        figures.dedupProgress = c.progress;
        model->showFigures(figures);
        // The status expected here holds for dry run with duplicates switched on, so other
        // defaults should stop the test at this point.
        ASSERT_TRUE(model->settings().dryRun);
        ASSERT_NE(model->settings().dedupMode, DedupMode::off);
        EXPECT_EQ(model->statusText(), c.status);
    }
}

TEST_F(AppModelDuplicates, NoWindowWhileFinishing) {
    start();
    AppModel::Figures figures;
    figures.finishing = true;
    model->showFigures(figures);
    model->showDuplicates();
    EXPECT_FALSE(model->duplicatesWindow());
}

TEST_F(AppModelDuplicates, EngineChangesReloadAVisibleWindowOnly) {
    start();
    model->showDuplicates();
    ASSERT_TRUE(model->duplicatesWindow());
    // Stays valid to the end of the test, because the window is only hidden, not closed.
    DuplicatesModel& shown = model->duplicatesWindow()->model();
    ASSERT_FALSE(shown.report());

    DedupReport report;
    report.scannedAt = 1'797'308'940;
    DedupGroup group;
    group.digest = std::string(64, 'a');
    group.source.path = "/v/a.bin";
    group.copies.push_back({"/v/a-copy.bin", 5, 1, 1, false, 4096});
    report.groups.push_back(group);
    report.groupCount = 1;
    // The window's model is not given the report directly: it has to read it from the store when
    // told of a change.
    model->engine().store().setMeta("dedup_report", report.json());
    // The returned function is the notice of a change; the test calls it by hand, so no engine
    // pass is needed.
    const auto changed = model->observeDuplicates();
    changed();
    ASSERT_TRUE(spinUntil([&] { return shown.report().has_value(); }));
    // The copy in the report comes up already selected.
    EXPECT_EQ(shown.selected(), std::set<std::string>{"/v/a-copy.bin"});

    model->duplicatesWindow()->window().hide();
    // A different time makes a reload visible: had the hidden window read the store again, it
    // would show 1'797'309'000.
    report.scannedAt += 60;
    model->engine().store().setMeta("dedup_report", report.json());
    changed();
    // Twenty turns of the event loop give an unwanted reload time to show up.
    for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
    EXPECT_EQ(shown.report()->scannedAt, 1'797'308'940) << "a hidden window is not reloaded";
}

}  // namespace
}  // namespace tarnwick::test::app_duplicates
