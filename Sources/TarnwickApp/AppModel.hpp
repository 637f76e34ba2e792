#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QFuture>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QVariant>
#include <QWindow>

#include "AppPrompts.hpp"
#include "AppUpdates.hpp"
#include "CleanupBackend.hpp"
#include "DuplicatesBackend.hpp"
#include "DuplicatesWindow.hpp"
#include "Engine/Core.hpp"
#include "Engine/EngineActivity.hpp"
#include "Engine/QuickEstimateReport.hpp"
#include "Engine/SerialQueue.hpp"
#include "Foundation/DecompressTally.hpp"
#include "Foundation/LoginItemState.hpp"
#include "JoinedTasks.hpp"
#include "MenuIcon.hpp"
#include "Notice.hpp"
#include "Settings/Settings.hpp"
#include "Store/Totals.hpp"

namespace tarnwick {

// The one model of the application: builds the core, mirrors the engine into
// published state every three seconds and runs every user operation. Views
// read its properties and call its invokable operations, nothing else. Main
// thread only.
class CleanupWindow;
class SettingsWindow;

class AppModel : public QObject, public CleanupBackend, public DuplicatesBackend {
    Q_OBJECT
    Q_PROPERTY(QString statusText READ statusTextProperty NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(QString activity READ activityProperty NOTIFY changed)
    Q_PROPERTY(bool paused READ paused NOTIFY changed)
    Q_PROPERTY(bool lockedOut READ lockedOut NOTIFY changed)
    Q_PROPERTY(bool dryRun READ dryRun NOTIFY changed)
    Q_PROPERTY(bool finishing READ finishing NOTIFY changed)
    Q_PROPERTY(bool popoverOpen READ popoverOpen WRITE setPopoverOpen NOTIFY changed)
    Q_PROPERTY(bool compacting READ compacting NOTIFY changed)
    Q_PROPERTY(QString compactResult READ compactResultProperty NOTIFY changed)
    Q_PROPERTY(QString engineFailure READ engineFailureProperty NOTIFY changed)
    Q_PROPERTY(QString settingsError READ settingsErrorProperty NOTIFY changed)
    Q_PROPERTY(bool hasNotice READ hasNotice NOTIFY changed)
    Q_PROPERTY(QString noticeTitle READ noticeTitle NOTIFY changed)
    Q_PROPERTY(QString noticeDetail READ noticeDetail NOTIFY changed)
    Q_PROPERTY(QString noticeKind READ noticeKind NOTIFY changed)
    // The update adapter, for the "Check for Updates…" row and the update windows.
    Q_PROPERTY(QObject* updates READ updatesObject CONSTANT)
    Q_PROPERTY(QString noticeAction READ noticeAction NOTIFY changed)
    Q_PROPERTY(QString dedupMode READ dedupModeProperty NOTIFY changed)
    Q_PROPERTY(double idleMinutes READ idleMinutes NOTIFY changed)
    Q_PROPERTY(int compressedCount READ compressedCount NOTIFY changed)
    Q_PROPERTY(int queuedCount READ queuedCount NOTIFY changed)
    Q_PROPERTY(int hotCount READ hotCount NOTIFY changed)
    Q_PROPERTY(qint64 savedBytes READ savedBytes NOTIFY changed)
    // Optional byte counts are undefined in QML while none is known.
    Q_PROPERTY(QVariant dedupBytes READ dedupBytesProperty NOTIFY changed)
    Q_PROPERTY(qint64 dedupSaved READ dedupSaved NOTIFY changed)
    Q_PROPERTY(int dedupSavedCount READ dedupSavedCount NOTIFY changed)
    // "walking", "checking", "waiting", or empty while no duplicate work runs.
    Q_PROPERTY(QString dedupProgressKind READ dedupProgressKind NOTIFY changed)
    Q_PROPERTY(QString dedupProgressText READ dedupProgressText NOTIFY changed)
    Q_PROPERTY(bool hasQuick READ hasQuick NOTIFY changed)
    Q_PROPERTY(qint64 quickBytes READ quickBytes NOTIFY changed)
    Q_PROPERTY(bool quickDone READ quickDone NOTIFY changed)
    Q_PROPERTY(QVariant wasteTotal READ wasteTotalProperty NOTIFY changed)
    Q_PROPERTY(qint64 wasteToolTotal READ wasteToolTotal NOTIFY changed)
    Q_PROPERTY(bool updatesCanCheck READ updatesCanCheck NOTIFY changed)
    Q_PROPERTY(QString updatesHelp READ updatesHelp NOTIFY changed)
    Q_PROPERTY(bool welcomeShown READ welcomeShown NOTIFY changed)
    Q_PROPERTY(QString loginState READ loginStateProperty NOTIFY changed)
    // Why the login item cannot be had, while loginState is "unavailable".
    Q_PROPERTY(QString loginUnavailableReason READ loginUnavailableReason NOTIFY changed)

public:
    // Where a background operation's task is kept; shut-down waits for them
    // in this order.
    enum class TaskSlot { cleanup, duplicates, command };

    // Builds the core over the support folder and starts the engine; throws
    // Core::StateUnavailable when the state store or the journal cannot be
    // opened. An engine that cannot start leaves a "Not done" notice.
    // With startTimer false (tests) no refresh timer runs. The update checks
    // start on the first turn of the event loop, once launching has finished;
    // updateControllers replaces the program's own update controller (tests).
    explicit AppModel(std::shared_ptr<AppPrompts> prompts, bool startTimer = true,
                      AppUpdates::ControllerFactory updateControllers = {}, QObject* parent = nullptr);
    ~AppModel() override;

    // Published state.
    EngineActivity activityValue() const { return activity_; }
    const Totals& totals() const { return totals_; }
    const Settings& settings() const { return settings_; }
    const std::optional<std::string>& waitReason() const { return waitReason_; }
    LoginItemState loginState() const { return loginState_; }
    const std::optional<Notice>& notice() const { return notice_; }
    const std::optional<std::string>& engineFailure() const { return engineFailure_; }
    const std::optional<std::string>& settingsError() const { return settingsError_; }
    bool popoverOpen() const { return popoverOpen_; }
    bool finishing() const { return finishing_; }
    bool compacting() const { return compacting_; }
    const std::optional<std::string>& compactResult() const { return compactResult_; }
    const std::optional<std::int64_t>& dedupBytes() const { return dedupBytes_; }
    const std::optional<QuickEstimateReport>& quick() const { return quick_; }
    std::int64_t dedupSaved() const { return dedupSaved_; }
    int dedupSavedCount() const { return dedupSavedCount_; }
    const std::optional<std::int64_t>& wasteTotal() const { return wasteTotal_; }
    std::int64_t wasteToolTotal() const { return wasteToolTotal_; }
    bool busy() const;
    std::string statusText() const;
    bool paused() const { return settings_.paused; }
    bool dryRun() const { return settings_.dryRun; }

    const std::optional<DedupActivity>& dedupProgress() const { return dedupProgress_; }

    // Figures the engine publishes, set directly: the view tests and the
    // screenshot program draw states the engine takes long to reach. The
    // model stops following the engine's changes then; the next refresh
    // replaces activity and failure; totals and duplicate figures stay until
    // the next totals computation.
    struct Figures {
        EngineActivity activity = EngineActivity::idle;
        Totals totals;
        std::optional<std::int64_t> dedupBytes;
        std::int64_t dedupSaved = 0;
        int dedupSavedCount = 0;
        std::optional<DedupActivity> dedupProgress;
        std::optional<QuickEstimateReport> quick;
        std::optional<std::int64_t> wasteTotal;
        std::int64_t wasteToolTotal = 0;
        std::optional<std::string> engineFailure;
        std::optional<std::string> settingsError;
        bool finishing = false;
    };
    void showFigures(const Figures& figures);

    // Another process held the journal: this one runs no engine.
    bool lockedOut() const { return lockedOut_; }
    // Starts the engine held back by another process's journal once that
    // process has let go of it.
    void startWhenTheJournalIsFree();
    bool totalsPending() const { return totalsPending_; }
    // Whether the refresh timer runs now.
    bool refreshing() const { return timer_.isActive(); }

    Engine& engine() { return core_->engine(); }
    // The settings window once it was opened.
    SettingsWindow* settingsWindow() const { return settingsWindow_.get(); }
    MenuIcon& menuIcon() { return menuIcon_; }
    AppUpdates& updates() { return *updates_; }
    void setNotice(std::optional<Notice> notice);
    void setPopoverOpen(bool open);

    // The settings edit path: every change of the settings made in the
    // interface. True when the settings in effect include the edit.
    bool apply(const std::function<void(Settings&)>& edit);

    // Copies the engine's state into the published fields.
    Q_INVOKABLE void refresh();

    Q_INVOKABLE void setDryRun(bool on);
    Q_INVOKABLE void setLaunchAtLogin(bool on);
    // The open panels below belong to the given window (the settings window).
    Q_INVOKABLE void addFolder(QWindow* parent = nullptr);
    Q_INVOKABLE void openLog();
    Q_INVOKABLE void compactNow();
    Q_INVOKABLE void showSettings();
    Q_INVOKABLE void togglePause();
    Q_INVOKABLE void welcomeDidClose();
    Q_INVOKABLE void chooseAndDecompress(QWindow* parent = nullptr);
    Q_INVOKABLE void dismissNotice() { setNotice(std::nullopt); }
    // The windows of duplicates and cleanup suggestions.
    Q_INVOKABLE void showDuplicates();
    Q_INVOKABLE void showCleanup();
    // The idle wait switch: on stores the default wait, off stores 0.
    Q_INVOKABLE void setIdleWait(bool on);
    // Opens settings.json of the support folder; whether it opened is ignored.
    Q_INVOKABLE void openSettingsFile();
    // Asks the update controller to check; nothing while none exists.
    Q_INVOKABLE void checkForUpdates();
    // The welcome's Continue: marks it shown and, when asked, turns on
    // opening at login.
    Q_INVOKABLE void finishWelcome(bool openAtLogin);
    // The welcome window closed by any way.
    Q_INVOKABLE void welcomeClosed();
    Q_INVOKABLE void openLoginItems();
    // Texts of the views: byte counts in the file style, counts grouped or
    // compact.
    Q_INVOKABLE QString fileSize(qint64 bytes) const;
    Q_INVOKABLE QString grouped(qint64 count) const;
    Q_INVOKABLE QString countText(qint64 count) const;
    // Cleanup operations: tools' own clean commands and moves to the Trash,
    // at most one of either at a time, none while finishing or relaunching.
    bool canRunCleanupCommands() const override;
    std::optional<std::string> cleanupExecutable(const CleanupCommand& command) override;
    void runCleanupCommand(const CleanupCommand& command, const std::string& executable,
                           std::function<void(CleanupCommandResult)> done) override;
    Q_INVOKABLE void refreshWaste() override;
    WasteReport wasteReport(std::size_t top) override;
    void moveToTrash(const std::vector<WasteReportItem>& items, bool highRiskConfirmed,
                     std::function<void(WasteMoveResult)> done) override;
    // The open cleanup window, or none.
    CleanupWindow* cleanupWindow() const { return cleanupWindow_.get(); }

    // Quit while finishing: ends the process at once.
    Q_INVOKABLE void quitNow();
    // The panel's Quit: the application decides how to end (see AppShell).
    Q_INVOKABLE void quit() { emit quitRequested(); }

    LoginItemState currentLoginState() const;

    // Duplicate operations: the backend of the duplicates window's model.
    DedupMode dedupMode() const override { return settings_.dedupMode; }
    bool dryRunOn() const override { return settings_.dryRun; }
    std::optional<DedupReport> dedupReport() override { return engine().dedupReportAsReplaced(); }
    std::optional<DedupActivity> dedupActivity() override { return engine().dedupActivity(); }
    bool dedupRunning() override { return engine().dedupRunning(); }
    std::optional<double> dedupNextCheck() override { return engine().dedupNextCheck(); }
    std::pair<std::int64_t, std::int64_t> dedupSavedTotals() override { return engine().dedupSavedTotals(); }
    std::vector<DedupVolumeNote> dedupFoldersWithoutClones() override { return engine().dedupFoldersWithoutClones(); }
    double now() override { return engine().clock()->now(); }
    bool dedupTaskRunning() const override { return taskRunning(TaskSlot::duplicates); }
    // A user-started duplicate check without a new walk; nothing while
    // finishing or preparing a relaunch.
    void refreshDuplicates() override;
    // Replaces the pairs in the background; refused pairs come back skipped
    // at once.
    void replace(std::vector<DedupPair> pairs, std::function<void(std::vector<DedupResult>)> done) override;
    std::optional<std::string> replaceRefusal() const override;
    // The engine's duplicate-change callback: reloads a visible duplicates
    // window and refreshes, on the main thread.
    std::function<void()> observeDuplicates() { return observeEngine(true); }
    // The duplicates window while one exists.
    DuplicatesWindow* duplicatesWindow() const { return duplicatesWindow_.get(); }

    // Stops the engine, waits for the cleanup, duplicate and command tasks
    // that exist now, in that order, then calls `then` on the main thread.
    void shutdown(std::function<void()> then);
    // Closes the windows, waits for the tasks that exist now, in shut-down's
    // order, and answers through the update adapter whether the relaunch may
    // go on. The engine keeps running.
    void prepareForUpdate(std::function<void(bool)> reply);
    void startUpdates();

    // Runs an operation's background work in its slot; refused (false) while
    // finishing or preparing a relaunch, or while the slot is busy.
    bool runTask(TaskSlot slot, std::function<void()> work);
    bool taskRunning(TaskSlot slot) const;
    // Runs then on the main thread once the slot's task has ended, so that
    // the model no longer counts it as running when its outcome arrives.
    void whenTaskEnds(TaskSlot slot, std::function<void()> then);

    // Restores the regular files the chosen paths stand for. Blocking; never
    // on the main thread. Throws JournalLockedError at the first file while
    // another process holds the journal: every later file would meet it too.
    static DecompressTally decompress(const std::vector<std::string>& paths, FileOperations& ops);
    // The decompression's alert title.
    static std::string decompressTitle(const DecompressTally& tally);

signals:
    void changed();
    void quitRequested();
    // A decompression started by chooseAndDecompress() ended (tests wait for it).
    void decompressFinished();

private:
    template <typename T>
    void assign(T& field, const T& value) {
        if (field == value) return;
        field = value;
        dirty_ = true;
    }
    void announce();
    // The engine's change callbacks: refresh on the main thread, the
    // duplicates one after reloading a visible duplicates window.
    std::function<void()> observeEngine(bool duplicates);
    void publishBadgeScope();
    void startTotals();
    void waitInOrder(std::vector<QFuture<void>> tasks, std::function<void()> then);
    std::vector<QFuture<void>> currentTasks() const;
    QFuture<void>& task(TaskSlot slot);

    QString statusTextProperty() const { return QString::fromStdString(statusText()); }
    QString activityProperty() const { return QString::fromStdString(toString(activity_)); }
    QString compactResultProperty() const { return QString::fromStdString(compactResult_.value_or("")); }
    QString engineFailureProperty() const { return QString::fromStdString(engineFailure_.value_or("")); }
    QString settingsErrorProperty() const { return QString::fromStdString(settingsError_.value_or("")); }
    QObject* updatesObject() const { return updates_.get(); }
    bool hasNotice() const { return notice_.has_value(); }
    QString noticeTitle() const { return notice_ ? QString::fromStdString(notice_->title) : QString(); }
    QString noticeDetail() const {
        return notice_ ? QString::fromStdString(notice_->detail.value_or("")) : QString();
    }
    QString noticeAction() const;
    QString dedupModeProperty() const { return QString::fromStdString(toString(settings_.dedupMode)); }
    double idleMinutes() const { return settings_.idleMinutes; }
    int compressedCount() const { return totals_.compressed; }
    int queuedCount() const { return totals_.queued; }
    int hotCount() const { return totals_.hot; }
    qint64 savedBytes() const { return totals_.savedBytes; }
    QVariant dedupBytesProperty() const { return dedupBytes_ ? QVariant(qint64(*dedupBytes_)) : QVariant(); }
    QString dedupProgressKind() const;
    QString dedupProgressText() const;
    bool hasQuick() const { return quick_.has_value(); }
    qint64 quickBytes() const { return quick_ ? quick_->bytes : 0; }
    bool quickDone() const { return quick_ && quick_->done; }
    QVariant wasteTotalProperty() const { return wasteTotal_ ? QVariant(qint64(*wasteTotal_)) : QVariant(); }
    bool updatesCanCheck() const { return updates_->rowEnabled(); }
    QString updatesHelp() const;
    bool welcomeShown() const { return settings_.welcomeShown; }
    QString loginStateProperty() const;
    QString loginUnavailableReason() const;
    QString noticeKind() const { return notice_ ? QString::fromStdString(Notice::kindName(notice_->kind)) : QString(); }

    std::shared_ptr<AppPrompts> prompts_;
    EngineActivity activity_ = EngineActivity::idle;
    MenuIcon menuIcon_;
    Totals totals_;
    Settings settings_;
    std::optional<std::string> waitReason_;
    LoginItemState loginState_ = LoginItemState::off;
    std::optional<Notice> notice_;
    std::optional<std::string> engineFailure_;
    std::optional<std::string> settingsError_;
    bool popoverOpen_ = false;
    bool finishing_ = false;
    bool compacting_ = false;
    std::optional<std::string> compactResult_;
    std::unique_ptr<Core> core_;
    std::unique_ptr<AppUpdates> updates_;
    QFuture<void> cleanupTask_;
    QFuture<void> dedupTask_;
    QFuture<void> commandTask_;
    std::unique_ptr<DuplicatesWindow> duplicatesWindow_;
    std::optional<std::int64_t> dedupBytes_;
    std::optional<QuickEstimateReport> quick_;
    std::int64_t dedupSaved_ = 0;
    int dedupSavedCount_ = 0;
    std::optional<DedupActivity> dedupProgress_;
    std::optional<std::int64_t> wasteTotal_;
    std::int64_t wasteToolTotal_ = 0;
    // Refreshes while the popover, the duplicates window or the icon's
    // pulse is shown, when the model was made with its timer.
    QTimer timer_;
    bool refreshOnTimer_ = false;
    bool totalsPending_ = false;
    // The totals are read here; its end, joined before the core goes, orders
    // the reads before everything the model then takes apart.
    SerialQueue totalsQueue_{"totals", sys::QualityOfService::utility};
    std::vector<QFuture<void>> decompressions_;
    // The operations' work; declared after their futures, so that its
    // threads have ended before the futures go.
    JoinedTasks tasks_;
    double loginCheckedAt_ = -1e300;
    std::unique_ptr<SettingsWindow> settingsWindow_;
    bool lockedOut_ = false;
    // Why: the other process's hold on the journal, as its error says it.
    std::string lockedOutReason_;
    // Tries the journal again while another process holds it.
    QTimer lockWatch_;
    static constexpr int lockWatchMilliseconds = 2000;
    bool dirty_ = false;
    // The save guard's question is open.
    bool askingSaveGuard_ = false;
    // Last: it goes first, before what its model reads.
    std::unique_ptr<CleanupWindow> cleanupWindow_;
};

}  // namespace tarnwick
