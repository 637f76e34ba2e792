/*
 * Drives the cleanup window from the outside, by clicks, hovers and key presses, and checks both
 * what it shows and what reaches the model and the fake backend. A test usually fills the
 * backend's report first, then calls show(), which builds the model over that backend and the view
 * over that model. Later changes to the report appear in the window once model->reload() is
 * called. Input travels from the view through the model to the backend, where moves, runs and
 * applies are recorded for the expectations. The keyboard fixture builds on the mouse one and adds
 * walking the focus with Tab.
 */
#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>

#include "AlertAnswers.hpp"
#include "CleanupFakes.hpp"
#include "CloseKeys.hpp"
#include "CleanupViewHarness.hpp"
#include "Foundation/ByteCountFormatter.hpp"
#include "Support/TestVolumes.hpp"

namespace tarnwick::test {
namespace {

using Risk = WasteEntry::Risk;

// Expected sizes go through the app's own formatter, so the tests depend on byte counts and not on
// how a size is spelled.
std::string sizeText(std::int64_t bytes) { return ByteCountFormatter::fileSize(bytes); }
QString q(const std::string& s) { return QString::fromStdString(s); }

// Holds the backend, model and view for one test. The model and view stay null until show(), so a
// test can shape the report first, but anything set on the model itself has to come after it.
class CleanupView : public ::testing::Test {
protected:
    // Must stay above homeEnv: members are initialised in declaration order, and homeEnv reads
    // home.path(). With HOME pointing here, paths below it are shown with ~, as in "~/logs/l0".
    TempDir home;
    ScopedEnv homeEnv{"HOME", home.path()};
    FakeCleanupBackend backend;
    std::unique_ptr<CleanupModel> model;
    std::unique_ptr<CleanupViewHarness> ui;
    std::vector<std::string> revealed;

