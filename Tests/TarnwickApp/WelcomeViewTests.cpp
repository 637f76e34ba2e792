/*
 * Drives the welcome window through an AppShell built on the fixture's model, then checks the
 * result in the window, in the model's settings and in the settings file on disk. Each test calls
 * start() before open(), because open() hands *model to the shell and the shell decides in its own
 * start whether the window appears. Items are found by object name under the window's root and
 * clicked with synthetic mouse events. Closing is asynchronous, so tests poll with spinUntil until
 * the shell no longer reports a window.
 */
#include "AppFixture.hpp"

#include <QQuickItem>
#include <QQuickView>
#include <QSignalSpy>
#include <QTest>

#include "AppShell.hpp"
#include "Settings/SettingsFile.hpp"

namespace tarnwick::test {
namespace {

class WelcomeView : public AppTest {
protected:
    std::unique_ptr<AppShell> shell;

    // The shell was built on *model, so it is destroyed before the base fixture's teardown runs.
    // Resetting an empty pointer does nothing, so this also works when no shell was opened.
    void TearDown() override {
        shell.reset();
        AppTest::TearDown();
    }
    void open() {
        shell = std::make_unique<AppShell>(*model, false);
        shell->start();
    }
    // A missing name records a failure but does not stop the test; the caller then gets null.
    QQuickItem* item(const char* name) {
        auto* found = shell->welcome()->rootObject()->findChild<QQuickItem*>(name);
        EXPECT_TRUE(found) << name;
        return found;
    }
    // A failed ASSERT in here returns from click() only; the calling test carries on.
    void click(const char* name) {
        QQuickItem* target = item(name);
        ASSERT_TRUE(target);
        // One frame lays the view out; the window then follows its size.
        QSignalSpy swapped(shell->welcome(), &QQuickWindow::frameSwapped);
        // The spy exists before the frame is requested, so the swap cannot be missed. The result
        // of the wait is ignored: the height check after it decides.
        shell->welcome()->update();
        swapped.wait(2000);
        ASSERT_TRUE(spinUntil([&] { return shell->welcome()->height() == qRound(shell->welcome()->rootObject()->height()); }));
        // Maps the item's own centre to window coordinates: a 40x20 item at (100, 50) in the scene
        // is clicked at (120, 60).
        const QPointF centre = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
        QTest::mouseClick(shell->welcome(), Qt::LeftButton, Qt::NoModifier, centre.toPoint());
    }
    // Matches the literal text, so it depends on the file being written with one space after the
    // colon.
    bool welcomeShownOnDisk() const { return settingsText().find("\"welcomeShown\": true") != std::string::npos; }
};

TEST_F(WelcomeView, OpensOnTheFirstStartWithItsTexts) {
    start();
    open();
    ASSERT_TRUE(shell->welcome());
    ASSERT_TRUE(QTest::qWaitForWindowExposed(shell->welcome()));
    EXPECT_EQ(shell->welcome()->title(), "Tarnwick");
    EXPECT_EQ(item("welcomeTitle")->property("text").toString(), "Welcome to Tarnwick");
    EXPECT_TRUE(item("welcomeText")->property("text").toString().contains("It starts in dry-run mode"));
    EXPECT_TRUE(item("choice")->isVisible());
    EXPECT_FALSE(item("approval")->isVisible());
    EXPECT_EQ(shell->welcome()->width(), 380);
}

// Run from its build folder, as here, the program cannot open at login: the
// switch starts off, cannot be turned on and says why, and Continue then
// leaves no "Not done" behind.
TEST_F(WelcomeView, OpenAtLoginStartsOffWhereTheLoginItemIsUnavailable) {
    start();
    ASSERT_EQ(model->loginState(), LoginItemState::unavailable) << "the test program runs from its build folder";
    open();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(shell->welcome()));
    QQuickItem* toggle = item("openAtLogin");
    ASSERT_TRUE(toggle);
    EXPECT_FALSE(toggle->property("checked").toBool());
    EXPECT_FALSE(toggle->isEnabled());
    // The same words as the General tab's login row.
    EXPECT_EQ(item("openAtLoginDetail")->property("text").toString(), "Not available for this build");
    click("continue");
    // The pointer is read again on each poll and tested for null first, since the window may be
    // gone by then.
    ASSERT_TRUE(spinUntil([&] { return !shell->welcome() || !shell->welcome()->isVisible(); }));
    // The streamed part is evaluated only on failure, that is, when there is a notice to
    // dereference.
    EXPECT_FALSE(model->notice()) << model->notice()->title;
    EXPECT_TRUE(welcomeShownOnDisk());
}

TEST_F(WelcomeView, ContinueAndCloseBoxBothMarkTheWelcomeShown) {
    const struct {
        const char* name;
        bool useContinue;
        bool touchSwitch;
    } cases[] = {
        {"continue as offered", true, false},
        // Outside its installed folder the switch does not turn on.
        {"continue after a click on the switch", true, true},
        {"close box before continue", false, false},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Ends the previous round by hand, so each case starts with a new folder (support1,
        // support2, support3). With a shared one, the flag stored by the first case would keep the
        // window from opening in the second.
        TearDown();
        useSupport(home / ("support" + std::to_string(++index)));
        start();
        open();
        ASSERT_TRUE(shell->welcome());
        ASSERT_TRUE(QTest::qWaitForWindowExposed(shell->welcome()));
        if (c.useContinue) {
            if (c.touchSwitch) click("openAtLogin");
            click("continue");
        } else {
            shell->welcome()->close();
        }
        ASSERT_TRUE(spinUntil([&] { return shell->welcome() == nullptr; })) << "the window goes";
        EXPECT_TRUE(model->settings().welcomeShown);
        EXPECT_TRUE(welcomeShownOnDisk()) << settingsText();
        EXPECT_FALSE(model->notice()) << "no login item was asked for";
        EXPECT_FALSE(exists(home / "config/autostart/tarnwick.desktop"));
    }
}

TEST_F(WelcomeView, NeverOpensOnceShown) {
    start();
    // Set before open(), as the shell looks at the flag when it starts.
    model->apply([](Settings& s) { s.welcomeShown = true; });
    open();
    EXPECT_EQ(shell->welcome(), nullptr);
}

// A home whose name is not UTF-8 (Latin-1 bytes, as older systems and copied
// disks have them): Continue stores it and it reads back byte for byte.
TEST_F(WelcomeView, ContinueStoresAHomeWhoseNameIsNotUtf8) {
    // A lone 0xE9 at the end is invalid UTF-8: it announces a three-byte sequence that never
    // follows.
    const std::string latin = home / "caf\xe9";
    ASSERT_EQ(::mkdir(latin.c_str(), 0755), 0);
    // HOME must be changed before start(), which takes the default include folder from it.
    ScopedEnv latinHome("HOME", latin);
    start();
    ASSERT_EQ(model->settings().include, std::vector<std::string>{latin});
    open();
    ASSERT_TRUE(shell->welcome());
    ASSERT_TRUE(QTest::qWaitForWindowExposed(shell->welcome()));
    click("continue");
    ASSERT_TRUE(spinUntil([&] { return shell->welcome() == nullptr; })) << "the window goes";
    EXPECT_FALSE(model->notice()) << model->notice()->detail.value_or("");
    // Read afresh from disk, so the bytes are checked after a full write and parse, not just in
    // memory.
    const auto loaded = SettingsFile::load(support + "/settings.json");
    EXPECT_TRUE(loaded.settings.welcomeShown);
    EXPECT_EQ(loaded.settings.include, std::vector<std::string>{latin});
    EXPECT_EQ(model->engine().settings().include, std::vector<std::string>{latin});
}

}  // namespace
}  // namespace tarnwick::test
