/*
 * Shows the duplicates window in a real Qt Quick view over a scripted backend and checks what a
 * user would see and do. A test fills the backend and calls open(), which builds the window and
 * its model, reloads the model and waits for the first frame. Helpers then find items by object
 * name, read their text and state, and send mouse events; the keyboard test sends keys itself.
 * Results come back through the backend's recorded requests and the fixture's lists of questions
 * and revealed paths. Backend state has to be set before open() to be part of the first display.
 */
#include "AppFixture.hpp"

#include <map>

#include <QDir>
#include <QGuiApplication>
#include <QLocale>
#include <QPalette>
#include <QQuickItem>
#include <QQuickView>
#include <QSignalSpy>
#include <QTest>

#include "DuplicatesModel.hpp"
#include "DarkPalette.hpp"
#include "DuplicatesWindow.hpp"
#include "FakeDuplicatesBackend.hpp"
#include "Foundation/ByteCountFormatter.hpp"

namespace tarnwick::test::duplicates_view {
namespace {

constexpr std::int64_t MB = 1'000'000;
// Lies 2,691,060 seconds, about 31 days, before the fake backend's default clock.
constexpr std::int64_t scanTime = 1'797'308'940;

// Expected sizes go through the formatter, so the tests do not hard-code its rounding or unit
// style.
std::string size(std::int64_t bytes) { return ByteCountFormatter::fileSize(bytes); }

// Every item below `from` with this name, visual children included, in tree
// order.
void collect(QQuickItem* from, const QString& name, std::vector<QQuickItem*>& found) {
    // Walks childItems(), the visual tree, because delegates need not be QObject children of the
    // view. An item is added before its descendants, which gives the indices used by the tests
    // their top-to-bottom meaning. Hidden items are added too, and `from` itself is not tested.
    for (QQuickItem* child : from->childItems()) {
        if (child->objectName() == name) found.push_back(child);
        collect(child, name, found);
    }
}

// Two copies of 3 MB and one of 2 MB: 8 MB to free in 2 groups. The last argument of the second
// group marks its source as lying in a source folder.
DedupReport sample() {
    return dedupReport({dedupGroup("/data/photos/beach.jpg", {"/data/backup/beach.jpg", "/data/old/beach copy.jpg"}, 3 * MB),
                        dedupGroup("/data/src/lib.tar", {"/data/tmp/lib.tar"}, 2 * MB, true)},
                       scanTime);
}

// `listed` entries are stored, while the totals follow `count`, so a report can claim more blocked
// copies than it lists: 3 and 5 give three entries, a count of 5 and 5 MB.
void addBlocked(DedupReport& report, int listed, std::int64_t count) {
    for (int i = 0; i < listed; ++i)
        report.blocked.push_back({"/data/locked/file" + std::to_string(i) + ".bin", "/data/src.bin", MB, "immutable file"});
    report.blockedCount = count;
    report.blockedBytes = count * MB;
}

// Fixture that holds the window and the backend under it. The backend is declared first, so it is
// destroyed after the window whose model was built over it. `model` is a plain pointer into the
// window: it dangles after window.reset() until open() sets it again.
class DuplicatesView : public AppTest {
protected:
    FakeDuplicatesBackend backend;
    std::unique_ptr<DuplicatesWindow> window;
    DuplicatesModel* model = nullptr;
    std::vector<std::pair<std::string, std::string>> asked;
    std::vector<std::string> revealed;

    // The expected texts hold US English forms such as "23,456" and "Sep 13, 2020", so the
    // machine's own locale must not decide them.
    void SetUp() override { QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates)); }
    void TearDown() override {
        // The window goes first, while the locale and the application fixture it was built under
        // still stand.
        window.reset();
        QLocale::setDefault(QLocale::c());
        AppTest::TearDown();
    }

