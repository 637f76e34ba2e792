/*
 * Loads the panel's QML against a real AppModel and drives it from both sides: tests put settings,
 * notices and figures into the model and read texts, visibility and order back from items found by
 * object name, or send clicks and keys and look at what the model did. A test that looks at the
 * panel calls start() first and load() after it, since the view is given the model when it is
 * created. The table of states serves two tests, the one for sections and texts and the one for
 * glyphs.
 */
#include "AppFixture.hpp"

#include <algorithm>
#include <map>

#include <QQuickItem>
#include <QQuickView>
#include <QSignalSpy>
#include <QTest>
#include <QGlyphRun>
#include <QTextLayout>

#include <unistd.h>

#include "AppShell.hpp"
#include "SettingsWindow.hpp"
#include "CleanupWindow.hpp"
#include "Foundation/ByteCountFormatter.hpp"
#include "Foundation/Journal.hpp"
#include "SettingsViewFixture.hpp"

namespace tarnwick::test {
namespace {

// Holds the view and the helpers that find, read and click its items. A slash in a path narrows
// the search, which tells duplicatesRow/featureHint from cleanupRow/featureHint although both rows
// use the name featureHint inside.
class PopoverView : public AppTest {
protected:
    std::unique_ptr<QQuickView> view;

    // The view goes before the model it shows.
    void TearDown() override {
        view.reset();
        AppTest::TearDown();
    }