    // The view goes first because it was handed a plain pointer to the model. Both go before the
    // members are destroyed, since the model's reveal callback writes to revealed, which is
    // declared last and would otherwise be destroyed first.
    void TearDown() override {
        ui.reset();
        model.reset();
    }
    // Assigning model destroys an earlier one, so a test that calls this twice must reset ui
    // first, or the old view would be left pointing at a dead model.
    void show() {
        model = std::make_unique<CleanupModel>(backend);
        model->reveal = [this](const std::string& path) { revealed.push_back(path); };
        // Moves are confirmed without a dialog. confirmCommand is not set here; tests that run a
        // command set their own after show().
        model->confirm = [](const std::string&, const std::string&) { return true; };
        ui = std::make_unique<CleanupViewHarness>(*model);
        ASSERT_TRUE(ui->ready());
    }
    // Logs with 37 items of which 12 are listed (10 shown), one high risk;
    // package downloads that only their tool cleans.
    void fill() {
        std::vector<WasteReportItem> logs;
        // Sizes fall from 12000 for l0 to 1000 for l11, so row n is l<n> and the sizes add up to
        // 78000. Only l1, with 11000 bytes, is high risk.
        for (int i = 0; i < 12; ++i)
            logs.push_back(wasteItem(home / ("logs/l" + std::to_string(i)), 1000 * (12 - i),
                                     i == 1 ? Risk::high : Risk::low));
        // The order matters: tests address logs as category 0 and the package cache as category 1.
        // The latter's item carries a command, which keeps its 9000 bytes out of the movable
        // total.
        backend.report.categories = {
            wasteCategory("logs", logs, 37),
            wasteCategory("dev-package-cache",
                          {wasteItem(home / ".npm/_cacache", 9000, Risk::low, "npm cache clean --force")}),
        };
        // 120 seconds back gives the "Checked 2 minutes ago" that the tests expect.
        backend.report.scanAt = std::time(nullptr) - 120;
    }
};

TEST_F(CleanupView, NothingCheckedYet) {
    show();
    EXPECT_EQ(ui->text("movableTotal"), q(sizeText(0)));
    EXPECT_EQ(ui->text("headline"), "nothing to suggest right now");
    EXPECT_FALSE(ui->shown("toolLine"));
    EXPECT_EQ(ui->text("checkTime"), "Not checked yet. Refresh looks at your folders now.");
    EXPECT_EQ(ui->text("emptyState"), "Nothing has been checked yet.");
    EXPECT_FALSE(ui->shown("toolSection"));
    EXPECT_FALSE(ui->shown("resultBanner"));
    EXPECT_FALSE(ui->shown("commandResult"));
    EXPECT_TRUE(ui->shown("footnote"));
    EXPECT_EQ(ui->text("selectionSummary"), "Nothing selected. Tarnwick never deletes on its own.");
    EXPECT_FALSE(ui->shown("deselectAll"));
    EXPECT_FALSE(ui->shown("highRiskTick"));
    EXPECT_FALSE(ui->enabled("moveButton"));
    EXPECT_EQ(ui->text("refreshButton"), "Refresh");

    // Comparing with the earlier count keeps the check independent of any refresh made while the
    // window opened.
    const int before = backend.refreshes;
    ASSERT_TRUE(ui->click("refreshButton"));
    EXPECT_EQ(backend.refreshes, before + 1);
    // A scan time other than the initial one is enough to turn "Nothing has been checked yet."
    // into the message for a check that found nothing; collecting separately switches the button
    // to its busy, disabled state.
    backend.report.scanAt = 1;
    backend.report.collecting = true;
    model->reload();
    EXPECT_EQ(ui->text("emptyState"), "No folder or file qualifies now.");
    EXPECT_EQ(ui->text("refreshButton"), "Checking\u2026");
    EXPECT_FALSE(ui->enabled("refreshButton"));
}

TEST_F(CleanupView, CategoriesOpenSelectAndAskForTheRisk) {
    fill();
    show();
    // 1000 * (12 + 11 + ... + 1) = 78000, the twelve listed logs. The headline below counts 37
    // logs plus the one package item, 38.
    EXPECT_EQ(ui->text("movableTotal"), q(sizeText(1000 * 78)));
    EXPECT_EQ(ui->text("headline"), "you could get back, in 38 items");
    EXPECT_EQ(ui->text("toolLine"), q("+ " + sizeText(9000) + " that only their own tools remove"));
    EXPECT_EQ(ui->text("checkTime"), "Checked 2 minutes ago");
    EXPECT_FALSE(ui->shown("emptyState"));
    EXPECT_EQ(ui->count("categoryHeading"), 2);
    EXPECT_EQ(ui->text("categoryTitle", 0), "Logs");
    EXPECT_EQ(ui->text("categorySentence", 0), "37 items, not changed for 1 day.");
    EXPECT_EQ(ui->text("categoryTitle", 1), "Package downloads");
    // Only the category with selectable items has a check box.
    EXPECT_EQ(ui->count("categoryCheck"), 1);
    // A single high-risk item, l1, is enough to mark the whole category High.
    EXPECT_EQ(ui->text("categoryRisk", 0), "High");
    EXPECT_EQ(ui->count("itemRow"), 0);

    ASSERT_TRUE(ui->click("categoryTitle", 0));
    EXPECT_EQ(model->expanded(), (std::set<std::string>{"logs"}));
    // Twelve items are listed, but at most ten get a row; the line below counts against the full
    // 37.
    EXPECT_EQ(ui->count("itemRow"), 10);
    EXPECT_EQ(ui->text("moreLine"), "Showing the largest 10 of 37 items.");
    EXPECT_EQ(ui->text("itemPath", 0), "~/logs/l0");
    EXPECT_EQ(ui->text("itemName", 0), "l0");

    ASSERT_TRUE(ui->click("itemCheck", 0));
    EXPECT_EQ(ui->text("selectionSummary"), q("1 item, " + sizeText(12000) + " selected"));
    EXPECT_TRUE(ui->shown("deselectAll"));
    EXPECT_TRUE(ui->enabled("moveButton"));

    // The high-risk item asks for the acknowledgement before anything moves.
    ASSERT_TRUE(ui->click("itemCheck", 1));
    ASSERT_TRUE(ui->shown("highRiskTick"));
    EXPECT_FALSE(ui->enabled("moveButton"));
    ASSERT_TRUE(ui->click("highRiskTick"));
    EXPECT_TRUE(model->highRiskTick());
    EXPECT_TRUE(ui->enabled("moveButton"));
    // Unticking the last high-risk item also withdraws the acknowledgement, so a later high-risk
    // selection has to be acknowledged again.
    ASSERT_TRUE(ui->click("itemCheck", 1));
    EXPECT_FALSE(ui->shown("highRiskTick"));
    EXPECT_FALSE(model->highRiskTick());

    ASSERT_TRUE(ui->click("deselectAll"));
    EXPECT_TRUE(model->selection().empty());
    // The category box selects the ten shown rows, not the twelve listed or the 37 counted. l1 is
    // among them, so the move button is off until the risk is ticked once more.
    ASSERT_TRUE(ui->click("categoryCheck"));
    EXPECT_EQ(model->selection().size(), 10u);

    EXPECT_FALSE(ui->enabled("moveButton"));
    ASSERT_TRUE(ui->click("highRiskTick"));
    ASSERT_TRUE(ui->click("moveButton"));
    ASSERT_EQ(backend.moves.size(), 1u);
    EXPECT_EQ(backend.moves[0].first.size(), 10u);
}

TEST_F(CleanupView, ToolItemsShowTheirCommandInsteadOfACheckBox) {
    fill();
    // Without the logs, the package cache becomes category 0, and the lookups below need no index.
    backend.report.categories.erase(backend.report.categories.begin());
    show();
    ASSERT_TRUE(ui->click("categoryTitle"));
    EXPECT_EQ(ui->count("itemRow"), 1);
    EXPECT_FALSE(ui->shown("itemCheck"));
    EXPECT_EQ(ui->text("itemTool"), "npm cache clean --force");
    EXPECT_EQ(ui->text("runCommand"), "Run Now\u2026");
    ASSERT_TRUE(ui->click("copyCommand"));
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "npm cache clean --force");

