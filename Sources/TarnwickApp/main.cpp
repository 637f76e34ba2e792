#include <cstdio>
#include <memory>
#include <unistd.h>

#include <QApplication>
#include <QQuickStyle>
#include <QSystemTrayIcon>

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
    if (journalHeldElsewhere() && InstanceChannel::askToShow(socket)) return 0;

    std::unique_ptr<AppModel> model;
    try {
        model = std::make_unique<AppModel>(std::make_shared<QtPrompts>());
    } catch (const Core::StateUnavailable& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }

    AppShell shell(*model, QSystemTrayIcon::isSystemTrayAvailable());
    shellForSignals = &shell;
    InstanceChannel channel([&shell] {
        TarnwickLog::shared().write("second start: showing the panel");
        shell.showPanel();
    });
    // Only the application that runs the engine answers a second start.
    if (!model->lockedOut()) channel.listen(socket);
    shell.start();
    const int status = QApplication::exec();
    shellForSignals = nullptr;
    return status;
}
