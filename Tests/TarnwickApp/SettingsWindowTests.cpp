#include <QGuiApplication>
#include <QQuickView>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>
#include <QtMath>

#include "SettingsViewFixture.hpp"

namespace tarnwick::test {
namespace {

class SettingsWindowShown : public SettingsView {
protected:
    QQuickView* shownView() { return model->settingsWindow() ? model->settingsWindow()->view() : nullptr; }
    void clickTab(const QString& name) {
        QQuickItem* button = findNamed(shownView()->rootObject(), "tab_" + name);
        ASSERT_TRUE(button);
        QTest::mouseClick(shownView(), Qt::LeftButton, Qt::NoModifier,
                          button->mapToScene(QPointF(button->width() / 2, button->height() / 2)).toPoint());
        QCoreApplication::processEvents();
    }
    int currentTab() { return shownView()->rootObject()->property("currentTab").toInt(); }
};

TEST_F(SettingsWindowShown, OneWindowKeepsItsTabAcrossClosing) {
    start();
    model->showSettings();
    ASSERT_TRUE(shownView());
    QQuickView* first = shownView();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(first));
    EXPECT_EQ(first->title(), "General");
    EXPECT_EQ(currentTab(), 0);
    EXPECT_EQ(first->width(), 680);
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    EXPECT_LE(std::abs(first->geometry().center().x() - area.center().x()), 1);

    clickTab("rules");
    EXPECT_EQ(currentTab(), 2);
    EXPECT_EQ(first->title(), "Rules");
    first->close();
    EXPECT_FALSE(first->isVisible());
    model->showSettings();
    EXPECT_EQ(shownView(), first) << "the same window";
    EXPECT_TRUE(first->isVisible());
    EXPECT_EQ(currentTab(), 2);

    // Shown again while visible: not moved, same tab.
    first->setPosition(10, 20);
    model->showSettings();
    EXPECT_EQ(first->position(), QPoint(10, 20));
    EXPECT_EQ(currentTab(), 2);
}

TEST_F(SettingsWindowShown, EveryTabLoadsWithoutWarnings) {
    for (const char* name : {"general", "scope", "rules", "duplicates", "schedule", "advanced"}) {
        SCOPED_TRACE(name);
        reopen(name);
        settle();
        EXPECT_GT(root()->height(), 62) << "the tab has content";
        EXPECT_EQ(view()->title(), root()->property("title").toString());
    }
}

// With the scope's folders, the source folders and a notice making each tab
// as tall as it gets, every tab fits the screen's free height less a title
// bar; a taller one scrolls, and its last row can be clicked.
TEST_F(SettingsWindowShown, EveryTabFitsTheScreenAndScrollsToItsLastRow) {
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    const struct {
        const char* tab;
        const char* last;
    } cases[] = {
        {"general", "settingsNotice"}, {"scope", "builtInMore"},    {"rules", "settingsNotice"},
        {"duplicates", "findingDetail"}, {"schedule", "settingsNotice"}, {"advanced", "decompress"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tab);
        reopen(c.tab, [&](Settings& s) {
            for (int i = 0; i < 8; ++i) s.include.push_back(home / ("Folder" + std::to_string(i)));
            for (int i = 0; i < 6; ++i) s.dedupSourceFolders.push_back("~/Source" + std::to_string(i));
        });
        model->setNotice(Notice::notDone("Not saved: a test"));
        settle();
        EXPECT_LE(view()->height(), area.height() - 40);
        QQuickItem* pages = findNamed(root(), "pages");
        ASSERT_TRUE(pages);
        const bool scrolls = pages->property("contentHeight").toDouble() > pages->height() + 0.5;
        EXPECT_EQ(findNamed(root(), "pageScrollBar")->isVisible(), scrolls);
        QQuickItem* last = item(c.last);
        ASSERT_TRUE(last);
        reveal(last);
        const QRectF inWindow = last->mapRectToScene(QRectF(0, 0, last->width(), last->height()));
        EXPECT_GE(inWindow.top(), 62 - 0.5) << "below the tab bar";
        EXPECT_LE(inWindow.bottom(), view()->height() + 0.5);
        model->dismissNotice();
    }
    // A long list of folders: the scope tab scrolls, and its last row works.
    reopen("scope", [&](Settings& s) {
        for (int i = 0; i < 24; ++i) s.include.push_back(home / ("Folder" + std::to_string(i)));
    });
    settle();
    EXPECT_TRUE(findNamed(root(), "pageScrollBar")->isVisible());
    click("builtInMore");
    settle();
    EXPECT_TRUE(tab()->property("builtInAll").toBool());
}

// The window is as large as its tab and no larger or smaller: its size
// hints hold it there, so a window manager offers no resizing or
// maximising, and follow it from tab to tab.
TEST_F(SettingsWindowShown, ItsHintsHoldItToItsTabsSize) {
    open("general");
    for (const char* name : {"general", "scope", "rules", "duplicates", "schedule", "advanced"}) {
        SCOPED_TRACE(name);
        selectTab(name);
        settle();
        const QSize size(qCeil(root()->width()), qCeil(root()->height()));
        EXPECT_EQ(view()->size(), size);
        EXPECT_EQ(view()->minimumSize(), size);
        EXPECT_EQ(view()->maximumSize(), size);
        EXPECT_FALSE(view()->flags() & Qt::WindowMaximizeButtonHint);
    }
}

TEST_F(SettingsWindowShown, EachTabShowsTheNoticeBelowIt) {
    open("general");
    model->setNotice(Notice::notDone("Not saved: a test"));
    for (const char* name : {"general", "scope", "rules", "duplicates", "schedule", "advanced"}) {
        SCOPED_TRACE(name);
        selectTab(name);
        ASSERT_TRUE(shown("settingsNotice"));
        EXPECT_EQ(item("settingsNotice")->property("detail").toString(), "Not saved: a test");
        // Below the tab's content.
        EXPECT_GE(item("settingsNotice")->y(), item("tab")->y() + item("tab")->height() - 1);
    }
    model->dismissNotice();
    settle();
    EXPECT_FALSE(shown("settingsNotice"));
}

TEST_F(SettingsWindowShown, DryRunOffClosesTheWindowBeforeAsking) {
    start();
    model->showSettings();
    ASSERT_TRUE(shownView());
    shownView()->requestActivate();
    ASSERT_TRUE(QTest::qWaitForWindowActive(shownView()));
    prompts->startCompressing = false;
    model->setDryRun(false);
    EXPECT_EQ(prompts->startCompressingAsked.size(), 1u);
    EXPECT_FALSE(shownView()->isVisible());
    EXPECT_TRUE(model->dryRun());
    // Opened again, it shows the stored dry run on the tab last chosen.
    model->showSettings();
    EXPECT_TRUE(shownView()->isVisible());
    EXPECT_EQ(currentTab(), 0);
    EXPECT_TRUE(findNamed(shownView()->rootObject(), "dryRunSwitch")->property("checked").toBool());
}

}  // namespace
}  // namespace tarnwick::test