    // Commands may not run: only Copy Command is offered.
    backend.canRun = false;
    model->reload();
    EXPECT_FALSE(ui->shown("runCommand"));
    EXPECT_TRUE(ui->shown("copyCommand"));
}

TEST_F(CleanupView, ToolEntriesWithoutCategoriesAndTheOutcomes) {
    // Tool entries stand apart from the categories, and scanAt is left alone, so the empty state
    // and the tool section are expected together.
    backend.report.toolEntries = {{"simulators", "simulator-device", "Unavailable simulators",
                                   "xcrun simctl delete unavailable", Risk::medium, "loss"}};
    show();
    EXPECT_EQ(ui->text("emptyState"), "Nothing has been checked yet.");
    ASSERT_TRUE(ui->shown("toolSection"));
    EXPECT_EQ(ui->text("toolTitle"), "Only a tool can remove these");
    EXPECT_EQ(ui->text("toolHint"),
              "Run a supported command after confirmation, or copy it to Terminal. Each tool applies its own cleanup "
              "rules.");
    EXPECT_EQ(ui->text("toolDescription"), "Unavailable simulators");
    EXPECT_EQ(ui->text("toolCommand"), "xcrun simctl delete unavailable");

    // Run Now goes through the model: confirmation, then the run.
    model->confirmCommand = [](const std::string&, const std::string&) { return true; };
    ASSERT_TRUE(ui->click("runCommand"));
    ASSERT_EQ(backend.runs.size(), 1u);
    // The fake backend keeps the run open until finishRun(), which makes the running state
    // observable.
    EXPECT_EQ(ui->text("runCommand"), "Running\u2026");
    EXPECT_FALSE(ui->enabled("runCommand"));
    // Has to be set before finishRun(), which hands this answer to the model.
    backend.commandAnswer = {"xcrun simctl delete unavailable", "Command failed (status 3). Cleanup may be partial.\n\nno"};
    backend.finishRun();
    ASSERT_TRUE(ui->shown("commandResult"));
    EXPECT_EQ(ui->text("commandResultCommand"), "xcrun simctl delete unavailable");
    EXPECT_EQ(ui->text("commandResultMessage"), "Command failed (status 3). Cleanup may be partial.\n\nno");
    ASSERT_TRUE(ui->click("commandDismiss"));
    EXPECT_FALSE(ui->shown("commandResult"));

    // The result is given straight to the model, with no move behind it, so the banner is tested
    // alone. One item moved and one skipped gives both a summary and a skipped line.
    WasteMoveResult result;
    result.moved = {{home / "a", 5000, 1}};
    result.skipped = {{home / "b", "it changed"}};
    model->setResult(result);
    ASSERT_TRUE(ui->shown("resultBanner"));
    EXPECT_EQ(ui->text("resultSummary"), q(result.summary()));
    EXPECT_EQ(ui->text("skippedLine"), "~/b: it changed");
    ASSERT_TRUE(ui->click("resultDismiss"));
    EXPECT_FALSE(model->result());
}

TEST_F(CleanupView, RowsRevealAndExcludeOnHover) {
    fill();
    show();
    ASSERT_TRUE(ui->click("categoryTitle", 0));
    // The pointer still rests on the category title, so no row is hovered.
    EXPECT_FALSE(ui->shown("revealButton"));
    QQuickItem* row = ui->find("itemRow", 2);
    ASSERT_TRUE(row);
    QTest::mouseMove(&ui->view(), row->mapToScene(QPointF(row->width() / 2, row->height() / 2)).toPoint());
    ui->frame();
    ASSERT_TRUE(ui->shown("revealButton"));
    // click() moves the pointer onto the button, and looks it up again after a frame. The button
    // lies within the row, so the hover that shows it must survive that move.
    ASSERT_TRUE(ui->click("revealButton"));
    EXPECT_EQ(revealed, std::vector<std::string>{home / "logs/l2"});
    // Brings the pointer back to the row before the next button is looked for. The row pointer
    // from above is used again, so revealing must not have redrawn the list.
    QTest::mouseMove(&ui->view(), row->mapToScene(QPointF(row->width() / 2, row->height() / 2)).toPoint());
    ASSERT_TRUE(ui->click("excludeButton"));
    ASSERT_TRUE(model->excluding());
    EXPECT_EQ(model->excluding()->item.path, home / "logs/l2");
}

// A click that comes with the pointer's arrival, before the row has been
// drawn under the pointer, ticks the box it lands on.
TEST_F(CleanupView, AClickArrivingWithThePointerTicksTheBox) {
    fill();
    show();
    ASSERT_TRUE(ui->click("categoryTitle", 0));
    // Row 1, the high-risk one, is left out. The box is looked up afresh in each round, because
    // ticking redraws the list and an older pointer could be dangling.
    for (int n : {0, 2, 3}) {
        SCOPED_TRACE(n);
        QQuickItem* check = ui->find("itemCheck", n);
        ASSERT_TRUE(check);
        const QPoint at = check->mapToScene(QPointF(check->width() / 2, check->height() / 2)).toPoint();
        // Sent directly instead of through ui->click(), which would draw a frame between the move
        // and the press and so hide the case tested here.
        QTest::mouseMove(&ui->view(), at);
        QTest::mouseClick(&ui->view(), Qt::LeftButton, Qt::NoModifier, at);
        ui->frame();
        EXPECT_FALSE(model->excluding());
        // If the click did open the exclude sheet, the expectation above fails without ending the
        // test; closing the sheet keeps it from covering the rows of the next rounds.
        model->cancelExclude();
        EXPECT_EQ(model->selection().count(home / ("logs/l" + std::to_string(n))), 1u);
    }
}

TEST_F(CleanupView, TheExcludeSheet) {
    fill();
    show();
    // Opens the sheet through the model, so no category needs to be expanded and no row hovered.
    model->requestExclude(q(home / "logs/l3"));
    ASSERT_TRUE(ui->shown("sheetTitle"));
    EXPECT_EQ(ui->text("sheetTitle"), "Exclude from suggestions");
    EXPECT_EQ(ui->text("excludeItemPath"), q(home / "logs/l3"));
    EXPECT_FALSE(ui->shown("patternField"));
    EXPECT_EQ(ui->text("sheetNote"), "Saved as an exclusion; Settings \u203A Scope lists it and you can remove it there.");
    EXPECT_TRUE(ui->enabled("excludeConfirm"));

    ASSERT_TRUE(ui->click("everyMatchingItem"));
    EXPECT_FALSE(ui->shown("excludeItemPath"));
    EXPECT_EQ(ui->text("patternField"), "**/l3");
    // l3 has 1000 * (12 - 3) = 9000 bytes and is the only path that ends in /l3.
    EXPECT_EQ(ui->text("matchCaption"), q("Matches 1 item now, " + sizeText(9000) + "."));
    // An invalid pattern: the red hint, and Exclude is off.
    ui->find("patternField")->setProperty("text", "logs/l3");
    // Setting the text from code does not emit textEdited, which Qt reserves for edits by the
    // user, so the signal is raised by hand to make the sheet take up the new pattern.
    QMetaObject::invokeMethod(ui->find("patternField"), "textEdited");
    ui->frame();
    EXPECT_EQ(ui->text("matchCaption"), "Start the pattern with /, ~/ or **/.");
    EXPECT_FALSE(ui->enabled("excludeConfirm"));
    // Escape closes without saving.
    ui->key(Qt::Key_Escape);
    EXPECT_FALSE(model->excluding());
    EXPECT_FALSE(ui->shown("sheetTitle"));
    EXPECT_EQ(backend.applies, 0);

    // A new request starts afresh; Return saves "Only this item".
    model->requestExclude(q(home / "logs/l4"));
    ASSERT_TRUE(ui->shown("onlyThisItem"));
    // The previous sheet was left on the pattern choice; this one must not inherit it.
    EXPECT_TRUE(ui->find("onlyThisItem")->property("checked").toBool());
    ui->key(Qt::Key_Return);
    EXPECT_EQ(backend.applies, 1);
    EXPECT_FALSE(model->excluding());
    EXPECT_FALSE(ui->shown("sheetTitle"));
    // The new rule is expected at the front of the list.
    EXPECT_EQ(backend.current.rules.front(), SettingsRule::skip(home / "logs/l4"));

    // Cancel closes too.
    model->requestExclude(q(home / "logs/l5"));
    ASSERT_TRUE(ui->click("cancelButton"));
    EXPECT_FALSE(model->excluding());
    EXPECT_EQ(backend.applies, 1);
}

// A row's Run Now… opens the real command alert; while it waits for an
// answer the check ends and the window reloads a different report, which
// draws the rows anew. The row whose button opened the alert must outlive
// the alert, and the window shows the new report once it is answered.
TEST_F(CleanupView, ARowsAlertOutlivesAReloadUnderIt) {
    fill();
    // Makes the button read "Checking…" at first, so "Refresh" at the end proves that the reload
    // reached the window.
    backend.report.collecting = true;
    show();
    // Replaces the model's callback with the real alert, which is why AlertAnswers has to be in
    // place before the button is clicked.
    model->confirmCommand = &CleanupModel::commandAlert;
    ASSERT_TRUE(ui->click("categoryTitle", 1));
    ASSERT_EQ(ui->text("itemTool"), "npm cache clean --force");
    // The callback changes the report and reloads while the alert is open, then the alert is
    // answered with Cancel. The second item makes the report differ, so the rows really are
    // redrawn.
    AlertAnswers alerts({"Cancel"}, [this] {
        backend.report.collecting = false;
        backend.report.categories[1].top.push_back(
            wasteItem(home / ".cache/pip", 7000, Risk::low, "pip cache purge"));
        backend.report.categories[1].itemCount = 2;
        model->reload();
    });
    ASSERT_TRUE(ui->click("runCommand"));
    // Waits both for the alert to have been seen and for it to be gone; its title alone could be
    // recorded while it is still open.
    ASSERT_TRUE(spinUntil([&] { return !alerts.titles.empty() && !QApplication::activeModalWidget(); }));
    EXPECT_EQ(alerts.titles, std::vector<QString>{CleanupModel::commandTitle});
    EXPECT_TRUE(backend.runs.empty());
    EXPECT_EQ(ui->text("refreshButton"), "Refresh");
    EXPECT_EQ(ui->count("itemRow"), 2);
    EXPECT_EQ(ui->text("itemTool", 1), "pip cache purge");
    // After Cancel the first row offers its command again and is not stuck on "Running…".
    EXPECT_EQ(ui->text("runCommand", 0), "Run Now\u2026");
}

}  // namespace
}  // namespace tarnwick::test

