#include <cstdio>
#include <utility>
#include <memory>
#include <unistd.h>

#include <QApplication>
#include <QFileInfo>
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
#include "InstanceLock.hpp"
#include "Platform/FileIO.hpp"
#include "Platform/FreedMemory.hpp"
#include "QtPrompts.hpp"
#include "QuitSignals.hpp"
#include "RenderLoop.hpp"

using namespace tarnwick;

namespace {

// How long a start waits for the application that holds the instance lock:
// to answer (it may itself be starting), or to quit (an update's relaunch
// starts this one before the old one has ended).
constexpr int handOverMilliseconds = 120'000;
// How long a start whose socket lies outside the support folder waits for
// the socket to appear: the running application listens within seconds of
// its start, and one started under another XDG_RUNTIME_DIR never here.
constexpr int unsharedSocketMilliseconds = 10'000;

// True when another process holds the support folder's journal now.
bool journalHeldElsewhere() {
    try {
        sys::close(Journal(TarnwickPaths::journalDirectory()).openLocked());
        return false;
    } catch (const JournalLockedError&) {
        return true;
    } catch (const std::exception&) {
        return false;  // the model's start-up reports what is wrong
    }
}

enum class HandOver {
    shown,     // the running application showed its panel: this start ends
    taken,     // it ended meanwhile: this start holds the lock now
    quitted,   // the same, after it said it was quitting
    silent,    // it neither answered nor ended
    elsewhere, // its socket is not where this start looks for it
};

// Asks the application that holds the instance lock to show its panel,
// again and again while it is still starting and not listening yet, until
// it shows it or lets go of the lock.
HandOver handOver(InstanceLock& lock, const QString& socket, bool socketShared) {
    bool quitting = false;
    for (int waited = 0; waited < handOverMilliseconds; waited += 100) {
        if (!socketShared && waited >= unsharedSocketMilliseconds && !QFileInfo::exists(socket))
            return HandOver::elsewhere;
        const InstanceChannel::Answer answer = InstanceChannel::askToShow(socket);
        if (answer == InstanceChannel::Answer::shown) return HandOver::shown;
        if (answer == InstanceChannel::Answer::finishing && !std::exchange(quitting, true))
            TarnwickLog::shared().write("start: waiting for the running application to quit");
        if (lock.tryTake() != InstanceLock::Outcome::heldElsewhere) return quitting ? HandOver::quitted : HandOver::taken;
        QThread::msleep(100);
    }
    return HandOver::silent;
}

}  // namespace

int main(int argc, char** argv) {
    // Before any thread starts, so what a burst took can be given back.
    tarnwick::sys::allocateFromOneArena();
    // One application per support folder, decided before anything starts:
    // of two starts at once only one takes the lock. Making the journal
    // folder first makes the support folder as the engine makes it.
    try {
        static_cast<void>(Journal(TarnwickPaths::journalDirectory()));
    } catch (const std::exception&) {
        // The model's start-up reports what is wrong.
    }
    InstanceLock lock(TarnwickPaths::supportDirectory());
    const InstanceLock::Outcome locked = lock.tryTake();

    RenderLoop::choose();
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
    // A second start shows the first; one that is quitting, as after an
    // update that started this program, is waited for instead, and its
    // engine's journal too.
    if (locked == InstanceLock::Outcome::heldElsewhere) {
        switch (handOver(lock, socket, InstanceChannel::inSupportFolder(TarnwickPaths::supportDirectory()))) {
            case HandOver::shown: return 0;
            case HandOver::elsewhere:
                std::fprintf(stderr,
                             "another Tarnwick application of %s runs, but this start cannot reach it: the support "
                             "folder's path is too long for a socket, so the application listens in the "
                             "XDG_RUNTIME_DIR it was started with, and none listens at %s; start Tarnwick with the "
                             "same XDG_RUNTIME_DIR, or use a shorter support folder path\n",
                             TarnwickPaths::supportDirectory().c_str(), qPrintable(socket));
                return 1;
            case HandOver::silent:
                std::fprintf(stderr, "another Tarnwick application of %s neither answers nor quits\n",
                             TarnwickPaths::supportDirectory().c_str());
                return 1;
            case HandOver::quitted:
                for (int waited = 0; waited < handOverMilliseconds && journalHeldElsewhere(); waited += 100)
                    QThread::msleep(100);
                break;
            case HandOver::taken: break;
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
    // The holder of the instance lock answers a second start, also when
    // `tarnwick watch` runs the engine instead.
    if (lock.held() || locked == InstanceLock::Outcome::unavailable) channel.listen(socket);
    shell.start();
    const int status = QApplication::exec();
    shellForSignals = nullptr;
    return status;
}