    // Builds and shows a new window over the current backend. A failed ASSERT in here ends open()
    // only, and the calling test goes on.
    void open() {
        window = std::make_unique<DuplicatesWindow>(std::make_unique<DuplicatesModel>(backend));
        model = &window->model();
        // Answers yes to every question without a dialog, which would block the test, and keeps
        // both texts for checking.
        model->confirm = [this](const std::string& message, const std::string& informative) {
            asked.emplace_back(message, informative);
            return true;
        };
        model->revealFile = [this](const std::string& path) { revealed.push_back(path); };
        ASSERT_EQ(window->window().status(), QQuickView::Ready);
        for (const auto& error : window->window().errors()) ADD_FAILURE() << error.toString().toStdString();
        model->reload();
        window->present();
        // An unexposed window draws no frames, so settle() would only run into its timeout.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window->window()));
        settle();
    }
    // Lets bindings, layout and drawing catch up after a change. The spy exists before update() so
    // that the swap cannot slip past it. The wait ends after 2 seconds at the latest, and its
    // result is not checked.
    void settle() {
        QSignalSpy swapped(&window->window(), &QQuickWindow::frameSwapped);
        window->window().update();
        swapped.wait(2000);
        QCoreApplication::processEvents();
    }
    std::vector<QQuickItem*> all(const QString& name) {
        std::vector<QQuickItem*> found;
        collect(window->window().contentItem(), name, found);
        return found;
    }
    // Returns the match at `index` in tree order. A missing item records a failure without ending
    // the test and gives null, so callers test the pointer before using it.
    QQuickItem* item(const QString& name, std::size_t index = 0) {
        auto found = all(name);
        EXPECT_LT(index, found.size()) << name.toStdString();
        return index < found.size() ? found[index] : nullptr;
    }
    std::string text(const QString& name, std::size_t index = 0) {
        QQuickItem* found = item(name, index);
        return found ? found->property("text").toString().toStdString() : "<missing>";
    }
    // An absent item counts as not shown and records no failure, so expecting false covers both a
    // hidden item and one that was never created. isVisible() is also false when a parent is
    // hidden.
    bool shown(const QString& name, std::size_t index = 0) {
        auto found = all(name);
        return index < found.size() && found[index]->isVisible();
    }
    // Unlike shown(), a missing item is a failure here, since item() reports it.
    bool enabled(const QString& name) {
        QQuickItem* found = item(name);
        return found && found->isEnabled();
    }
    // Clicks the centre of an item by its position in the window, so the event takes the same
    // route as a real one.
    void click(const QString& name, std::size_t index = 0, Qt::MouseButton button = Qt::LeftButton) {
        // An earlier step may have moved rows, so the layout has to be final before the position
        // is read.
        settle();
        QQuickItem* target = item(name, index);
        ASSERT_TRUE(target);
        ASSERT_TRUE(target->isVisible()) << name.toStdString();
        const QPointF centre = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
        QTest::mouseClick(&window->window(), button, Qt::NoModifier, centre.toPoint());
        QCoreApplication::processEvents();
        // Lets the effects of the click be drawn, so that callers can check them at once.
        settle();
    }
};

// With no report at all the window still has to show zero totals and offer a refresh, but nothing
// to replace.
TEST_F(DuplicatesView, WithoutAReport) {
    open();
    EXPECT_EQ(window->window().title(), "Duplicate Files");
    EXPECT_EQ(window->window().size(), QSize(680, 600));
    EXPECT_EQ(text("headerBytes"), size(0));
    EXPECT_EQ(text("headerGroups"), "in 0 groups of identical files");
    EXPECT_TRUE(all("group").empty());
    EXPECT_FALSE(shown("blockedSection"));
    EXPECT_FALSE(shown("banner"));
    EXPECT_FALSE(shown("activity"));
    EXPECT_EQ(text("subtitle"), "Not checked yet. Refresh starts a check (after one walk to build the file map).");
    EXPECT_EQ(text("statusLine"), "Suggest: Tarnwick lists the copies; you choose what to replace.");
    EXPECT_EQ(text("selectionText"), "0 copies selected · " + size(0));
    EXPECT_FALSE(enabled("replaceButton"));
    EXPECT_TRUE(enabled("refreshButton"));
}

