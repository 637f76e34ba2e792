#include "AppFixture.hpp"

#include <QQuickItem>
#include <QQuickView>
#include <QSignalSpy>
#include <QTest>

#include "AppShell.hpp"

namespace tarnwick::test {
namespace {

class WelcomeView : public AppTest {
protected:
    std::unique_ptr<AppShell> shell;

    void TearDown() override {
        shell.reset();
        AppTest::TearDown();
    }
    void open() {
        shell = std::make_unique<AppShell>(*model, false);
        shell->start();
    }
    QQuickItem* item(const char* name) {
        auto* found = shell->welcome()->rootObject()->findChild<QQuickItem*>(name);
        EXPECT_TRUE(found) << name;
        return found;
    }
    void click(const char* name) {
        QQuickItem* target = item(name);
        ASSERT_TRUE(target);
        // One frame lays the view out; the window then follows its size.
        QSignalSpy swapped(shell->welcome(), &QQuickWindow::frameSwapped);
        shell->welcome()->update();
        swapped.wait(2000);
        ASSERT_TRUE(spinUntil([&] { return shell->welcome()->height() == qRound(shell->welcome()->rootObject()->height()); }));
        const QPointF centre = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
        QTest::mouseClick(shell->welcome(), Qt::LeftButton, Qt::NoModifier, centre.toPoint());
    }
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
    EXPECT_TRUE(item("openAtLogin")->property("checked").toBool()) << "open at login is offered on";
    EXPECT_EQ(shell->welcome()->width(), 380);
}

TEST_F(WelcomeView, ContinueAndCloseBoxBothMarkTheWelcomeShown) {
    const struct {
        const char* name;
        bool useContinue;
        bool openAtLogin;
        bool loginNotice;  // outside its installed folder no login item can be made
    } cases[] = {
        {"continue, open at login off", true, false, false},
        {"continue, open at login on", true, true, true},
        {"close box before continue", false, true, false},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        useSupport(home / ("support" + std::to_string(++index)));
        start();
        open();
        ASSERT_TRUE(shell->welcome());
        ASSERT_TRUE(QTest::qWaitForWindowExposed(shell->welcome()));
        if (c.useContinue) {
            if (!c.openAtLogin) click("openAtLogin");
            click("continue");
        } else {
            shell->welcome()->close();
        }
        ASSERT_TRUE(spinUntil([&] { return shell->welcome() == nullptr; })) << "the window goes";
        EXPECT_TRUE(model->settings().welcomeShown);
        EXPECT_TRUE(welcomeShownOnDisk()) << settingsText();
        EXPECT_EQ(model->notice().has_value(), c.loginNotice);
        EXPECT_FALSE(exists(home / "config/autostart/tarnwick.desktop"));
    }
}

TEST_F(WelcomeView, NeverOpensOnceShown) {
    start();
    model->apply([](Settings& s) { s.welcomeShown = true; });
    open();
    EXPECT_EQ(shell->welcome(), nullptr);
}

}  // namespace
}  // namespace tarnwick::test
