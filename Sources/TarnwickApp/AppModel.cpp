/*
 * Keeps the state that the menu, popover and windows show, and carries the user's actions to the
 * engine, the settings file and the updater. refresh() copies the engine's state into members, and
 * announce() then emits a single changed signal if anything became dirty. Slow work runs on
 * totalsQueue_ or tasks_ and returns through onMain, where a QPointer tells whether the model
 * still exists. Settings edits go through apply(), and the exclusive tasks through runTask(),
 * which refuses new ones once the application is finishing or preparing a relaunch.
 */
#include "AppModel.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <system_error>

#include <QCoreApplication>
#include <QFutureWatcher>
#include <QPointer>
#include <QPromise>
#include <QQuickView>
#include <QTimer>

#include "CleanupCommandRunner.hpp"
#include "CleanupModel.hpp"
#include "CleanupWindow.hpp"
#include "DuplicatesModel.hpp"
#include "Engine/StartCompressing.hpp"
#include "Foundation/ByteCountFormatter.hpp"
#include "Foundation/CountFormatter.hpp"
#include "Foundation/JournalLockedError.hpp"
#include "MainThreadQueue.hpp"
#include "Platform/FileStatus.hpp"
#include "Foundation/LoginItemPolicy.hpp"
#include "Foundation/LoginItemService.hpp"
#include "Foundation/TarnwickLog.hpp"
#include "Foundation/TarnwickPaths.hpp"
#include "Settings/DefaultScope.hpp"
#include "Settings/SettingsFile.hpp"
#include "SettingsWindow.hpp"
#include "StatusText.hpp"
#include "Waste/FileManagerTrash.hpp"
#include "Store/CompactText.hpp"

