#include "AppFixture.hpp"

#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QSignalSpy>
#include <QTest>
#include <QtConcurrent/QtConcurrentRun>

#include "AppShell.hpp"
#include "InstanceChannel.hpp"

namespace tarnwick::test {
namespace {

class PanelView : public AppTest {
protected:
    std::unique_ptr<QQuickView> view;

    QQuickItem* load() {
        view = std::make_unique<QQuickView>();
        view->setInitialProperties({{"appModel", QVariant::fromValue(static_cast<QObject*>(model.get()))}});
        view->setSource(QUrl(AppShell::panelUrl));
        EXPECT_EQ(view->status(), QQuickView::Ready);
        for (const auto& error : view->errors()) ADD_FAILURE() << error.toString().toStdString();
        view->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(view.get()));
        return view->rootObject();
    }
    QQuickItem* item(const char* name) {
        auto* found = view->rootObject()->findChild<QQuickItem*>(name);
        EXPECT_TRUE(found) << name;
        return found;
    }
};

TEST_F(PanelView, WindowFallbackShowsThePanelAtStartAndTracksIt) {
    start();
    AppShell shell(*model, false);
    shell.start();
    ASSERT_TRUE(shell.panel());
    EXPECT_TRUE(shell.panel()->isVisible());
    EXPECT_TRUE(model->popoverOpen()) << "a shown panel counts as open";
    shell.panel()->close();
    EXPECT_FALSE(model->popoverOpen());
    shell.showPanel();
    EXPECT_TRUE(shell.panel()->isVisible());
    EXPECT_TRUE(model->popoverOpen());
}

TEST(InstanceChannel, SecondStartReachesTheRunningOne) {
    TempDir folder;
    const QString path = InstanceChannel::socketPath(folder / "support");
    EXPECT_TRUE(path.startsWith(qEnvironmentVariable("XDG_RUNTIME_DIR") + "/tarnwick-app-"));
    EXPECT_NE(path, InstanceChannel::socketPath(folder / "other")) << "one socket per support folder";

    // Nobody listens yet.
    EXPECT_EQ(InstanceChannel::askToShow(path, 500), InstanceChannel::Answer::none);

    int shown = 0;
    bool finishing = false;
    InstanceChannel channel([&] {
        if (finishing) return false;
        ++shown;
        return true;
    });
    ASSERT_TRUE(channel.listen(path));
    // The asking side blocks; the answering side runs this thread's loop.
    auto ask = [&] {
        auto asked = QtConcurrent::run([path] { return InstanceChannel::askToShow(path); });
        EXPECT_TRUE(spinUntil([&] { return asked.isFinished(); }));
        return asked.result();
    };
    EXPECT_EQ(ask(), InstanceChannel::Answer::shown);
    EXPECT_EQ(shown, 1);
    // A quitting application shows nothing and says so: the new start waits.
    finishing = true;
    EXPECT_EQ(ask(), InstanceChannel::Answer::finishing);
    EXPECT_EQ(shown, 1);
}

TEST(InstanceChannel, ListeningReplacesASocketLeftByACrash) {
    TempDir folder;
    const QString path = InstanceChannel::socketPath(folder / "support");
    makeFile(qEnvironmentVariable("XDG_RUNTIME_DIR").toStdString(), path.section('/', -1).toStdString(), "stale");
    InstanceChannel channel([] { return true; });
    EXPECT_TRUE(channel.listen(path));
}

}  // namespace
}  // namespace tarnwick::test