namespace tarnwick::test {
namespace {

// Adds focus helpers to the same fixture, so fill() and show() work as in the mouse tests.
class CleanupKeyboard : public CleanupView {
protected:
    // Presses Tab until the item of that name has the focus.
    QQuickItem* tabTo(const QString& name) {
        // Tab is pressed before the focus is looked at, so an item that already has the focus is
        // passed over and the next one of that name is found. The limit of 60 turns an unreachable
        // name into a null result instead of an endless loop.
        for (int i = 0; i < 60; ++i) {
            ui->key(Qt::Key_Tab);
            QQuickItem* focused = ui->view().activeFocusItem();
            if (focused && focused->objectName() == name) return focused;
        }
        return nullptr;
    }
    // A control without a focusRing child counts as showing none.
    static bool ringShown(QQuickItem* control) {
        auto* ring = control->findChild<QQuickItem*>("focusRing");
        return ring && ring->isVisible();
    }
};

// By keyboard alone: Tab reaches a category, which Space opens, an item,
// which Space ticks, each with its focus ring, and Move to Trash, which
// Space presses.
TEST_F(CleanupKeyboard, TabAndSpaceTickAndMoveAnItem) {
    fill();
    show();
    QQuickItem* heading = tabTo("categoryHeading");
    ASSERT_TRUE(heading) << "Tab never reached a category";
    EXPECT_TRUE(ringShown(heading));
    ui->key(Qt::Key_Space);
    EXPECT_EQ(model->expanded(), (std::set<std::string>{"logs"}));
    QQuickItem* check = tabTo("itemCheck");
    ASSERT_TRUE(check) << "Tab never reached an item";
    EXPECT_TRUE(ringShown(check));
    ui->key(Qt::Key_Space);
    ASSERT_EQ(model->selection().size(), 1u);
    // The ticked item is l0, which is low risk, so the button is enabled, and can take the focus,
    // without an acknowledgement.
    ASSERT_TRUE(tabTo("moveButton")) << "Tab never reached Move to Trash";
    ui->key(Qt::Key_Space);
    ASSERT_EQ(backend.moves.size(), 1u);
    EXPECT_EQ(backend.moves[0].first.size(), 1u);
}

// Space on a check box ticks it and leaves the focus, ring and all, on that
// box, though the list is drawn anew; the next Tab goes on from there.
TEST_F(CleanupKeyboard, SpaceKeepsTheFocusAndTheNextTabGoesOn) {
    fill();
    show();
    // Expanded through the model, so that no click or key moves the focus beforehand.
    model->toggleExpanded("logs");
    // Compares the focusKey text instead of item pointers: a redraw may replace the item, while
    // the key still names the same row.
    const auto focusKey = [this] {
        QQuickItem* focused = ui->view().activeFocusItem();
        return focused ? focused->property("focusKey").toString().toStdString() : std::string("<no focus>");
    };
    const auto item = [this](int n) { return "item " + home / ("logs/l" + std::to_string(n)); };
    ASSERT_TRUE(tabTo("categoryCheck"));
    ui->key(Qt::Key_Space);
    EXPECT_EQ(model->selection().count(home / "logs/l0"), 1u);
    EXPECT_EQ(focusKey(), "category logs");
    EXPECT_TRUE(ringShown(ui->view().activeFocusItem()));
    ui->key(Qt::Key_Tab);
    EXPECT_EQ(focusKey(), item(0));
    ui->key(Qt::Key_Tab);
    ASSERT_EQ(focusKey(), item(1));
    // l1 was already ticked by the category box, so the first Space unticks it and the second
    // ticks it again; the focus must survive both redraws.
    ui->key(Qt::Key_Space);
    EXPECT_EQ(model->selection().count(home / "logs/l1"), 0u);
    EXPECT_EQ(focusKey(), item(1));
    EXPECT_TRUE(ringShown(ui->view().activeFocusItem()));
    ui->key(Qt::Key_Space);
    EXPECT_EQ(model->selection().count(home / "logs/l1"), 1u);
    ui->key(Qt::Key_Tab);
    EXPECT_EQ(focusKey(), item(2));
}

// The menu key opens the row's menu at the focused check box; its items
// are chosen with the arrows and Return.
TEST_F(CleanupKeyboard, TheMenuKeyOpensTheRowsMenu) {
    fill();
    show();
    model->toggleExpanded("logs");
    ASSERT_TRUE(tabTo("itemCheck"));
    ui->key(Qt::Key_Menu);
    // One Down lands on the menu's first entry, which reveals; the two Downs further on reach the
    // second, which excludes.
    ui->key(Qt::Key_Down);
    ui->key(Qt::Key_Return);
    EXPECT_EQ(revealed, std::vector<std::string>{home / "logs/l0"});
    ASSERT_TRUE(tabTo("itemCheck"));
    // Shift+F10 is the other usual key for a context menu. It is sent directly because ui->key()
    // takes no modifiers.
    QTest::keyClick(&ui->view(), Qt::Key_F10, Qt::ShiftModifier);
    ui->key(Qt::Key_Down);
    ui->key(Qt::Key_Down);
    ui->key(Qt::Key_Return);
    ASSERT_TRUE(model->excluding());
}

// Esc and Ctrl+W close the window.
TEST_F(CleanupKeyboard, EscapeAndControlWClose) {
    for (const auto& c : closeKeys) {
        SCOPED_TRACE(c.name);
        // show() replaces the model, so the view from the previous round has to go first.
        ui.reset();
        show();
        ASSERT_TRUE(ui->view().isVisible());
        // ui->key() is avoided here: it ends in frame(), which would wait up to two seconds for a
        // frame that a closed window does not draw.
        QTest::keyClick(&ui->view(), c.key, c.modifiers);
        QCoreApplication::processEvents();
        EXPECT_FALSE(ui->view().isVisible());
    }
}

}  // namespace
}  // namespace tarnwick::test
