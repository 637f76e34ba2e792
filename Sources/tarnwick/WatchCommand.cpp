#include "WatchCommand.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unistd.h>

#include "Engine/Core.hpp"
#include "Engine/RecoveredCopies.hpp"
#include "ExitStatus.hpp"
#include "Foundation/TarnwickLog.hpp"
#include "Foundation/TarnwickPaths.hpp"
#include "Settings/JsonText.hpp"
#include "SignalWatch.hpp"
#include "SupportFolder.hpp"
#include "StatusLine.hpp"
#include "TerminalView.hpp"
#include "UsageError.hpp"

namespace tarnwick::cli {

namespace {

// The status line follows the application's refresh period.
constexpr auto statusEvery = std::chrono::seconds(3);
// Without a status line only the badge scope is kept up, and the engine adopts
// a changed settings.json at its minute tick: a look as rare finds the change
// as soon, and a resting process does not wake for nothing.
constexpr auto publishEvery = std::chrono::seconds(60);

StatusLine readStatus(Core& core, bool finishing) {
    Engine& engine = core.engine();
    const Settings settings = engine.settings();
    StatusLine status;
    status.activity = engine.activity();
    status.dryRun = settings.dryRun;
    status.finishing = finishing;
    if (auto failure = engine.failure()) status.failure = failure->message();
    status.waitReason = engine.waitReason(engine.clock()->now());
    status.totals = core.store().totals();
    try {
        status.keptCopies = RecoveredCopies::present(core.store());
    } catch (const std::exception&) {
    }
    return status;
}

std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& item : items) out += (out.empty() ? "" : ", ") + item;
    return out.empty() ? "(no folder)" : out;
}

}  // namespace

std::string WatchCommand::summary() const { return "run the main job: watch the folders and compress cold files"; }

std::string WatchCommand::help() const {
    return "usage: tarnwick watch\n\n"
           "Runs the compression engine over the folders of settings.json in the\n"
           "support folder ($TARNWICK_SUPPORT_DIR when set) until SIGINT or SIGTERM.\n"
           "The log is shown as it is written; on a terminal a status line follows it.\n"
           "On the first signal the engine finishes the file it is on and stops; a\n"
           "second signal ends at once (the journal repairs any file left half done\n"
           "at the next start). Only one process at a time may use a support folder.\n";
}

int WatchCommand::run(const std::vector<std::string>& args) {
    if (!args.empty()) throw UsageError("unexpected argument \"" + args.front() + "\"");

    SupportFolder::require();
    // Before any thread exists: the engine's threads must never take the signals.
    SignalWatch signals;
    TarnwickLog::shared().setEcho(true);

    // settings.json may be large: a signal while the start reads it ends the
    // start there, before anything else is opened; one later in the making of
    // the core ends it before the engine starts. The engine's later readings
    // never stop.
    std::atomic<bool> starting{true};
    std::atomic<bool> interrupted{false};
    std::optional<int> early;
    std::unique_ptr<Core> core;
    {
        std::thread listener([&] {
            while (starting.load() && !early) {
                early = signals.wait(0.1);
                // No status line is drawn yet: a resize changes nothing.
                if (early == SIGWINCH) early.reset();
                if (early) interrupted.store(true);
            }
        });
        struct StopListening {
            std::atomic<bool>& starting;
            std::thread& listener;
            ~StopListening() {
                starting.store(false);
                listener.join();
            }
        } stopListening{starting, listener};
        try {
            core = std::make_unique<Core>([&] { return starting.load() && interrupted.load(); });
        } catch (const JsonText::Stopped&) {
            std::printf("Stopped before the start finished.\n");
            return ExitStatus::ok;
        }
    }
    // Nothing has started yet, so nothing needs finishing.
    if (early) {
        std::printf("Stopped before the start finished.\n");
        return ExitStatus::ok;
    }
    core->start();

    const Settings settings = core->engine().settings();
    if (TarnwickPaths::homeDirectory() == "/") {
        std::printf("The home folder is / (HOME): it is not watched, as it holds the whole system disk. Name the "
                    "folders to watch in settings.json (\"include\").\n");
    }
    std::printf("Watching %s with the support folder %s%s.\n", joined(core->engine().policy().include).c_str(),
                TarnwickPaths::supportDirectory().c_str(),
                settings.dryRun ? " in dry run (files are only estimated)" : "");
    std::printf("Stop with Ctrl-C or SIGTERM.\n");
    std::fflush(stdout);

    std::optional<TerminalView> view;
    if (::isatty(STDOUT_FILENO)) view.emplace();
    // Held by the thread that ends at once from its clearing of the status
    // line on, so that no status is drawn after it.
    std::mutex viewLock;

    // SIGINT and SIGTERM are taken on a thread of their own: this one may
    // wait on the engine, and the engine on a file system that does not
    // answer, and a second signal must end the process even then.
    std::atomic<bool> stopAsked{false};
    std::atomic<bool> ending{false};
    std::thread stops([&] {
        bool asked = false;
        while (!ending.load()) {
            if (!signals.waitForStop(3600)) continue;
            if (asked) {
                // The engine may be inside a file operation; the journal
                // puts that file right at the next start.
                std::fflush(stdout);
                viewLock.lock();
                if (view) view->clearStatus();
                std::fprintf(stderr, "tarnwick watch: stopped at once\n");
                std::_Exit(ExitStatus::failure);
            }
            asked = true;
            std::printf("Stopping after the current file; a second signal stops at once.\n");
            std::fflush(stdout);
            stopAsked.store(true);
            signals.wake();
        }
    });
    struct EndStops {
        std::atomic<bool>& ending;
        const SignalWatch& signals;
        std::thread& stops;
        ~EndStops() {
            ending.store(true);
            signals.endStopWait();
            stops.join();
        }
    } endStops{ending, signals, stops};

    const auto refreshEvery = view ? std::chrono::steady_clock::duration(statusEvery)
                                   : std::chrono::steady_clock::duration(publishEvery);
    bool finishing = false;
    std::atomic<bool> drained{false};
    auto lastRefresh = std::chrono::steady_clock::time_point{};
    for (;;) {
        // Asleep until a stop asked, a resize, the end of the drain or the next refresh.
        const auto untilRefresh = std::chrono::duration<double>(lastRefresh + refreshEvery - std::chrono::steady_clock::now());
        const auto signal = signals.waitBesideStops(std::max(0.0, untilRefresh.count()));
        if (signal == SIGWINCH) {
            std::lock_guard hold(viewLock);
            if (view) view->resized();
        }
        if (drained.load()) break;
        if (stopAsked.load() && !finishing) {
            finishing = true;
            core->engine().stop([&drained, &signals] {
                drained.store(true);
                signals.wake();
            });
            lastRefresh = {};
        }
        const auto now = std::chrono::steady_clock::now();
        if (now - lastRefresh >= refreshEvery) {
            lastRefresh = now;
            if (!finishing) core->publishIfSettingsChanged();
            if (view) {
                const std::string text = readStatus(*core, finishing).text();
                std::lock_guard hold(viewLock);
                view->setStatus(text);
            }
        }
    }
    {
        std::lock_guard hold(viewLock);
        view.reset();
    }
    core->engine().shutdown();
    const bool clean = core->engine().ops().journalIsEmpty();
    core.reset();
    if (!clean) {
        std::fprintf(stderr, "tarnwick watch: stopped with operations left in the journal; the next start recovers "
                             "them\n");
        return ExitStatus::failure;
    }
    std::printf("Stopped.\n");
    return ExitStatus::ok;
}

}  // namespace tarnwick::cli
