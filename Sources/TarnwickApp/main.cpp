#include <cstdio>
#include <memory>
#include <unistd.h>

#include <QApplication>
#include <QQuickStyle>
#include <QSystemTrayIcon>
#include <QThread>

#include "AppModel.hpp"
#include "AppShell.hpp"
#include "Foundation/Journal.hpp"
#include "Foundation/JournalLockedError.hpp"
#include "Foundation/TarnwickLog.hpp"
#include "Foundation/TarnwickPaths.hpp"
#include "InstanceChannel.hpp"
#include "QtPrompts.hpp"
#include "QuitSignals.hpp"

using namespace tarnwick;

namespace {

// How long a start waits for a quitting application to let go of the
// journal; after that it runs without an engine and says so.
constexpr int finishingWaitMilliseconds = 120'000;

// True when another process holds the support folder's journal now.
bool journalHeldElsewhere() {
    try {
        const int fd = Journal(TarnwickPaths::journalDirectory()).openLocked();
        ::close(fd);
        return false;
    } catch (const JournalLockedError&) {
        return true;
    } catch (const std::exception&) {
        return false;  // the model's start-up reports what is wrong
    }
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName("Tarnwick");
    QApplication::setDesktopFileName("tarnwick");
    // No main window: the application lives in the tray.
    QApplication::setQuitOnLastWindowClosed(false);
    QQuickStyle::setStyle("Fusion");

    AppShell* shellForSignals = nullptr;
    QuitSignals quitSignals([&shellForSignals] {
        if (shellForSignals) shellForSignals->requestQuit();
        else QCoreApplication::exit(0);
    });

    const QString socket = InstanceChannel::socketPath(TarnwickPaths::supportDirectory());
    // One application per support folder: a second start shows the first.
    // One that is quitting, as after an update that started this program, is
    // waited for instead.
    if (journalHeldElsewhere()) {
        const InstanceChannel::Answer answer = InstanceChannel::askToShow(socket);
        if (answer == InstanceChannel::Answer::shown) return 0;
        if (answer == InstanceChannel::Answer::finishing) {
            TarnwickLog::shared().write("start: waiting for the running application to quit");
            for (int waited = 0; waited < finishingWaitMilliseconds && journalHeldElsewhere(); waited += 100) {
                QThread::msleep(100);
            }
        }
    }

    std::unique_ptr<AppModel> model;
    try {
        model = std::make_unique<AppModel>(std::make_shared<QtPrompts>());
    } catch (const Core::StateUnavailable& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }

    AppShell shell(*model, QSystemTrayIcon::isSystemTrayAvailable());
    shellForSignals = &shell;
    InstanceChannel channel([&shell, &model] {
        if (model->finishing()) return false;
        TarnwickLog::shared().write("second start: showing the panel");
        shell.showPanel();
        return true;
    });
    // Only the application that runs the engine answers a second start.
    if (!model->lockedOut()) channel.listen(socket);
    shell.start();
    const int status = QApplication::exec();
    shellForSignals = nullptr;
    return status;
}