    // Needs the model that start() makes. A failed ASSERT returns only from this helper, so
    // callers wrap it in ASSERT_NO_FATAL_FAILURE to end the test as well.
    void load() {
        view = std::make_unique<QQuickView>();
        view->setResizeMode(QQuickView::SizeViewToRootObject);
        // Set before setSource, because initial properties are applied while the root object is
        // being created; the panel's bindings then find the model from their first run.
        view->setInitialProperties({{"appModel", QVariant::fromValue(static_cast<QObject*>(model.get()))}});
        view->setSource(QUrl(AppShell::panelUrl));
        ASSERT_EQ(view->status(), QQuickView::Ready);
        for (const auto& error : view->errors()) ADD_FAILURE() << error.toString().toStdString();
        view->show();
        // settle() waits for a swapped frame, and a window that is not exposed need not draw any.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
    }
    // "a/b": item b inside item a.
    QQuickItem* item(const QString& path) {
        // Walks down one name at a time. After the first name that is not found, the pointer stays
        // null through the rest, so a wrong path gives one failure that names it whole, and the
        // caller gets null.
        QQuickItem* at = view->rootObject();
        for (const QString& name : path.split('/')) {
            at = at ? findNamed(at, name) : nullptr;
        }
        EXPECT_TRUE(at) << path.toStdString();
        return at;
    }
    QString text(const QString& path) {
        QQuickItem* found = item(path);
        // A missing item has already failed the test in item(); the placeholder lets the checks go
        // on without following a null pointer.
        return found ? found->property("text").toString() : QString("<missing>");
    }
    // Item visible and shown on screen, all its ancestors included.
    // Repeated legend lines that are not there count as not shown.
    bool shown(const QString& path) {
        // A legend name goes straight to findNamed as one name, and a null from there is a plain
        // "not shown". Other paths go through item(), so a name that does not exist fails the test
        // even where false is expected.
        QQuickItem* found = path.startsWith("legend") ? findNamed(view->rootObject(), path) : item(path);
        return found && found->isVisible();
    }
    void click(const QString& path) {
        QQuickItem* target = item(path);
        ASSERT_TRUE(target);
        ASSERT_TRUE(target->isVisible()) << path.toStdString();
        // An earlier change may have moved the item. Without a fresh layout the centre would be
        // worked out from old geometry, and the click could land on a neighbour.
        settle();
        const QPointF centre = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
        QTest::mouseClick(view.get(), Qt::LeftButton, Qt::NoModifier, centre.toPoint());
        QCoreApplication::processEvents();
    }
    // Key events go to the active window, so tests that type call this first.
    void activate() {
        view->requestActivate();
        ASSERT_TRUE(QTest::qWaitForWindowActive(view.get()));
    }
    // Lays the view out (a frame) and lets the window follow its size.
    void settle() {
        // The spy exists before the frame is asked for, so a swap that follows at once is still
        // counted. The wait ends after two seconds at the latest.
        QSignalSpy swapped(view.get(), &QQuickWindow::frameSwapped);
        view->update();
        swapped.wait(2000);
        // A section that came or went changes the root's height. The view takes that size here, so
        // that items at the lower end lie inside the window, where a click can reach them.
        view->resize(view->rootObject()->size().toSize());
        QCoreApplication::processEvents();
    }
    // A state of the table below: the default settings edited, the notice
    // and the figures, with Details open, laid out.
    void showState(const std::function<void(Settings&)>& settings, const std::optional<Notice>& notice,
                   const AppModel::Figures& figures) {
        // Going back to the defaults first keeps a state from inheriting the edits of the one
        // before. The notice is set even when empty, for the same reason: that clears the last
        // one.
        model->apply([](Settings& s) { s = Settings(); });
        model->apply(settings);
        model->setNotice(notice);
        model->showFigures(figures);
        view->rootObject()->setProperty("details", true);
        settle();
    }
    // The shown sections, top to bottom.
    std::vector<std::string> sections() {
        // Gathers the visible, named children of the column and adds the menu by hand, then sorts
        // by position. The result is the order on the screen, whatever the order in the QML.
        std::vector<QQuickItem*> items;
        for (QQuickItem* child : item("sections")->childItems())
            if (child->isVisible() && !child->objectName().isEmpty()) items.push_back(child);
        // The menu stays below the scrolling cards.
        items.push_back(item("menuCard"));
        // The menu has another parent than the cards, so their own y values cannot be compared;
        // each is mapped to the root first.
        const auto top = [this](QQuickItem* i) { return i->mapToItem(view->rootObject(), QPointF()).y(); };
        std::sort(items.begin(), items.end(), [&](auto* a, auto* b) { return top(a) < top(b); });
        std::vector<std::string> names;
        for (auto* i : items) names.push_back(i->objectName().toStdString());
        return names;
    }
};

// Expected sizes come from the app's own formatter, so the table does not repeat its rounding and
// units.
std::string fileSize(std::int64_t bytes) { return ByteCountFormatter::fileSize(bytes); }

// An estimate with done false is one still running: its bytes are what was found so far.
QuickEstimateReport quick(std::int64_t bytes, bool done) {
    QuickEstimateReport report;
    report.bytes = bytes;
    report.done = done;
    return report;
}

// One row of the table: what goes into the model, and what the panel must then show. The sections
// must match completely and in order, while texts and visible cover only the item paths they list.
struct State {
    const char* name;
    std::function<void(Settings&)> settings;
    AppModel::Figures figures;
    std::optional<Notice> notice;
    std::vector<std::string> sections;
    std::map<QString, std::string> texts;
    std::map<QString, bool> visible;
};

// The sections that each state shows; with() adds the others.
const std::vector<std::string> always = {"header", "spaceHero", "cleanupCard", "detailsCard", "menuCard"};

// Gives the names in screen order, however the caller lists them: with({"duplicatesCard"}) is
// header, spaceHero, duplicatesCard, cleanupCard, detailsCard, menuCard. A name missing from the
// order list is dropped from the result, so a new section has to be entered there too.
std::vector<std::string> with(std::initializer_list<const char*> extra) {
    static const std::vector<std::string> order = {"header",      "failureBanner", "noticeBanner",
                                                   "settingsBanner", "spaceHero", "progressCard",
                                                   "duplicatesCard", "cleanupCard", "detailsCard", "menuCard"};
    std::vector<std::string> result;
    for (const auto& name : order)
        if (std::find(always.begin(), always.end(), name) != always.end() ||
            std::any_of(extra.begin(), extra.end(), [&](const char* e) { return name == e; }))
            result.push_back(name);
    return result;
}

// Starts from default figures and lets the caller change a few, so a row names only the fields it
// is about.
AppModel::Figures figures(std::function<void(AppModel::Figures&)> fill) {
    AppModel::Figures f;
    fill(f);
    return f;
}

// Ends dry run. It is a named function because it serves both as the settings edit of a state and
// as an argument to model->apply.
void live(Settings& s) { s.dryRun = false; }

// Figures that a row leaves out keep their defaults, which the panel treats as not measured yet.
// The hero amount follows two rules: in dry run it is the largest single estimate, marked with ≈,
// and outside dry run it is the sum of what compression and duplicates have freed.
std::vector<State> states() {
    return {
        {"fresh dry run, nothing measured yet",
         [](Settings&) {}, {}, std::nullopt, with({"duplicatesCard"}),
         {{"heroHeading", "LARGEST INDIVIDUAL ESTIMATE"},
          {"heroAmount", "Looking…"},
          {"heroSubtitle", "Still looking. These estimates may overlap."},
          {"legendCompression", ""},
          {"duplicatesRow/featureHint", "Starts after the estimate"},
          {"cleanupRow/featureHint", "Checking for files to remove…"},
          {"detailsSummary", "0 compressed · 0 recent"},
          {"quitRow/menuTitle", "Quit Tarnwick"},
          {"quitRow/menuShortcut", "Ctrl+Q"}},
         {{"startFreeing", true}, {"heroBar", false}, {"heroCounting", false}, {"cleanupRow/featureSpinner", true},
          {"duplicatesRow/featureAmount", false}}},
        {"dry run, estimate done: the largest estimate, not the sum",
         [](Settings&) {},
         figures([](auto& f) {
             // Of the estimates 5, 7 and 2 million bytes the hero shows 7. One file may count in
             // more than one of them, so the sum of 14 million could promise more than there is to
             // gain.
             f.quick = quick(5'000'000, true);
             f.dedupBytes = 7'000'000;
             f.wasteTotal = 2'000'000;
             // Shown in two forms: grouped in the summary line as 12,345, and compact beside its
             // count as 12.3K.
             f.totals.compressed = 12'345;
             f.totals.hot = 1'200;
         }),
         std::nullopt, with({"duplicatesCard"}),
         {{"heroAmount", "≈ " + fileSize(7'000'000)},
          {"heroSubtitle", "These estimates may overlap. Nothing has been changed."},
          {"duplicatesRow/featureHint", "Identical files can share space"},
          {"duplicatesRow/featureAmount", fileSize(7'000'000)},
          {"duplicatesRow/featureAmountLabel", "to free"},
          {"cleanupRow/featureHint", "Choose files to move to Trash"},
          {"cleanupRow/featureAmount", fileSize(2'000'000)},
          {"detailsSummary", "12,345 compressed · 1,200 recent"},
          {"countCompressed/countValue", "12.3K"}},
         {{"cleanupRow/featureSpinner", false}}},
        {"dry run while the estimate runs: and counting",
         [](Settings& s) { s.dedupMode = DedupMode::off; },
         figures([](auto& f) {
             f.quick = quick(3'000'000, false);
             // A total of 0 is a measured result and shows as an amount. In the first state the
             // total is not set, and the row shows its spinner instead.
             f.wasteTotal = 0;
         }),
         std::nullopt, with({}),
         {{"heroAmount", "≈ " + fileSize(3'000'000)},
          {"heroSubtitle", "Still looking. These estimates may overlap."},
          {"cleanupRow/featureAmount", fileSize(0)}},
         {{"heroCounting", true}}},
        {"dry run, nothing found",
         [](Settings& s) { s.dedupMode = DedupMode::off; },
         figures([](auto& f) {
             // Both figures are zero and the estimate is done, which is what turns the subtitle
             // from "still looking" to "no savings found".
             f.quick = quick(0, true);
             f.wasteTotal = 0;
         }),
         std::nullopt, with({}),
         {{"heroAmount", "≈ " + fileSize(0)}, {"heroSubtitle", "No savings found in the checked folders."}},
         {{"heroCounting", false}}},
        {"paused outside dry run: no progress card",
         [](Settings& s) {
             // The engine still reports compressing in this state, so it is the pause alone that
             // keeps the progress card away; the next state has the same activity without the
             // pause and shows the card.
             live(s);
             s.paused = true;
         },
         figures([](auto& f) { f.activity = EngineActivity::compressing; }), std::nullopt, with({"duplicatesCard"}),
         {{"heroHeading", "FREED SO FAR"}, {"heroSubtitle", "Your files open as before."}},
         {{"startFreeing", false}, {"heroBar", true}}},
        {"compressing outside dry run",
         live, figures([](auto& f) { f.activity = EngineActivity::compressing; }), std::nullopt,
         with({"progressCard", "duplicatesCard"}), {{"progressTitle", "Compressing a batch"}}, {}},
        {"scanning outside dry run, estimate above the total",
         live,
         figures([](auto& f) {
             f.activity = EngineActivity::scanning;
             // The amount is what was really freed, 1 million bytes. The larger estimate of 9
             // million moves into the subtitle.
             f.totals.savedBytes = 1'000'000;
             f.quick = quick(9'000'000, true);
         }),
         std::nullopt, with({"progressCard", "duplicatesCard"}),
         {{"progressTitle", "Checking files"},
          {"heroAmount", fileSize(1'000'000)},
          {"heroSubtitle", "Of about " + fileSize(9'000'000) + " from compression. Your files open as before."}},
         {}},
        {"compressing in dry run: no progress card",
         [](Settings&) {}, figures([](auto& f) { f.activity = EngineActivity::compressing; }), std::nullopt,
         with({"duplicatesCard"}), {}, {}},
        {"engine failure and a notice: failure first, without buttons",
         [](Settings&) {}, figures([](auto& f) { f.engineFailure = "Journal unreadable."; }),
         Notice::notDone("Not saved: disk full"), with({"failureBanner", "noticeBanner", "duplicatesCard"}),
         {{"failureBanner/bannerTitle", "Tarnwick stopped"},
          {"failureBanner/bannerDetail", "Journal unreadable. Nothing is compressed until this is fixed."},
          {"noticeBanner/bannerTitle", "Not done"},
          {"noticeBanner/bannerDetail", "Not saved: disk full"}},
         {{"failureBanner/bannerDismiss", false},
          {"failureBanner/bannerAction", false},
          {"noticeBanner/bannerDismiss", true},
          {"noticeBanner/bannerAction", false}}},
        {"invalid settings file",
         [](Settings&) {}, figures([](auto& f) { f.settingsError = "line 3: expected a number"; }), std::nullopt,
         with({"settingsBanner", "duplicatesCard"}),
         {{"settingsBanner/bannerTitle", "Settings file is not valid"},
          {"settingsBanner/bannerCode", "line 3: expected a number"},
          {"settingsBanner/bannerDetail", "Last valid settings stay active."},
          {"settingsBanner/bannerAction", "Open file"}},
         {}},
        {"duplicates off: no card whatever the figures",
         [](Settings& s) { s.dedupMode = DedupMode::off; },
         figures([](auto& f) { f.dedupBytes = 4'000'000; }), std::nullopt, with({}), {},
         {{"legendDuplicates", false}}},
        {"automatic duplicates outside dry run, comparing, some freed",
         [](Settings& s) {
             live(s);
             s.dedupMode = DedupMode::automatic;
         },
         figures([](auto& f) {
             // Outside dry run the row shows the 2 million bytes freed, not the estimate of 6
             // million. The hero adds them to the 3 million from compression and shows 5 million.
             f.dedupBytes = 6'000'000;
             f.dedupSaved = 2'000'000;
             f.dedupSavedCount = 1'500;
             // The minutes appear in the hint as 1500, without the grouping that counts get.
             f.dedupProgress = DedupActivity::checking(1500);
             f.totals.savedBytes = 3'000'000;
         }),
         std::nullopt, with({"duplicatesCard"}),
         {{"duplicatesRow/featureHint", "Comparing files… · About 1500 min left"},
          {"duplicatesRow/featureAmount", fileSize(2'000'000)},
          {"duplicatesRow/featureAmountLabel", "freed"},
          {"heroAmount", fileSize(5'000'000)}},
         {{"duplicatesRow/featureSpinner", false}, {"legendDuplicates cloned", true}}},
        {"suggested duplicates waiting, nothing freed",
         live,
         figures([](auto& f) { f.dedupProgress = DedupActivity::waiting("Waits for the computer to be idle"); }),
         std::nullopt, with({"duplicatesCard"}),
         {{"duplicatesRow/featureHint", "Waits for the computer to be idle"}},
         {{"duplicatesRow/featurePause", true}, {"duplicatesRow/featureAmount", false}}},
        {"duplicates mapping the folders",
         live, figures([](auto& f) { f.dedupProgress = DedupActivity::walking(12'345); }), std::nullopt,
         with({"duplicatesCard"}), {{"duplicatesRow/featureHint", "Mapping files… · 12,345 checked"}},
         {{"duplicatesRow/featureSpinner", true}}},
        {"dry run with replacements: the hint names what was freed",
         [](Settings&) {},
         figures([](auto& f) {
             // In dry run the row's amount keeps the label "to free", while the 1 million bytes
             // that 2 replacements already freed go into the hint.
             f.quick = quick(1, true);
             f.dedupBytes = 8'000'000;
             f.dedupSaved = 1'000'000;
             f.dedupSavedCount = 2;
         }),
         std::nullopt, with({"duplicatesCard"}),
         {{"duplicatesRow/featureHint", "2 replaced · " + fileSize(1'000'000) + " freed"},
          {"duplicatesRow/featureAmountLabel", "to free"}},
         {}},
        {"cleanup with tools' own totals",
         live,
         figures([](auto& f) {
             // The two totals stay apart: the amount is the 40 million bytes alone, and the 9
             // million that other tools would free stand in the hint.
             f.wasteTotal = 40'000'000;
             f.wasteToolTotal = 9'000'000;
         }),
         std::nullopt, with({"duplicatesCard"}),
         {{"cleanupRow/featureHint", "+ " + fileSize(9'000'000) + " via other tools"},
          {"cleanupRow/featureAmount", fileSize(40'000'000)}},
         {}},
        {"finishing: the quit row ends at once",
         [](Settings&) {}, figures([](auto& f) { f.finishing = true; }), std::nullopt, with({"duplicatesCard"}),
         {{"quitRow/menuTitle", "Finishing… click to quit now"}}, {{"quitRow/menuShortcut", false}}},
    };
}

TEST_F(PopoverView, ShowsEachModelStateAsTheSectionsRowsAndTexts) {
    start();
    ASSERT_NO_FATAL_FAILURE(load());
    // One view goes through all the states, so each is reached from the one before. A section that
    // fails to hide again shows up as an extra name in the next row.
    for (const State& state : states()) {
        SCOPED_TRACE(state.name);
        showState(state.settings, state.notice, state.figures);
        EXPECT_EQ(sections(), state.sections);
        for (const auto& [path, expected] : state.texts) {
            // An empty expected text asks for no check, and the item is not even looked up; a path
            // that is not there would otherwise fail.
            if (expected.empty()) continue;
            EXPECT_EQ(text(path).toStdString(), expected) << path.toStdString();
        }
        for (const auto& [path, expected] : state.visible) EXPECT_EQ(shown(path), expected) << path.toStdString();
    }
}

// Beside another Tarnwick process that holds the journal (`tarnwick watch`
// on the same support folder) this one looks at nothing: the hero card and
// the rows of what is not measured wait with the status line, and the
// figures it has stay.
TEST_F(PopoverView, HeroWaitsWithTheStatusLineWhileAnotherProcessHoldsTheJournal) {
    // The folder is made and its journal locked before start(), so that the model finds the
    // journal already taken.
    makeSupport();
    Journal other(support + "/journal");
    // A file descriptor, or a negative number on failure. It stays open until the last case is
    // done, because the lock has to last as long as the cases run.
    const int held = other.openLocked();
    ASSERT_GE(held, 0);
    start();
    ASSERT_TRUE(model->lockedOut());
    ASSERT_NO_FATAL_FAILURE(load());
    const std::string waiting = "Waiting for another Tarnwick process to stop.";
    const std::string rowWaiting = "Waiting for another Tarnwick process";
    const struct {
        const char* name;
        AppModel::Figures figures;
        std::string amount;
        std::string subtitle;
        std::map<QString, std::string> legend;
        std::map<QString, std::string> rows;
        std::map<QString, bool> visible;
    } cases[] = {
        {"nothing measured", {}, "Waiting…", waiting,
         {{"legendCompression", "waiting"}, {"legendDuplicates", "waiting"}, {"legendCleanup", "waiting"}},
         {{"duplicatesRow/featureHint", rowWaiting}, {"cleanupRow/featureHint", rowWaiting}},
         {{"duplicatesRow/featurePause", true}, {"cleanupRow/featurePause", true},
          {"cleanupRow/featureSpinner", false}}},
        {"an estimate from before, the rest not measured",
         figures([](auto& f) { f.quick = quick(5'000'000, false); }), "≈ " + fileSize(5'000'000), waiting,
         {{"legendCompression", "≈ " + fileSize(5'000'000)}, {"legendDuplicates", "waiting"},
          {"legendCleanup", "waiting"}},
         {{"duplicatesRow/featureHint", rowWaiting}, {"cleanupRow/featureHint", rowWaiting}}, {}},
        {"everything measured before",
         figures([](auto& f) {
             // With each figure known there is nothing left to wait for: hero and rows go back to
             // their normal texts, and the pause marks are gone. The hero again takes the largest,
             // 5 million of 5, 1 and 2.
             f.quick = quick(5'000'000, true);
             f.dedupBytes = 1'000'000;
             f.wasteTotal = 2'000'000;
         }),
         "≈ " + fileSize(5'000'000), "These estimates may overlap. Nothing has been changed.",
         {{"legendCompression", "≈ " + fileSize(5'000'000)}, {"legendCleanup", "≈ " + fileSize(2'000'000)}},
         {{"duplicatesRow/featureHint", "Identical files can share space"},
          {"cleanupRow/featureHint", "Choose files to move to Trash"},
          {"cleanupRow/featureAmount", fileSize(2'000'000)}},
         {{"duplicatesRow/featurePause", false}, {"cleanupRow/featurePause", false}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        model->showFigures(c.figures);
        settle();
        // The status line and its dot do not depend on the figures, so their values are the same
        // for each case.
        EXPECT_EQ(text("statusLine").toStdString(), "Waiting: another Tarnwick process is running");
        EXPECT_EQ(item("statusDot")->property("color").value<QColor>().name(), QColor("#ff9500").name());
        EXPECT_EQ(text("heroAmount").toStdString(), c.amount);
        EXPECT_EQ(text("heroSubtitle").toStdString(), c.subtitle);
        EXPECT_FALSE(shown("heroCounting")) << "nothing counts here";
        for (const auto& [line, expected] : c.legend) {
            // A legend line keeps its figure in a property named amount, which text() does not
            // read, so the line is looked up here directly.
            QQuickItem* found = findNamed(view->rootObject(), line);
            ASSERT_TRUE(found) << line.toStdString();
            EXPECT_EQ(found->property("amount").toString().toStdString(), expected) << line.toStdString();
        }
        for (const auto& [path, expected] : c.rows) EXPECT_EQ(text(path).toStdString(), expected) << path.toStdString();
        for (const auto& [path, expected] : c.visible) EXPECT_EQ(shown(path), expected) << path.toStdString();
    }
    ::close(held);
}

TEST_F(PopoverView, HeaderFollowsPauseAndActivity) {
    start();
    model->apply(live);
    ASSERT_NO_FATAL_FAILURE(load());
    QQuickItem* toggle = item("pauseSwitch");
    ASSERT_TRUE(toggle);
    // A pause outranks the activity: the first case is compressing and still has the paused
    // colour. The colour for scanning comes from the desktop's palette, so it is asked for at run
    // time instead of being written down.
    const struct {
        bool paused;
        EngineActivity activity;
        QColor dot;
    } cases[] = {
        {true, EngineActivity::compressing, QColor("#ff9500")},
        {false, EngineActivity::idle, QColor("#34c759")},
        {false, EngineActivity::scanning, QGuiApplication::palette().color(QPalette::Highlight)},
    };
    for (const auto& c : cases) {
        model->apply([&](Settings& s) { s.paused = c.paused; });
        model->showFigures(figures([&](auto& f) { f.activity = c.activity; }));
        // The switch stands for running, so it is on when paused is false.
        EXPECT_EQ(toggle->property("checked").toBool(), !c.paused);
        EXPECT_EQ(item("statusDot")->property("color").value<QColor>().name(), c.dot.name()) << c.paused;
        // The wording belongs to the model; what counts here is that the panel takes it over after
        // each change.
        EXPECT_EQ(text("statusLine").toStdString(), model->statusText());
    }
}

// The popover spends most of its life hidden, its cleanup total unknown or
// the engine at work: its spinner and progress bar move only while it is
// shown, since a running animation ticks the event loop 60 times a second.
TEST_F(PopoverView, AnimationsRunOnlyWhileThePanelIsShown) {
    start();
    // In dry run there is no progress card, and its bar could not be checked.
    model->apply(live);
    ASSERT_NO_FATAL_FAILURE(load());
    // These figures bring both animations up: scanning shows the progress card, and a cleanup
    // total left unset shows the row's spinner.
    model->showFigures(figures([](auto& f) { f.activity = EngineActivity::scanning; }));
    const struct {
        const char* path;
        const char* moving;
    } animations[] = {{"cleanupRow/featureSpinner", "turning"}, {"progressCard/progressRow", "sweeping"}};
    const auto moving = [&](bool expected) {
        for (const auto& a : animations) {
            QQuickItem* found = item(a.path);
            ASSERT_TRUE(found);
            // Holds while the window is hidden too, because the visibility of an item does not
            // include that of its window. Stopping the animation therefore has to depend on the
            // window, not on the item's own visibility.
            EXPECT_TRUE(found->isVisible()) << a.path;
            EXPECT_EQ(found->property(a.moving).toBool(), expected) << a.path;
        }
    };
    ASSERT_NO_FATAL_FAILURE(moving(true));
    view->hide();
    ASSERT_NO_FATAL_FAILURE(moving(false));
    view->show();
    // Showing a window takes effect only when the window system exposes it, so the last check
    // waits for that.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
    ASSERT_NO_FATAL_FAILURE(moving(true));
}

TEST_F(PopoverView, DetailsListQueuedOnlyInDryRunAndToggleOnClick) {
    start();
    ASSERT_NO_FATAL_FAILURE(load());
    // A freshly loaded panel has its details closed, unlike the states of the table, where
    // showState opens them.
    EXPECT_FALSE(shown("detailsContent"));
    click("detailsSummary");
    ASSERT_TRUE(shown("detailsContent"));
    EXPECT_TRUE(shown("countQueued"));
    EXPECT_LT(item("countCompressed")->y(), item("countQueued")->y());
    EXPECT_LT(item("countQueued")->y(), item("countHot")->y());
    // Details stay open through the change, so what disappears is the queued row alone, and the
    // next click closes the section.
    model->apply(live);
    EXPECT_FALSE(shown("countQueued"));
    click("detailsSummary");
    EXPECT_FALSE(shown("detailsContent"));
}

// All steps share one model and one view, so each builds on what the last one left. The idle
// switch, for one, can be clicked only after the details have been opened.
TEST_F(PopoverView, ControlsCallTheModelOperations) {
    start();
    ASSERT_NO_FATAL_FAILURE(load());
    // Pause switch: flips paused through the settings edit path.
    click("pauseSwitch");
    EXPECT_TRUE(model->settings().paused);
    // The edit has to arrive in the settings file as well as in memory.
    EXPECT_NE(settingsText().find("\"paused\": true"), std::string::npos) << settingsText();
    click("pauseSwitch");
    EXPECT_FALSE(model->settings().paused);

    // Idle switch: off stores 0, on stores the default wait, not the last one.
    view->rootObject()->setProperty("details", true);
    // A switch that remembered the last wait would bring this 12 back at the second click and fail
    // the check.
    model->apply([](Settings& s) { s.idleMinutes = 12; });
    click("idleSwitch");
    EXPECT_EQ(model->settings().idleMinutes, 0);
    click("idleSwitch");
    EXPECT_EQ(model->settings().idleMinutes, Settings().idleMinutes);

    click("duplicatesRow");
    // The pointer is asserted before it is used: if the click had opened nothing, the next line
    // would follow null.
    ASSERT_TRUE(model->duplicatesWindow());
    EXPECT_TRUE(model->duplicatesWindow()->isVisible());
    click("cleanupRow");
    ASSERT_TRUE(model->cleanupWindow());
    EXPECT_TRUE(model->cleanupWindow()->window().isVisible());
    click("settingsRow");
    ASSERT_TRUE(model->settingsWindow());
    EXPECT_TRUE(model->settingsWindow()->view()->isVisible());
    model->settingsWindow()->view()->close();

    // Start Freeing Space asks before dry run ends; the answer is no.
    click("startFreeing");
    EXPECT_EQ(prompts->startCompressingAsked.size(), 1u);
    EXPECT_TRUE(model->dryRun());

    // Both banners need something to show before they can be clicked: a notice for the first, a
    // settings error for the second.
    model->setNotice(Notice::notDone("Not saved"));
    click("noticeBanner/bannerDismiss");
    EXPECT_FALSE(model->notice().has_value());

    model->showFigures(figures([](auto& f) { f.settingsError = "bad"; }));
    click("settingsBanner/bannerAction");
    // The request ends in prompts, which notes the path that was to be opened.
    EXPECT_EQ(prompts->opened, std::vector<std::string>{support + "/settings.json"});

    // The update row follows the update adapter (a fake controller that can check).
    EXPECT_TRUE(model->updates().rowEnabled());
    EXPECT_TRUE(item("updateRow")->property("available").toBool());

    // Clicking the row emits a signal, and the spy counts it; more than one per click would fail
    // too.
    QSignalSpy quit(model.get(), &AppModel::quitRequested);
    click("quitRow");
    EXPECT_EQ(quit.count(), 1);
}

// Tab goes through every control of the panel in reading order, round to
// the first again, and each shows its focus ring.
TEST_F(PopoverView, TabReachesEveryControlWithItsFocusRing) {
    start();
    ASSERT_NO_FATAL_FAILURE(load());
    // With the details closed the idle switch is not shown, and the round of controls would be one
    // short.
    view->rootObject()->setProperty("details", true);
    ASSERT_NO_FATAL_FAILURE(activate());
    std::vector<std::string> reached;
    // The bound lies well above the nine controls. It ends the loop when the focus never comes
    // back to the first one, and the comparison below then fails instead of the test hanging.
    for (int i = 0; i < 30; ++i) {
        QTest::keyClick(view.get(), Qt::Key_Tab);
        settle();
        QQuickItem* focused = view->activeFocusItem();
        ASSERT_TRUE(focused);
        const std::string name = focused->objectName().toStdString();
        // The round is complete when the first name comes up again. It is not entered a second
        // time, so the list holds one full round.
        if (!reached.empty() && name == reached.front()) break;
        reached.push_back(name);
        // Searched inside the focused item, so a ring shown on some other control does not count.
        QQuickItem* ring = findNamed(focused, "focusRing");
        EXPECT_TRUE(ring && ring->isVisible()) << name;
    }
    const std::vector<std::string> everyControl = {"pauseSwitch",   "startFreeing", "duplicatesRow",
                                                   "cleanupRow",    "detailsToggle", "idleSwitch",
                                                   "settingsRow",   "updateRow",    "quitRow"};
    // Compares whole lists, so a control that is skipped, entered twice or out of order fails
    // here.
    EXPECT_EQ(reached, everyControl);
}

// Space and Return on the control with the focus do what a click does.
TEST_F(PopoverView, SpaceAndReturnActOnTheFocusedControl) {
    start();
    ASSERT_NO_FATAL_FAILURE(load());
    QSignalSpy quit(model.get(), &AppModel::quitRequested);
    // Each row gives a key and a test of its effect. The order matters for the two detailsToggle
    // rows: Space opens the details and Return then closes them, so each needs the state the other
    // left.
    const struct {
        const char* control;
        Qt::Key key;
        std::function<bool()> done;
    } cases[] = {
        {"startFreeing", Qt::Key_Space, [&] { return prompts->startCompressingAsked.size() == 1; }},
        {"detailsToggle", Qt::Key_Space, [&] { return view->rootObject()->property("details").toBool(); }},
        {"detailsToggle", Qt::Key_Return, [&] { return !view->rootObject()->property("details").toBool(); }},
        {"duplicatesRow", Qt::Key_Space,
         [&] { return model->duplicatesWindow() && model->duplicatesWindow()->isVisible(); }},
        {"cleanupRow", Qt::Key_Return,
         [&] { return model->cleanupWindow() && model->cleanupWindow()->window().isVisible(); }},
        {"settingsRow", Qt::Key_Space,
         [&] { return model->settingsWindow() && model->settingsWindow()->view()->isVisible(); }},
        {"quitRow", Qt::Key_Return, [&] { return quit.count() == 1; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.control);
        // A window the last key opened has taken the keyboard.
        ASSERT_NO_FATAL_FAILURE(activate());
        QQuickItem* control = item(c.control);
        ASSERT_TRUE(control);
        // The focus is given directly, so these cases do not depend on the tab order, which has
        // its own test.
        control->forceActiveFocus(Qt::TabFocusReason);
        ASSERT_TRUE(control->hasActiveFocus());
        QTest::keyClick(view.get(), c.key);
        QCoreApplication::processEvents();
        EXPECT_TRUE(c.done());
    }
    EXPECT_TRUE(model->dryRun()) << "the prompt was answered no";
}

// Updates unavailable: the row looks disabled and does not light up under
// the pointer, but shows why on hover.
TEST_F(PopoverView, UnavailableUpdateRowExplainsItselfOnHover) {
    // Replaces the function that makes the update controller, so it is set before start(). The
    // exception makes updates unavailable, and its text becomes the reason in the help expected
    // below.
    updateControllers = [](std::function<bool()>, std::function<void(AppUpdates::Reply)>,
                           std::function<void()>) -> std::shared_ptr<UpdateControlling> {
        throw std::runtime_error("no feed is configured");
    };
    start();
    ASSERT_NO_FATAL_FAILURE(load());
    // The row's position has to be final before its centre is worked out for the pointer.
    settle();
    QQuickItem* row = item("updateRow");
    ASSERT_TRUE(row);
    EXPECT_FALSE(row->property("available").toBool());
    EXPECT_LT(row->opacity(), 0.5);
    const QString help = "Updates are unavailable: no feed is configured";
    EXPECT_EQ(model->property("updatesHelp").toString(), help);
    const QPointF centre = row->mapToScene(QPointF(row->width() / 2, row->height() / 2));
    QTest::mouseMove(view.get(), centre.toPoint());
    ASSERT_TRUE(spinUntil([&] { return row->property("pointed").toBool(); }));
    // Two separate properties: pointed tells that the pointer is over the row, hover that the row
    // is lit. An unavailable row needs the first for its help and must not have the second.
    EXPECT_FALSE(row->property("hover").toBool()) << "no highlight";
    EXPECT_TRUE(row->property("helpShown").toBool());
    // The tool tip comes up after its delay with the reason.
    EXPECT_TRUE(spinUntil([&] {
        // The tip is recognised by its text. The search starts at the window's content item, so it
        // also finds a tip that does not lie below the panel's root.
        for (QQuickItem* text : allNamed(view->contentItem(), ""))
            if (text->isVisible() && text->property("text").toString() == help) return true;
        return false;
    }));
}

// The settings error wraps between words: as many lines as a word-wrapping
// layout of the same text, font and width gives, which here is more than
// breaking anywhere would give.
TEST_F(PopoverView, SettingsErrorWrapsBetweenWords) {
    const QString error = "settings.json line 3: cooldownHours expects a number of hours, found \"sixteen\" "
                          "instead; nothing was changed and the defaults stay in force";
    start();
    ASSERT_NO_FATAL_FAILURE(load());
    model->showFigures(figures([&](auto& f) { f.settingsError = error.toStdString(); }));
    settle();
    QQuickItem* code = item("settingsBanner/bannerCode");
    ASSERT_TRUE(code);
    ASSERT_EQ(text("settingsBanner/bannerCode"), error);
    // Counts the lines the error takes in the item's own font and width under the given wrap mode.
    // Each line gets its width before the next is created, because the width decides how much text
    // it takes and so where the next one begins.
    const auto lines = [&](QTextOption::WrapMode wrap) {
        QTextLayout layout(error, code->property("font").value<QFont>());
        QTextOption option;
        option.setWrapMode(wrap);
        layout.setTextOption(option);
        layout.beginLayout();
        int count = 0;
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
            line.setLineWidth(code->width());
            ++count;
        }
        layout.endLayout();
        return count;
    };
    // This mode breaks inside a word only where the word does not fit on a line by itself.
    const int byWords = lines(QTextOption::WrapAtWordBoundaryOrAnywhere);
    // Wrapping by words leaves line ends unfilled and so needs more lines. If both modes gave the
    // same count, the last check could not tell them apart, so the test stops here.
    ASSERT_GT(byWords, lines(QTextOption::WrapAnywhere)) << "the text shows the difference";
    EXPECT_EQ(code->property("lineCount").toInt(), byWords);
}

// Every shown text of every state draws with glyphs the installed fonts
// have (fallback fonts included): none is a box for a missing character.
TEST_F(PopoverView, EveryShownTextHasItsGlyphs) {
    start();
    ASSERT_NO_FATAL_FAILURE(load());
    // Lays the text out in the item's font and counts glyphs with index 0, the index fonts use for
    // a character they do not have. The runs come after font fallback, so a character that another
    // installed font supplies is not counted.
    const auto missingGlyphs = [](QQuickItem* text) {
        QTextLayout layout(text->property("text").toString(), text->property("font").value<QFont>());
        layout.beginLayout();
        // Only the glyphs matter here, so the lines get no width and the loop has nothing else to
        // do.
        while (layout.createLine().isValid()) {
        }
        layout.endLayout();
        int missing = 0;
        for (const QGlyphRun& run : layout.glyphRuns())
            for (quint32 glyph : run.glyphIndexes()) missing += glyph == 0;
        return missing;
    };
    for (const State& state : states()) {
        SCOPED_TRACE(state.name);
        showState(state.settings, state.notice, state.figures);
        std::vector<QQuickItem*> items{view->rootObject()};
        // Walks the tree with an index, because the list grows during the loop and push_back could
        // invalidate iterators. A hidden item is left before its children are added, which leaves
        // out all that lies below it.
        for (std::size_t at = 0; at < items.size(); ++at) {
            QQuickItem* item = items[at];
            if (!item->isVisible()) continue;
            for (QQuickItem* child : item->childItems()) items.push_back(child);
            // Asked by class name, since QQuickText is not part of Qt's public headers.
            if (!item->inherits("QQuickText") || item->property("text").toString().isEmpty()) continue;
            EXPECT_EQ(missingGlyphs(item), 0) << item->objectName().toStdString() << ": "
                                              << item->property("text").toString().toStdString();
        }
    }
}

TEST_F(PopoverView, CountsAreGroupedUpToTenThousandThenCompact) {
    start();
    // The compact form starts at 10,000 itself, with one decimal that is dropped when it is zero:
    // 10K, but 12.3K. The limit looks at the signed value, so -12,000 lies below it and stays
    // grouped.
    const struct {
        qint64 count;
        const char* text;
    } cases[] = {{9999, "9,999"}, {-12'000, "-12,000"}, {10'000, "10K"}, {12'345, "12.3K"}, {2'500'000, "2.5M"},
                 {0, "0"}};
    for (const auto& c : cases) EXPECT_EQ(model->countText(c.count), c.text) << c.count;
}

}  // namespace
}  // namespace tarnwick::test