namespace tarnwick {

namespace {

constexpr int refreshMilliseconds = 3000;
constexpr double loginRecheckSeconds = 60;

void log(const std::string& message) { TarnwickLog::shared().write(message); }

// Runs a function on the main thread later; the function checks that the
// model is still there.
template <typename F>
void onMain(F&& function) {
    MainThreadQueue::post(std::function<void()>(std::forward<F>(function)));
}

}  // namespace

AppModel::AppModel(std::shared_ptr<AppPrompts> prompts, bool startTimer,
                   AppUpdates::ControllerFactory updateControllers, QObject* parent)
    : QObject(parent),
      prompts_(std::move(prompts)),
      updates_(updateControllers ? std::make_unique<AppUpdates>(std::move(updateControllers))
                                 : std::make_unique<AppUpdates>()) {
    // The menu's update row reads the adapter through the model.
    connect(updates_.get(), &AppUpdates::rowChanged, this, &AppModel::changed);
    // Made on this thread before any worker hands work back to it.
    MainThreadQueue::shared();
    // Settings source, store, journal, file operations and engine, the way
    // the command line's watch builds them; the badge scope is published.
    core_ = std::make_unique<Core>();
    // Both handlers are in place before the engine starts, so its first changes already reach the
    // model.
    core_->engine().setOnDedupChange(observeEngine(true));
    core_->engine().setOnStateChange(observeEngine(false));
    settings_ = core_->source().current();
    loginState_ = currentLoginState();

    try {
        core_->start();
    } catch (const JournalLockedError& e) {
        // Only a held journal is worth waiting for, so only this case starts the retry timer.
        // Other failures below leave a notice and are not tried again.
        lockedOut_ = true;
        lockedOutReason_ = e.what();
        notice_ = Notice::notDone(e.what());
        // The engine starts once the other process has gone.
        lockWatch_.setInterval(lockWatchMilliseconds);
        connect(&lockWatch_, &QTimer::timeout, this, [this] {
            startWhenTheJournalIsFree();
            refresh();
        });
        lockWatch_.start();
    } catch (const std::exception& e) {
        notice_ = Notice::notDone(e.what());
    }

    // Started by refresh while something shows what it reads.
    refreshOnTimer_ = startTimer;
    // Only set up here; refresh() starts and stops the timer according to what is visible.
    timer_.setInterval(refreshMilliseconds);
    timer_.setTimerType(Qt::CoarseTimer);
    connect(&timer_, &QTimer::timeout, this, &AppModel::refresh);
    refresh();
    // Launching has finished once the event loop runs; a model made later
    // starts them on its next turn. Starting twice does nothing.
    QTimer::singleShot(0, this, &AppModel::startUpdates);
}

AppModel::~AppModel() {
    timer_.stop();
    // The windows' views read the model.
    settingsWindow_.reset();
    cleanupWindow_.reset();
    duplicatesWindow_.reset();
    // Stops the engine from posting further refreshes while the members below are taken apart.
    engine().setOnDedupChange(nullptr);
    engine().setOnStateChange(nullptr);
    // The update controller goes first: nothing calls back into a model
    // that is being taken apart.
    updates_.reset();
    // A totals computation and the operations' work read the engine; they
    // end, their threads with them, before the core goes.
    totalsQueue_.shutdown();
    tasks_.join();
}

void AppModel::announce() {
    if (!dirty_) return;
    // Cleared before the signal, so that a slot which changes the model again can announce that
    // change too.
    dirty_ = false;
    emit changed();
}

void AppModel::setNotice(std::optional<Notice> notice) {
    assign(notice_, notice);
    announce();
}

void AppModel::setPopoverOpen(bool open) {
    // Every assignment refreshes, also an unchanged one.
    assign(popoverOpen_, open);
    refresh();
}

bool AppModel::busy() const { return !settings_.paused && activity_ != EngineActivity::idle; }

// Hands over plain values for the wording. The separate "present" flags tell a figure that has not
// been computed yet from one that is 0.
std::string AppModel::statusText() const {
    StatusText status;
    status.engineFailure = engineFailure_;
    status.lockedOut = lockedOut_;
    status.finishing = finishing_;
    status.paused = settings_.paused;
    status.dryRun = settings_.dryRun;
    status.quickPresent = quick_.has_value();
    status.quickDone = quick_ && quick_->done;
    status.quickVisited = quick_ ? quick_->visited : 0;
    status.activity = activity_;
    status.waitReason = waitReason_;
    status.dedupMode = settings_.dedupMode;
    status.dedupProgressPresent = dedupProgress_.has_value();
    status.dedupBytesPresent = dedupBytes_.has_value();
    status.wasteTotalPresent = wasteTotal_.has_value();
    status.queued = totals_.queued;
    status.hot = totals_.hot;
    return status.text();
}

void AppModel::publishBadgeScope() { core_->publishIfSettingsChanged(); }

// Runs on every tick of lockWatch_. While the journal is still held it returns and leaves the
// timer running; success or any other error stops the timer, so a lasting failure is reported once
// and not on each tick.
void AppModel::startWhenTheJournalIsFree() {
    if (!lockedOut_ || finishing_) return;
    try {
        core_->start();
    } catch (const JournalLockedError&) {
        return;
    } catch (const std::exception& e) {
        lockWatch_.stop();
        lockedOut_ = false;
        // lockedOut_ was set directly, so the change has to be marked by hand for setNotice to
        // announce it.
        dirty_ = true;
        setNotice(Notice::notDone(e.what()));
        return;
    }
    log("the other Tarnwick process let go of the journal: the engine starts");
    lockWatch_.stop();
    lockedOut_ = false;
    dirty_ = true;
    // Clears the notice only if it is still the one about the journal; a newer message stays.
    if (notice_ && notice_->detail && *notice_->detail == lockedOutReason_) notice_.reset();
}

std::optional<std::string> AppModel::replaceRefusal() const {
    if (lockedOut_) return lockedOutReason_;
    return std::nullopt;
}

// Brings the model in line with the engine. The timer, the engine's own callbacks, the popover and
// finished edits all lead here, so it has to be cheap: the store's totals are left to startTotals,
// and the login state is read again only now and then.
void AppModel::refresh() {
    Engine& eng = engine();
    assign(activity_, eng.activity());
    assign(dedupProgress_, eng.dedupActivity());
    std::optional<std::string> failure;
    if (auto f = eng.failure()) failure = f->message();
    assign(engineFailure_, failure);
    const Settings current = eng.settings();
    // The settings may have changed without apply(), for example when the file was edited
    // elsewhere; the badge scope is published again only for a real difference.
    if (!(current == settings_)) {
        settings_ = current;
        dirty_ = true;
        publishBadgeScope();
    }
    menuIcon_.update(settings_.paused ? "pause.circle" : "snowflake", busy());
    assign(settingsError_, core_->source().lastError());

    if (popoverOpen_) {
        const double now = eng.clock()->now();
        assign(waitReason_, eng.waitReason(now));
        // Looks at the login item at most once in 60 seconds: after a check at 100 the next comes
        // at 160 or later, even though the timer ticks every 3 seconds.
        if (now - loginCheckedAt_ >= loginRecheckSeconds) {
            loginCheckedAt_ = now;
            assign(loginState_, currentLoginState());
        }
        // One computation at a time. If the totals take longer than a tick, further requests would
        // otherwise pile up in the queue.
        if (!totalsPending_) startTotals();
    }
    const bool duplicatesShown = duplicatesWindow_ && duplicatesWindow_->isVisible();
    if (duplicatesShown) duplicatesWindow_->model().refreshActivity();
    // The engine tells of its own changes; the timer only follows what it
    // does not tell (totals, progress, the icon's pulse) while that is shown.
    if (refreshOnTimer_ && (popoverOpen_ || duplicatesShown || menuIcon_.animating())) {
        if (!timer_.isActive()) timer_.start();
    } else {
        timer_.stop();
    }
    announce();
}

// Reads the totals away from the main thread and assigns them together there, so the views see one
// change instead of seven. totalsPending_ stays set until the results have arrived.
void AppModel::startTotals() {
    totalsPending_ = true;
    Engine* eng = &engine();
    QPointer<AppModel> self(this);
    totalsQueue_.async([eng, self] {
        const Totals totals = eng->store().totals();
        const EngineSummary summary = eng->summary();
        const std::optional<QuickEstimateReport> quick = eng->quickEstimate();
        // The pair holds the count first and the saved amount second, which is why the assignments
        // below take them crosswise.
        const std::pair<std::int64_t, std::int64_t> saved = eng->dedupSavedTotals();
        // The model waits for this task before it goes, so it is still there.
        onMain([self, totals, summary, quick, saved] {
            if (!self) return;
            self->totalsPending_ = false;
            self->assign(self->totals_, totals);
            self->assign(self->dedupBytes_, summary.dedupBytes);
            self->assign(self->dedupSaved_, saved.second);
            self->assign(self->dedupSavedCount_, static_cast<int>(saved.first));
            self->assign(self->quick_, quick);
            self->assign(self->wasteTotal_, summary.wasteMovable);
            self->assign(self->wasteToolTotal_, summary.wasteTool);
            self->announce();
        });
    });
}

// The way in which settings are changed: edit a copy, validate it, settle a conflict with the
// file, save, and only then give it to the model and the engine. Any failure before the save
// leaves settings_ as it was and returns false. An edit that changes nothing returns true without
// touching the file.
bool AppModel::apply(const std::function<void(Settings&)>& edit) {
    // On the way out nothing may wait for an answer or replace the user's
    // file: a window closing then is no edit.
    if (finishing_) {
        log("settings not saved: the application is quitting");
        return false;
    }
    Settings copy = settings_;
    edit(copy);
    if (copy == settings_) return true;
    try {
        // Comes before the question about the file, so that the user is not asked to decide over
        // an edit that could not be saved anyway.
        SettingsFile::validate(copy);
    } catch (const std::exception& e) {
        setNotice(Notice::notDone(e.what()));
        return false;
    }
    SettingsSource& source = core_->source();
    if (auto blocker = source.saveBlocker()) {
        // One question per edit: an edit that arrives while the question is
        // open (a field left as the alert takes the focus) is not asked again.
        if (askingSaveGuard_) return false;
        // The prompt may let other events through while it waits, and one of them may call apply()
        // again; the flag turns that call away.
        askingSaveGuard_ = true;
        const SaveGuard::Choice choice = prompts_->askSaveGuard(*blocker);
        askingSaveGuard_ = false;
        switch (choice) {
            // The file on disk is overwritten only once a backup of it exists; if the backup
            // fails, the edit is given up.
            case SaveGuard::Choice::overwrite:
                try {
                    source.backUp();
                } catch (const std::exception& e) {
                    setNotice(Notice::notDone(std::string("Not saved: cannot back up settings.json: ") + e.what()));
                    return false;
                }
                break;
            case SaveGuard::Choice::load:
                // Loading takes the file's settings in place of the edit, which is dropped, so the
                // caller gets false.
                if (auto loaded = source.refresh()) engine().update(*loaded);
                refresh();
                return false;
            case SaveGuard::Choice::cancel:
                setNotice(Notice::notDone("Not saved: " + SaveGuard::text(*blocker).title));
                return false;
        }
    }
    try {
        copy.save(source.url());
    } catch (const std::exception& e) {
        setNotice(Notice::notDone(std::string("Not saved: ") + e.what()));
        return false;
    }
    // Lets the source take in the file just written. Its return value is not needed, since the
    // engine receives the copy directly.
    source.refresh();
    assign(notice_, std::optional<Notice>());
    assign(settings_, copy);
    engine().update(copy);
    // settings_ already equals what the engine was given, so the comparison in refresh() would not
    // notice a change; the scope has to be published here.
    publishBadgeScope();
    refresh();
    return true;
}

// Turning the dry run on takes effect at once, while turning it off lets the engine change files
// and therefore needs the user's consent. If the user declines, nothing is saved.
void AppModel::setDryRun(bool on) {
    if (on) {
        apply([](Settings& s) { s.dryRun = true; });
        return;
    }
    // The question stands alone: the settings window it came from goes.
    if (settingsWindow_ && settingsWindow_->view() && settingsWindow_->view()->isActive()) settingsWindow_->view()->close();
    // Read afresh, because totals_ is filled only while the popover is open and may be old or
    // still empty.
    const Totals totals = engine().store().totals();
    if (!prompts_->confirmStartCompressing(StartCompressing::message(totals.queued, totals.estimatedBytes))) return;
    apply([](Settings& s) { s.dryRun = false; });
}

namespace {
const char* const outsideInstalledFolder = "Tarnwick runs outside its installed folder";
}  // namespace

LoginItemState AppModel::currentLoginState() const {
    const std::string program = LoginItemPolicy::runningProgram();
    if (!LoginItemPolicy::canRegister(program)) return LoginItemState::unavailable;
    return LoginItemPolicy::state(program, LoginItemService(program).status());
}

// Errors become a notice instead of reaching the caller, and a success clears the notice that was
// there.
void AppModel::setLaunchAtLogin(bool on) {
    const std::string program = LoginItemPolicy::runningProgram();
    if (!LoginItemPolicy::canRegister(program)) {
        setNotice(Notice::notDone(std::string("Login item: ") + outsideInstalledFolder));
        return;
    }
    try {
        LoginItemService service(program);
        if (on) service.registerItem();
        else service.unregisterItem();
        assign(notice_, std::optional<Notice>());
    } catch (const std::exception& e) {
        assign(notice_, std::optional<Notice>(Notice::notDone(std::string("Login item: ") + e.what())));
    }
    // Read back from the service and not derived from the argument, so after a failure the switch
    // shows what is really registered.
    assign(loginState_, currentLoginState());
    announce();
}

void AppModel::addFolder(QWindow* parent) {
    const std::vector<std::string> chosen =
        prompts_->choose({OpenPanel::Pick::folders, true, "Add", "Add", DefaultScope::realHome(), parent});
    if (chosen.empty()) return;
    apply([&chosen](Settings& s) {
        for (const auto& path : chosen) {
            // A folder already on the list is not added twice, and neither is one that occurs
            // twice in the selection. If nothing is new, apply() sees equal settings and saves
            // nothing.
            if (std::find(s.include.begin(), s.include.end(), path) == s.include.end()) s.include.push_back(path);
        }
    });
}

void AppModel::openLog() {
    const std::string path = TarnwickPaths::supportDirectory() + "/tarnwick.log";
    sys::FileStatus status;
    // Writing a line creates the log when there is none, so the call below has a file to open.
    if (sys::stat(path, &status) != 0) log("log opened");
    prompts_->openFile(path);
}

void AppModel::compactNow() {
    if (compacting_) return;
    assign(compacting_, true);
    assign(compactResult_, std::optional<std::string>());
    announce();
    QPointer<AppModel> self(this);
    // The closure that comes back holds a QPointer and not the model itself, because the report
    // may arrive after the model is gone. The pointer is tested on the main thread, where the
    // model is also destroyed.
    engine().compactNow([self](MaintenanceReport report) {
        const std::string line = CompactText::message(report);
        onMain([self, line] {
            if (!self) return;
            self->assign(self->compacting_, false);
            self->assign(self->compactResult_, std::optional<std::string>(line));
            self->announce();
        });
    });
}

void AppModel::showSettings() {
    // Counts as a check for refresh() as well, whose 60 seconds start again from here.
    loginCheckedAt_ = engine().clock()->now();
    assign(loginState_, currentLoginState());
    announce();
    if (!settingsWindow_) settingsWindow_ = std::make_unique<SettingsWindow>(*this, prompts_);
    settingsWindow_->show();
}

void AppModel::togglePause() {
    apply([](Settings& s) { s.paused = !s.paused; });
}

void AppModel::welcomeDidClose() {}

// Puts given figures in place of the engine's. A later refresh() writes the engine's values over
// several of them, so the model is not meant to be refreshed while they are shown.
void AppModel::showFigures(const Figures& f) {
    // A change of the running engine would draw over the state to be shown.
    engine().setOnStateChange(nullptr);
    assign(activity_, f.activity);
    assign(totals_, f.totals);
    assign(dedupBytes_, f.dedupBytes);
    assign(dedupSaved_, f.dedupSaved);
    assign(dedupSavedCount_, f.dedupSavedCount);
    assign(dedupProgress_, f.dedupProgress);
    assign(quick_, f.quick);
    assign(wasteTotal_, f.wasteTotal);
    assign(wasteToolTotal_, f.wasteToolTotal);
    assign(engineFailure_, f.engineFailure);
    assign(settingsError_, f.settingsError);
    assign(finishing_, f.finishing);
    announce();
}

void AppModel::showDuplicates() {
    if (finishing_ || updates_->preparingForRelaunch()) return;
    if (!duplicatesWindow_) {
        duplicatesWindow_ = std::make_unique<DuplicatesWindow>(std::make_unique<DuplicatesModel>(*this));
        QPointer<AppModel> self(this);
        // Dropped on a later turn, not inside the window's own close.
        duplicatesWindow_->onClose = [self] {
            onMain([self] {
                if (self) self->duplicatesWindow_.reset();
            });
        };
    }
    duplicatesWindow_->model().reload();
    duplicatesWindow_->present();
    // Now that the window is visible, refresh() can start the timer that keeps its activity line
    // current.
    refresh();
}

void AppModel::refreshDuplicates() {
    if (finishing_ || updates_->preparingForRelaunch()) return;
    engine().refreshDuplicates(false);
}

// Calls done before returning when the task is refused, and otherwise later from the event loop,
// so a caller must be ready for the answer at once. The results live in a shared vector that the
// worker fills and the completion reads only after the task has ended.
void AppModel::replace(std::vector<DedupPair> pairs, std::function<void(std::vector<DedupResult>)> done) {
    auto results = std::make_shared<std::vector<DedupResult>>();
    Engine* eng = &engine();
    const bool started = runTask(TaskSlot::duplicates, [eng, pairs, results] {
        try {
            *results = eng->replaceDuplicates(pairs, true);
        } catch (const std::exception& e) {
            // Every pair gets an answer, also when the engine gave none.
            results->clear();
            for (const auto& pair : pairs) results->push_back({pair.copy, pair.source, DedupOutcome::skipped(e.what())});
        }
    });
    if (!started) {
        std::vector<DedupResult> refused;
        for (const auto& pair : pairs)
            refused.push_back({pair.copy, pair.source,
                               DedupOutcome::skipped("the application is finishing or another replace runs")});
        done(std::move(refused));
        return;
    }
    whenTaskEnds(TaskSlot::duplicates, [this, results, done = std::move(done)] {
        // The model is brought up to date first, so that done already sees the state after the
        // replacement.
        refresh();
        done(std::move(*results));
    });
}

// Makes the handler given to the engine. It may be called from any thread, since it only posts;
// the window test and the refresh happen on the main thread. Only a duplicate change with the
// window visible reloads the list.
std::function<void()> AppModel::observeEngine(bool duplicates) {
    QPointer<AppModel> self(this);
    return [self, duplicates] {
        onMain([self, duplicates] {
            if (!self) return;
            if (duplicates && self->duplicatesWindow_ && self->duplicatesWindow_->isVisible())
                self->duplicatesWindow_->model().reload();
            self->refresh();
        });
    };
}

void AppModel::showCleanup() {
    if (finishing_ || updates_->preparingForRelaunch()) return;
    if (!cleanupWindow_) {
        cleanupWindow_ = std::make_unique<CleanupWindow>(std::make_unique<CleanupModel>(*this));
        QPointer<AppModel> self(this);
        // Dropped on a later turn, not inside the window's own close; a
        // window shown again meanwhile stays.
        cleanupWindow_->onClose = [self] {
            onMain([self] {
                if (self && self->cleanupWindow_ && !self->cleanupWindow_->window().isVisible())
                    self->cleanupWindow_.reset();
            });
        };
    }
    cleanupWindow_->model().reload();
    cleanupWindow_->present();
}

// Commands and moves to the trash exclude each other, because both change what the cleanup window
// has measured. A running replacement of duplicates does not stand in the way.
bool AppModel::canRunCleanupCommands() const {
    return !finishing_ && !updates_->preparingForRelaunch() && !taskRunning(TaskSlot::cleanup) &&
           !taskRunning(TaskSlot::command) && CleanupCommandAvailability::allowed();
}

std::optional<std::string> AppModel::cleanupExecutable(const CleanupCommand& command) {
    if (!canRunCleanupCommands()) return std::nullopt;
    // The text is looked up in the supported commands and the whole value is compared, so a
    // command with a known text but another executable or other differing fields is refused.
    const auto known = CleanupCommand::supported(command.text);
    if (!known || !(*known == command)) return std::nullopt;
    return CleanupCommandRunner::resolve(command.executable, CleanupCommandRunner::searchPath());
}

void AppModel::runCleanupCommand(const CleanupCommand& command, const std::string& executable,
                                 std::function<void(CleanupCommandResult)> done) {
    const auto known = CleanupCommand::supported(command.text);
    // Resolves the executable a second time: the path was found earlier by cleanupExecutable, and
    // the command runs only if the search path still leads to the same one. A refusal answers
    // through done before this method returns.
    const bool same = canRunCleanupCommands() && known && *known == command &&
                      CleanupCommandRunner::resolve(command.executable, CleanupCommandRunner::searchPath()) ==
                          executable;
    auto result = std::make_shared<CleanupCommandResult>();
    const bool started = same && runTask(TaskSlot::command, [command, executable, result] {
        *result = CleanupCommandRunner::run(command, executable);
    });
    if (!started) {
        done({command.text, "Command execution is unavailable or the executable changed. Try again."});
        return;
    }
    // However the command ended, the window measures the suggestions again
    // only when commands may run, so the task must have ended first.
    whenTaskEnds(TaskSlot::command, [this, result, done = std::move(done)] {
        done(*result);
        emit changed();
    });
    // Tells the views that canRunCleanupCommands has turned false; the signal in the completion
    // above tells them when the slot is free again.
    emit changed();
}

void AppModel::refreshWaste() {
    if (finishing_ || updates_->preparingForRelaunch()) return;
    engine().refreshWaste();
}

WasteReport AppModel::wasteReport(std::size_t top) { return engine().wasteReport(top); }

void AppModel::moveToTrash(const std::vector<WasteReportItem>& items, bool highRiskConfirmed,
                           std::function<void(WasteMoveResult)> done) {
    Engine* eng = &engine();
    auto result = std::make_shared<WasteMoveResult>();
    // runTask checks only the cleanup slot, so a running command has to be ruled out here. When
    // either blocks, each item is returned as skipped and none is moved.
    const bool started = !taskRunning(TaskSlot::command) &&
                         runTask(TaskSlot::cleanup, [eng, items, highRiskConfirmed, result] {
                             FileManagerTrash trash;
                             *result = eng->moveWaste(items, highRiskConfirmed, trash);
                         });
    if (!started) {
        WasteMoveResult refused;
        for (const auto& item : items)
            refused.skipped.push_back({item.path, "The application is finishing or another cleanup is in progress."});
        done(refused);
        return;
    }
    whenTaskEnds(TaskSlot::cleanup, [this, result, done = std::move(done)] {
        done(*result);
        emit changed();
    });
    emit changed();
}

void AppModel::setIdleWait(bool on) {
    // Switching on takes the default from a fresh Settings object, so a value the user had set
    // before is not brought back; 0 means no waiting.
    const double minutes = on ? Settings().idleMinutes : 0.0;
    apply([minutes](Settings& s) { s.idleMinutes = minutes; });
}

void AppModel::openSettingsFile() {
    prompts_->openFile(TarnwickPaths::supportDirectory() + "/settings.json");
}

void AppModel::checkForUpdates() { updates_->checkForUpdates(); }

// welcomeClosed() sets the same flag, since the window can also be closed without finishing.
// Whichever runs first saves it, and the other finds it set.
void AppModel::finishWelcome(bool openAtLogin) {
    if (!settings_.welcomeShown) apply([](Settings& s) { s.welcomeShown = true; });
    if (openAtLogin) setLaunchAtLogin(true);
}

void AppModel::welcomeClosed() {
    if (!settings_.welcomeShown) apply([](Settings& s) { s.welcomeShown = true; });
    welcomeDidClose();
}

void AppModel::openLoginItems() { log("login items: the autostart entry is in ~/.config/autostart"); }

QString AppModel::fileSize(qint64 bytes) const { return QString::fromStdString(ByteCountFormatter::fileSize(bytes)); }

QString AppModel::grouped(qint64 count) const { return QString::fromStdString(CountFormatter::grouped(count)); }

// Counts up to 9999 stay exact. Above that, 12345 becomes 12.3K, 20000 becomes 20K and 2500000
// becomes 2.5M.
QString AppModel::countText(qint64 count) const {
    if (count <= 9999) return grouped(count);
    // Compact notation: one fraction digit at most, none when it is 0.
    struct Unit { double size; const char* suffix; };
    // Ordered from large to small, because the loop takes the first unit that the count reaches.
    constexpr Unit units[] = {{1e12, "T"}, {1e9, "B"}, {1e6, "M"}, {1e3, "K"}};
    for (const Unit& unit : units) {
        if (static_cast<double>(count) < unit.size) continue;
        // Rounds to tenths: 12345 / 1000 * 10 is 123.45, which rounds to 123 and gives 12.3.
        const double rounded = std::round(static_cast<double>(count) / unit.size * 10) / 10;
        QString text = QString::number(rounded, 'f', 1);
        if (text.endsWith(".0")) text.chop(2);
        return text + unit.suffix;
    }
    return grouped(count);
}

// Ends the process without running destructors or exit handlers, so anything that has to finish
// properly must have gone through shutdown() before.
void AppModel::quitNow() { std::_Exit(0); }

QString AppModel::noticeAction() const {
    if (!notice_ || !notice_->action) return {};
    return QString::fromStdString(Notice::buttonTitle(*notice_->action));
}

QString AppModel::dedupProgressKind() const {
    return dedupProgress_ ? QString::fromStdString(DedupActivity::kindName(dedupProgress_->kind)) : QString();
}

QString AppModel::dedupProgressText() const {
    return dedupProgress_ ? QString::fromStdString(dedupProgress_->displayText()) : QString();
}

QString AppModel::updatesHelp() const { return updates_->rowHelp(); }

QString AppModel::loginStateProperty() const { return QString::fromStdString(toString(loginState_)); }

// The welcome window's login row reads as the General tab's does.
QString AppModel::loginUnavailableReason() const {
    if (loginState_ != LoginItemState::unavailable) return {};
    return QString::fromStdString(detail(LoginItemState::unavailable));
}

// Runs on a worker thread and touches no member of the model. A JournalLockedError leaves it, so
// the caller can show one reason instead of a failure for each file.
DecompressTally AppModel::decompress(const std::vector<std::string>& paths, FileOperations& ops) {
    DecompressTally tally;
    for (const auto& path : DecompressTally::regularFiles(paths)) tally.restore(path, ops);
    return tally;
}

namespace {
const char* const notRestoredTitle = "Some files were not restored";
}  // namespace

std::string AppModel::decompressTitle(const DecompressTally& tally) {
    // A single failed file is enough for the title to report trouble; the tally's text carries the
    // rest.
    return tally.failed != 0 ? notRestoredTitle : "Files restored";
}

void AppModel::chooseAndDecompress(QWindow* parent) {
    // Every file would meet the journal another process holds: said once,
    // before anything is chosen.
    if (auto why = replaceRefusal()) {
        prompts_->showMessage(notRestoredTitle, *why);
        emit decompressFinished();
        return;
    }
    const std::vector<std::string> chosen =
        prompts_->choose({OpenPanel::Pick::filesAndFolders, true, "Choose the files or folders to restore to plain data.",
                          "Decompress", DefaultScope::realHome(), parent});
    if (chosen.empty()) return;
    // Drops the futures of earlier runs, so the list holds only work that is still going on.
    std::erase_if(decompressions_, [](const QFuture<void>& f) { return f.isFinished(); });
    FileOperations* ops = &engine().ops();
    QPointer<AppModel> self(this);
    // Not waited for by shut-down; only the model's end waits, since the
    // work uses the engine's file operations.
    decompressions_.push_back(tasks_.run([chosen, ops, self] {
        DecompressTally tally;
        std::optional<std::string> lockedOut;
        try {
            tally = decompress(chosen, *ops);
        } catch (const JournalLockedError& e) {
            lockedOut = e.what();
        }
        onMain([self, tally, lockedOut] {
            if (!self) return;
            const std::string title = lockedOut ? notRestoredTitle : decompressTitle(tally);
            const std::string text = lockedOut ? *lockedOut : tally.text();
            // A message box would hold up the quitting application, so the outcome goes to the log
            // then.
            if (self->finishing_) log("decompress: " + title + ": " + text);
            else self->prompts_->showMessage(title, text);
            self->refresh();
            emit self->decompressFinished();
        });
    }));
}

QFuture<void>& AppModel::task(TaskSlot slot) {
    switch (slot) {
        case TaskSlot::cleanup: return cleanupTask_;
        case TaskSlot::duplicates: return dedupTask_;
        case TaskSlot::command: break;
    }
    return commandTask_;
}

bool AppModel::taskRunning(TaskSlot slot) const {
    const QFuture<void>& f = const_cast<AppModel*>(this)->task(slot);
    // A slot that was never used holds a default-made QFuture, which is not valid and counts as
    // not running.
    return f.isValid() && !f.isFinished();
}

// Must be called right after runTask has succeeded, while the slot still holds that future. The
// watcher is a child of the model, so if the model goes first, the continuation is not called.
void AppModel::whenTaskEnds(TaskSlot slot, std::function<void()> then) {
    auto* watcher = new QFutureWatcher<void>(this);
    connect(watcher, &QFutureWatcherBase::finished, this, [watcher, then = std::move(then)] {
        watcher->deleteLater();
        then();
    });
    // Set only after the connection is made; a task that has already ended would otherwise signal
    // with nobody listening.
    watcher->setFuture(task(slot));
}

// Returns false without running the work when the slot is taken or the application is on its way
// out, so callers have to answer their own caller in that case.
bool AppModel::runTask(TaskSlot slot, std::function<void()> work) {
    if (finishing_ || updates_->preparingForRelaunch() || taskRunning(slot)) return false;
    task(slot) = tasks_.run(std::move(work));
    return true;
}

std::vector<QFuture<void>> AppModel::currentTasks() const { return {cleanupTask_, dedupTask_, commandTask_}; }

// Watches one future at a time and calls itself for the rest when that one ends, so the main
// thread never blocks. With one finished and two running tasks, the finished one is erased, the
// next is watched, and the last follows. If none is running, the continuation is called before
// this returns.
void AppModel::waitInOrder(std::vector<QFuture<void>> tasks, std::function<void()> then) {
    while (!tasks.empty() && (!tasks.front().isValid() || tasks.front().isFinished())) tasks.erase(tasks.begin());
    if (tasks.empty()) {
        then();
        return;
    }
    auto* watcher = new QFutureWatcher<void>(this);
    QFuture<void> first = tasks.front();
    tasks.erase(tasks.begin());
    connect(watcher, &QFutureWatcherBase::finished, this,
            [this, watcher, tasks = std::move(tasks), then = std::move(then)]() mutable {
                watcher->deleteLater();
                waitInOrder(std::move(tasks), std::move(then));
            });
    watcher->setFuture(first);
}

void AppModel::shutdown(std::function<void()> then) {
    // Set before the tasks are collected: from here on runTask refuses, so no further task can
    // start that the list would lack.
    assign(finishing_, true);
    announce();
    auto tasks = currentTasks();
    QPointer<AppModel> self(this);
    // The engine stops first, and then the tasks are awaited. The continuation runs only if the
    // model still exists at that point.
    engine().stop([self, tasks, then = std::move(then)]() mutable {
        onMain([self, tasks = std::move(tasks), then = std::move(then)]() mutable {
            if (self) self->waitInOrder(std::move(tasks), std::move(then));
        });
    });
}

void AppModel::prepareForUpdate(std::function<void(bool)> reply) {
    if (cleanupWindow_) cleanupWindow_->window().close();
    if (duplicatesWindow_) duplicatesWindow_->close();
    // The waiting runs on the main thread; the adapter waits for its end.
    auto waited = std::make_shared<QPromise<void>>();
    waited->start();
    QFuture<void> after = waited->future();
    // With nothing running, the promise is finished within this call; the future was taken before,
    // so it simply arrives as finished.
    waitInOrder(currentTasks(), [waited] { waited->finish(); });
    updates_->prepare(after, std::move(reply));
    announce();
}

void AppModel::startUpdates() {
    QPointer<AppModel> self(this);
    // The updater may ask at any later time, so both functions test the pointer. When the model is
    // gone, the request is answered with false, so that whoever asked is not left waiting.
    updates_->start([self] { return self && !self->finishing_; },
                   [self](AppUpdates::Reply reply) {
                       if (self) self->prepareForUpdate(std::move(reply));
                       else reply(false);
                   });
}

}  // namespace tarnwick