// One row of the state table: setUp scripts a fresh backend, then the maps give expectations by
// object name, each for the first item of that name. A name left out is not checked; the number of
// groups is compared for each row.
struct State {
    const char* name;
    std::function<void(FakeDuplicatesBackend&)> setUp;
    std::map<QString, std::string> texts;
    std::map<QString, bool> visible;
    std::map<QString, bool> enabled;
    std::size_t groups;
};

TEST_F(DuplicatesView, MainStates) {
    // In the first row groupCount and selectionText both say 3 for different reasons: beach.jpg
    // counts its source and two copies, while the selection counts the copies of both groups and
    // no source.
    const std::vector<State> states = {
        {"a report: every copy ticked",
         [](FakeDuplicatesBackend& b) { b.report = sample(); },
         {{"headerBytes", size(8 * MB)},
          {"headerGroups", "in 2 groups of identical files"},
          {"groupName", "beach.jpg"},
          {"groupCount", "3 copies · identical content"},
          {"groupBytes", size(6 * MB)},
          {"selectionText", "3 copies selected · " + size(8 * MB)}},
         {{"blockedSection", false}, {"statusLine", true}, {"activity", false}},
         {{"replaceButton", true}, {"refreshButton", true}},
         2},
        {"mode off with an old report",
         [](FakeDuplicatesBackend& b) {
             // Turning detection off keeps the old groups on display but disables the refresh.
             b.mode = DedupMode::off;
             b.report = sample();
         },
         {{"subtitle", "Duplicate detection is off. Turn it on in Settings › Duplicates."}},
         {{"statusLine", false}},
         {{"refreshButton", false}},
         2},
        {"the first check runs",
         [](FakeDuplicatesBackend& b) { b.running = true; },
         {{"subtitle", "The first check is running. It reads only files that share a size with another file."},
          {"activityText", "Checking…"}},
         {{"activity", true}, {"activitySpinner", true}, {"pauseMark", false}},
         {{"refreshButton", false}, {"replaceButton", false}},
         0},
        {"the walk reports its progress",
         [](FakeDuplicatesBackend& b) {
             b.running = true;
             // The count has to come out with the locale's thousands separator: 23456 becomes
             // "23,456".
             b.activity = DedupActivity::walking(23'456);
         },
         {{"activityText", "Mapping files… · 23,456 checked"}},
         {{"activitySpinner", true}, {"pauseMark", false}},
         {},
         0},
        {"the worker waits",
         [](FakeDuplicatesBackend& b) {
             b.report = sample();
             // Waiting differs from running: the pause mark takes the spinner's place and the
             // refresh stays enabled.
             b.activity = DedupActivity::waiting("Paused");
         },
         {{"activityText", "Paused"}},
         {{"activity", true}, {"pauseMark", true}, {"activitySpinner", false}},
         {{"refreshButton", true}},
         2},
        {"more groups found than stored",
         [](FakeDuplicatesBackend& b) {
             b.report = sample();
             // The header has to follow the stored total and not the length of the list: 40 groups
             // are claimed, 2 are drawn.
             b.report->groupCount = 40;
         },
         {{"headerGroups", "in 40 groups of identical files"}},
         {},
         {},
         2},
        {"five blocked, three listed",
         [](FakeDuplicatesBackend& b) {
             b.report = sample();
             // The last line of the section covers the difference, 5 - 3 = 2.
             addBlocked(*b.report, 3, 5);
         },
         {{"blockedLabel", "Cannot be replaced: 5 copies, " + size(5 * MB)}, {"blockedMore", "and 2 more"}},
         {{"blockedSection", true}, {"blockedList", false}},
         {},
         2},
        {"one blocked",
         [](FakeDuplicatesBackend& b) {
             b.report = sample();
             // With one blocked and one listed nothing is left over, so the "more" line is hidden;
             // the label also switches to the singular "copy".
             addBlocked(*b.report, 1, 1);
         },
         {{"blockedLabel", "Cannot be replaced: 1 copy, " + size(MB)}},
         {{"blockedSection", true}, {"blockedMore", false}},
         {},
         2},
    };
    for (const auto& state : states) {
        SCOPED_TRACE(state.name);
        // The old window goes before its backend is overwritten, and the new backend starts from
        // defaults so that no state leaks from one row into the next.
        window.reset();
        backend = FakeDuplicatesBackend();
        state.setUp(backend);
        open();
        for (const auto& [name, expected] : state.texts) EXPECT_EQ(text(name), expected) << name.toStdString();
        for (const auto& [name, expected] : state.visible) EXPECT_EQ(shown(name), expected) << name.toStdString();
        for (const auto& [name, expected] : state.enabled) EXPECT_EQ(enabled(name), expected) << name.toStdString();
        EXPECT_EQ(all("group").size(), state.groups);
    }
}

// Folders on a volume without clones have no groups: the window names each
// one, as the file manager shows it, and the volume's kind.
TEST_F(DuplicatesView, SaysWhichFoldersCannotShareCopiesAndWhy) {
    // The path is taken from the running account because the window shortens this prefix to "~";
    // /srv/scratch lies outside it and stays in full.
    const std::string homeFolder = QDir::homePath().toStdString();
    struct Case {
        const char* name;
        std::vector<DedupVolumeNote> notes;
        std::vector<std::string> texts;
    };
    const std::vector<Case> cases = {
        {"every volume clones", {}, {}},
        {"a home folder on ext4 and a source folder on tmpfs",
         {{homeFolder + "/Documents", "ext4"}, {"/srv/scratch", "tmpfs"}},
         {"Duplicates are not looked for in ~/Documents: its volume (ext4) cannot share copies, as it has no "
          "copy-on-write clones.",
          "Duplicates are not looked for in /srv/scratch: its volume (tmpfs) cannot share copies, as it has no "
          "copy-on-write clones."}},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        window.reset();
        backend = FakeDuplicatesBackend();
        backend.report = sample();
        backend.withoutClones = test.notes;
        open();
        EXPECT_EQ(shown("volumeNotes"), !test.texts.empty());
        std::vector<std::string> seen;
        // collect() also returns hidden items, so only visible notes are compared, in their
        // display order.
        for (QQuickItem* note : all("volumeNote"))
            if (note->isVisible()) seen.push_back(note->property("text").toString().toStdString());
        EXPECT_EQ(seen, test.texts);
        EXPECT_EQ(all("group").size(), 2u) << "the groups on other volumes stay";
    }
}

// Opens both groups by mouse and checks their rows. Names repeated in the rows are indexed across
// all open groups, the source row first in each.
TEST_F(DuplicatesView, GroupsOpenToTheirFiles) {
    backend.report = sample();
    open();
    EXPECT_FALSE(shown("groupFiles", 0)) << "groups start collapsed";
    click("groupLabel", 0);
    ASSERT_TRUE(shown("groupFiles", 0));
    EXPECT_EQ(text("filePath", 0), "/data/photos/beach.jpg");
    // dedupGroup() gives sources a birth time of 1,600,000,000, which is 12:26 UTC on that day and
    // falls on the same date in zones from UTC-12 to UTC+11.
    EXPECT_EQ(text("fileCreated", 0), "Created Sep 13, 2020");
    EXPECT_EQ(text("tagText", 0), "Source · oldest");
    EXPECT_EQ(text("filePath", 1), "/data/backup/beach.jpg");
    EXPECT_TRUE(shown("copyNote", 1));
    // The source row does have a tick item, only a hidden one, so tick indices match row indices
    // and the first copy is tick 1.
    EXPECT_FALSE(shown("tick", 0)) << "the source has no tick";
    EXPECT_TRUE(shown("tick", 1));

    // The first group stays open, so its three rows keep indices 0 to 2 and the source of the
    // second group becomes row 3.
    click("groupLabel", 1);
    // Rows: beach.jpg and its two copies, then lib.tar.
    EXPECT_EQ(text("tagText", 3), "Source · source folder") << "a source in a source folder";
}

TEST_F(DuplicatesView, TicksDriveTheBottomBar) {
    backend.report = sample();
    open();
    click("groupLabel", 0);
    click("groupLabel", 1);
    // Rows in order: beach.jpg (source), two copies, lib.tar (source), one copy.
    click("tick", 1);
    click("tick", 2);
    // Both 3 MB copies are now unticked, which leaves 8 - 6 = 2 MB in the copy of lib.tar.
    EXPECT_EQ(text("selectionText"), "1 copy selected · " + size(2 * MB));
    EXPECT_EQ(model->selected(), std::set<std::string>{"/data/tmp/lib.tar"});
    // Index 3 is the hidden tick of lib.tar itself, so its copy is tick 4. Unticking it empties
    // the selection and must disable the button.
    click("tick", 4);
    EXPECT_EQ(text("selectionText"), "0 copies selected · " + size(0));
    EXPECT_FALSE(enabled("replaceButton"));
    // Ticking works in the other direction as well: one 3 MB copy is back and the button is
    // enabled again.
    click("tick", 2);
    EXPECT_EQ(text("selectionText"), "1 copy selected · " + size(3 * MB));
    EXPECT_TRUE(item("tick", 2)->property("checked").toBool());
    EXPECT_TRUE(enabled("replaceButton"));
}

// The button's label as drawn: its strongest contrast with the button's fill
// along the middle line, enabled and then disabled, in a light and in a dark
// palette given colour by colour (its disabled group holds the active
// colours then).
TEST_F(DuplicatesView, DisabledReplaceButtonLooksDisabledLightAndDark) {
    const QPalette dark = darkPalette();
    // Kept to restore at the end, since the palette belongs to the whole application and would
    // carry over into later tests.
    const QPalette light = QGuiApplication::palette();
    struct Look {
        QColor fill;
        int textContrast = 0;
    };
    // Measures the button from a grabbed frame. Item coordinates are used directly as pixel
    // positions, which holds at a device pixel ratio of 1.
    const auto look = [this] {
        settle();
        QQuickItem* button = item("replaceButton");
        const QImage shot = window->window().grabWindow();
        const QRectF at = button->mapRectToScene(QRectF(0, 0, button->width(), button->height()));
        Look seen;
        // Sampled 4 pixels inside the left edge, where the fill is expected without any label; the
        // scan for text starts further in, at 8 pixels.
        seen.fill = shot.pixelColor(qRound(at.left() + 4), qRound(at.center().y()));
        for (int x = qRound(at.left() + 8); x < qRound(at.right() - 8); ++x) {
            const QColor c = shot.pixelColor(x, qRound(at.center().y()));
            // The absolute grey difference serves light text on a dark fill as well as the
            // reverse. The maximum picks the core of a glyph over its softened edges.
            seen.textContrast = std::max(seen.textContrast, std::abs(qGray(c.rgb()) - qGray(seen.fill.rgb())));
        }
        return seen;
    };
    for (const QPalette& palette : {light, dark}) {
        SCOPED_TRACE(&palette == &light ? "light" : "dark");
        // Set before open() so that the window is built under this palette.
        QGuiApplication::setPalette(palette);
        backend.report = sample();
        open();
        ASSERT_TRUE(enabled("replaceButton")) << "every copy starts ticked";
        const Look on = look();
        click("groupLabel", 0);
        click("groupLabel", 1);
        // These are the three copies; 0 and 3 are the hidden ticks of the sources.
        for (std::size_t tick : {1, 2, 4}) click("tick", tick);
        ASSERT_FALSE(enabled("replaceButton"));
        const Look off = look();
        // The disabled label must lose more than a quarter of its contrast: with 200 when enabled,
        // it has to stay below 150.
        EXPECT_LT(off.textContrast, on.textContrast * 3 / 4) << "the label fades";
        window.reset();
    }
    QGuiApplication::setPalette(light);
}

// Follows one replacement from the click to the banner. The fake keeps the request open until
// answer(), which gives the test time to check the busy state in between.
TEST_F(DuplicatesView, ReplaceRunsAndShowsItsResultUntilRefresh) {
    backend.report = sample();
    open();
    click("replaceButton");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].first, "Replace 3 copies with clones?");
    ASSERT_EQ(backend.requests.size(), 1u);
    EXPECT_TRUE(shown("replaceSpinner"));
    EXPECT_FALSE(enabled("replaceButton"));

    // The report is changed before the answer arrives, so that whatever the window reads on
    // completion already lacks the replaced copy.
    backend.report->remove({"/data/backup/beach.jpg"});
    backend.answer({{"/data/backup/beach.jpg", "/data/photos/beach.jpg", DedupOutcome::replaced(3 * MB)},
                    {"/data/old/beach copy.jpg", "/data/photos/beach.jpg", DedupOutcome::differs()},
                    {"/data/tmp/lib.tar", "/data/src/lib.tar", DedupOutcome::changedDuringOperation()}});
    settle();
    EXPECT_FALSE(shown("replaceSpinner"));
    ASSERT_TRUE(shown("banner"));
    // Only the replaced copy counts as freed; the other two are named with their reasons.
    EXPECT_EQ(text("bannerText"), "Replaced 1 of 3, freed " + size(3 * MB) +
                                      ". Kept 2: beach copy.jpg (content differs), lib.tar (changed meanwhile)");
    // The two copies that were kept stay ticked: 3 MB and 2 MB make 5 MB.
    EXPECT_EQ(text("selectionText"), "2 copies selected · " + size(5 * MB));

    click("refreshButton");
    EXPECT_EQ(backend.refreshes, 1);
    EXPECT_FALSE(shown("banner"));
}

