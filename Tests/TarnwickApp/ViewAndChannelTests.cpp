#include "AppFixture.hpp"

#include <filesystem>

#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QSignalSpy>
#include <QTest>
#include <QThread>
#include <QtMath>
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

// The panel's window and the welcome window are titled and closable only:
// each is as large as its view and no other size, so neither can be
// resized or maximised, and the panel still follows its content.
TEST_F(PanelView, WindowsKeepTheSizeOfTheirViews) {
    start();
    AppShell shell(*model, false);
    shell.start();
    ASSERT_TRUE(shell.welcome());
    for (QQuickView* window : {shell.panel(), shell.welcome()}) {
        SCOPED_TRACE(window == shell.panel() ? "panel" : "welcome");
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
        const QSize size(qCeil(window->rootObject()->width()), qCeil(window->rootObject()->height()));
        EXPECT_EQ(window->size(), size);
        EXPECT_EQ(window->minimumSize(), size);
        EXPECT_EQ(window->maximumSize(), size);
        EXPECT_FALSE(window->flags() & Qt::WindowMaximizeButtonHint);
        EXPECT_FALSE(window->flags() & Qt::WindowMinimizeButtonHint);
        EXPECT_TRUE(window->flags() & Qt::WindowCloseButtonHint);
    }
    // Details open: the panel grows with them.
    const int before = shell.panel()->height();
    shell.panel()->rootObject()->setProperty("details", true);
    ASSERT_TRUE(spinUntil([&] { return shell.panel()->height() != before; }));
    EXPECT_EQ(shell.panel()->maximumSize(), shell.panel()->size());
    EXPECT_EQ(shell.panel()->height(), qCeil(shell.panel()->rootObject()->height()));
}

// Two starts over one support folder agree on the socket whatever their
// XDG_RUNTIME_DIR (a terminal after su, a service); a support folder whose
// path is too long for a socket address has one in the runtime folder.
TEST(InstanceChannel, TheSocketFollowsTheSupportFolderNotTheRuntimeFolder) {
    TempDir folder;
    const std::string support = folder / "support";
    const QString first = InstanceChannel::socketPath(support);
    QString second;
    {
        ScopedEnv runtime("XDG_RUNTIME_DIR", folder / "elsewhere");
        second = InstanceChannel::socketPath(support);
    }
    EXPECT_EQ(first, second);
    EXPECT_TRUE(first.startsWith(QString::fromStdString(support) + "/")) << first.toStdString();
    EXPECT_NE(first, InstanceChannel::socketPath(folder / "other")) << "one socket per support folder";
    const std::string deep = folder / std::string(120, 'd');
    const QString fallback = InstanceChannel::socketPath(deep);
    EXPECT_TRUE(fallback.startsWith(qEnvironmentVariable("XDG_RUNTIME_DIR") + "/tarnwick-app-")) << fallback.toStdString();
    EXPECT_NE(fallback, InstanceChannel::socketPath(deep + "x"));
}

TEST(InstanceChannel, SecondStartReachesTheRunningOne) {
    TempDir folder;
    std::filesystem::create_directory(folder / "support");
    const QString path = InstanceChannel::socketPath(folder / "support");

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

// A running application whose loop is busy past the connection's limit (its
// first frames' shaders, for many seconds on a cold cache) is still asked:
// the second start waits for its answer instead of starting beside it.
TEST(InstanceChannel, ABusyRunningApplicationIsWaitedFor) {
    TempDir folder;
    std::filesystem::create_directory(folder / "support");
    const QString path = InstanceChannel::socketPath(folder / "support");
    int shown = 0;
    InstanceChannel channel([&] { return ++shown > 0; });
    ASSERT_TRUE(channel.listen(path));
    auto asked = QtConcurrent::run([path] { return InstanceChannel::askToShow(path, 300); });
    QThread::msleep(1500);  // this thread's loop, the answering side's, is busy
    EXPECT_TRUE(spinUntil([&] { return asked.isFinished(); }));
    EXPECT_EQ(asked.result(), InstanceChannel::Answer::shown);
    EXPECT_EQ(shown, 1);
}

TEST(InstanceChannel, ListeningReplacesASocketLeftByACrash) {
    TempDir folder;
    std::filesystem::create_directory(folder / "support");
    const QString path = InstanceChannel::socketPath(folder / "support");
    makeFile(folder / "support", path.section('/', -1).toStdString(), "stale");
    InstanceChannel channel([] { return true; });
    EXPECT_TRUE(channel.listen(path));
}

}  // namespace
}  // namespace tarnwick::test