TEST_F(DuplicatesView, LongPathsStayOnOneLine) {
    // 300 characters without a break cannot fit in a window 680 wide, so the text has to be
    // shortened instead of wrapping or widening the row.
    const std::string deep = "/data/" + std::string(300, 'x') + "/deep/file.bin";
    backend.report = dedupReport({dedupGroup("/data/a.bin", {deep}, MB)}, scanTime);
    open();
    click("groupLabel", 0);
    QQuickItem* path = item("filePath", 1);
    ASSERT_TRUE(path);
    EXPECT_TRUE(path->property("truncated").toBool());
    EXPECT_EQ(path->property("lineCount").toInt(), 1);
    EXPECT_LT(path->width(), window->window().width());
}

// By keyboard alone: Tab reaches the list at its current group, Down goes
// to the next one, Right opens and Left closes it; Tab goes on to a copy's
// tick, which Space unticks and keeps the focus; the blocked section opens
// the same way. Each stop shows its focus ring.
TEST_F(DuplicatesView, GroupsOpenAndCopiesUntickFromTheKeyboard) {
    backend.report = sample();
    addBlocked(*backend.report, 1, 1);
    open();
    // Keyboard focus is reported only for an active window, so the test waits for activation
    // before the first key.
    window->window().requestActivate();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window->window()));
    const auto focused = [this] { return window->window().activeFocusItem(); };
    const auto key = [this](Qt::Key k) {
        QTest::keyClick(&window->window(), k);
        settle();
    };
    // Takes the first ring in tree order below the control, so a control with no ring at all
    // counts as not showing one.
    const auto ringShown = [](QQuickItem* control) {
        std::vector<QQuickItem*> rings;
        collect(control, "focusRing", rings);
        return !rings.empty() && rings.front()->isVisible();
    };
    std::vector<std::string> stops;
    // Ends at the replace button, or after 10 presses if the focus chain never gets there, so a
    // broken chain fails the comparison and does not hang.
    for (int i = 0; i < 10 && (stops.empty() || stops.back() != "replaceButton"); ++i) {
        key(Qt::Key_Tab);
        ASSERT_TRUE(focused());
        stops.push_back(focused()->objectName().toStdString());
    }
    EXPECT_EQ(stops, (std::vector<std::string>{"refreshButton", "groupLabel", "blockedHeader", "replaceButton"}))
        << "the list is one stop while its groups are closed";

    // The Tab reason presents this as a focus change by keyboard, the case in which a focus ring
    // is expected.
    item("groupLabel", 0)->forceActiveFocus(Qt::TabFocusReason);
    key(Qt::Key_Down);
    ASSERT_EQ(focused(), item("groupLabel", 1));
    EXPECT_TRUE(ringShown(focused()));
    key(Qt::Key_Right);
    EXPECT_TRUE(shown("groupFiles", 1));
    EXPECT_FALSE(shown("groupFiles", 0));
    // Closing the second group again leaves the first as the only one with rows in the steps that
    // follow.
    key(Qt::Key_Left);
    EXPECT_FALSE(shown("groupFiles", 1));
    key(Qt::Key_Up);
    ASSERT_EQ(focused(), item("groupLabel", 0));
    key(Qt::Key_Right);
    ASSERT_TRUE(shown("groupFiles", 0));

    // Rows: beach.jpg (source) and its two copies; the source has no tick.
    key(Qt::Key_Tab);
    ASSERT_EQ(focused(), item("tick", 1));
    EXPECT_TRUE(ringShown(focused()));
    key(Qt::Key_Space);
    // Only the focused copy may change; its neighbour in the group keeps its tick.
    EXPECT_FALSE(model->isSelected(QString::fromStdString("/data/backup/beach.jpg")));
    EXPECT_TRUE(model->isSelected(QString::fromStdString("/data/old/beach copy.jpg")));
    EXPECT_EQ(focused(), item("tick", 1)) << "Space keeps the focus on the tick";
    key(Qt::Key_Tab);
    EXPECT_EQ(focused(), item("tick", 2));

    item("blockedHeader")->forceActiveFocus(Qt::TabFocusReason);
    EXPECT_TRUE(ringShown(focused()));
    // Space opens the section and Return closes it, so both keys have to work as a toggle.
    key(Qt::Key_Space);
    EXPECT_TRUE(shown("blockedList"));
    key(Qt::Key_Return);
    EXPECT_FALSE(shown("blockedList"));
}

TEST_F(DuplicatesView, ContextMenuRevealsTheFile) {
    backend.report = sample();
    addBlocked(*backend.report, 1, 1);
    open();
    click("groupLabel", 0);
    // Source rows do not carry the name copyRow, so index 0 is the first copy, unlike the filePath
    // and tick indices.
    click("copyRow", 0, Qt::RightButton);
    // The menu may appear some time after the click, so the test spins until its item is visible.
    ASSERT_TRUE(spinUntil([&] { return shown("revealItem"); }));
    EXPECT_EQ(text("revealItem"), "Reveal in File Manager");
    click("revealItem");
    EXPECT_EQ(revealed, std::vector<std::string>{"/data/backup/beach.jpg"});

    click("blockedHeader");
    ASSERT_TRUE(shown("blockedList"));
    EXPECT_EQ(text("blockedReason"), "immutable file");
    click("blockedRow", 0, Qt::RightButton);
    ASSERT_TRUE(spinUntil([&] { return shown("revealItem"); }));
    click("revealItem");
    // The list now holds both reveals, the copy's and this one; the path is that of the blocked
    // file, not of its source.
    EXPECT_EQ(revealed.back(), "/data/locked/file0.bin");
}

}  // namespace
}  // namespace tarnwick::test::duplicates_view
