/*
 * Builds the update controller through a replaceable factory and carries its callbacks into Qt
 * properties and signals. start() makes the controller, subscribes to its can-check state and then
 * runs it; a failure there becomes the text that explains why updates are unavailable. A relaunch
 * goes through prepare(), which holds the controller's reply until a future finishes, then
 * answerPreparation(), which answers true, or finishCycle(), which answers false. Both take the
 * reply out of the same member, so whichever comes first is the one that answers.
 */
#include "AppUpdates.hpp"

#include <QCoreApplication>
#include <QFutureWatcher>
#include <QMetaObject>
#include <QPointer>

#include "Foundation/TarnwickPaths.hpp"
#include "LumivaneController.hpp"
#include "QtMainQueue.hpp"
#include "UpdateService.hpp"
#include "UpdateWindows.hpp"

namespace tarnwick {

namespace {

// The controller owns its user driver; the windows belong to the adapter.
class WindowsDriver : public UserDriver {
public:
    // Holds the windows weakly because the controller is shared and can outlive them; once they
    // are gone, each call does nothing.
    explicit WindowsDriver(QPointer<UpdateWindows> windows) : windows_(std::move(windows)) {}
    void showUpdateFound(const UpdateItem& item, std::function<void(FoundChoice)> reply) override {
        if (windows_) windows_->showUpdateFound(item, std::move(reply));
    }
    void showDownloadProgress(std::uint64_t received, std::uint64_t expected) override {
        if (windows_) windows_->showDownloadProgress(received, expected);
    }
    void showReadyToInstall(const UpdateItem& item, std::function<void(bool)> reply) override {
        if (windows_) windows_->showReadyToInstall(item, std::move(reply));
    }
    void showUpToDate(const std::string& buildVersion) override {
        if (windows_) windows_->showUpToDate(buildVersion);
    }
    void showError(const std::string& message) override {
        if (windows_) windows_->showError(message);
    }
    void dismiss() override {
        if (windows_) windows_->dismiss();
    }

private:
    QPointer<UpdateWindows> windows_;
};

}  // namespace

// The delegated constructor runs first with an empty factory, since the real factory captures
// windows_, which exists only after that constructor has made it.
AppUpdates::AppUpdates(QObject* parent) : AppUpdates(ControllerFactory(), parent) {
    QPointer<UpdateWindows> windows = windows_;
    QPointer<AppUpdates> self(this);
    factory_ = [windows, self](std::function<bool()> mayInstall, std::function<void(Reply)> prepare,
                               std::function<void()> finished) -> std::shared_ptr<UpdateControlling> {
        LumivaneController::Parts parts;
        parts.makeUserDriver = [windows](const AppBundle&) { return std::make_unique<WindowsDriver>(windows); };
        parts.makeUpdater = [self](const AppBundle& bundle, UserDriver& driver, UpdaterDelegate& delegate) {
            UpdateService::Options options;
            options.stateFolder = TarnwickPaths::supportDirectory();
            options.quit = [self] {
                // Looked up when the quit happens, not when the service is made, so a path given
                // to setQuitForRelaunch() after start() still counts.
                if (self && self->quitForRelaunch_) {
                    self->quitForRelaunch_();
                } else {
                    QCoreApplication::quit();
                }
            };
            return std::make_unique<UpdateService>(bundle, driver, delegate, QtMainQueue::shared(), options);
        };
        return LumivaneController::create(AppBundle::main(), std::move(mayInstall), std::move(prepare),
                                          std::move(finished), parts, QtMainQueue::shared());
    };
}

AppUpdates::AppUpdates(ControllerFactory factory, QObject* parent)
    : QObject(parent), factory_(std::move(factory)), windows_(new UpdateWindows(this)) {}

AppUpdates::~AppUpdates() {
    // The subscription goes before the controller it came from, so no availability change is
    // delivered while the controller is being torn down.
    availability_.reset();
    controller_.reset();
}

QObject* AppUpdates::windowsObject() const { return windows_; }

void AppUpdates::setCanCheck(bool value) {
    if (canCheck_ == value) return;
    canCheck_ = value;
    emit canCheckChanged();
    // rowEnabled is computed from canCheck_ and preparingForRelaunch_, so a change to either must
    // announce the row as well.
    emit rowChanged();
}

void AppUpdates::setUnavailable(const QString& reason) {
    unavailableReason_ = reason;
    emit unavailableReasonChanged();
    emit rowChanged();
}

void AppUpdates::setPreparing(bool value) {
    if (preparingForRelaunch_ == value) return;
    preparingForRelaunch_ = value;
    emit preparingForRelaunchChanged();
    emit rowChanged();
}

void AppUpdates::start(std::function<bool()> mayInstall, std::function<void(Reply)> prepareForRelaunch) {
    // A second call is ignored while a controller exists. When factory_ throws, controller_ stays
    // null and a later call tries again.
    if (controller_) return;
    QPointer<AppUpdates> self(this);
    try {
        controller_ = factory_(std::move(mayInstall), std::move(prepareForRelaunch), [self] {
            if (self) self->finishCycle();
        });
        // Subscribed before start() so that a change made during the start is not missed. The
        // returned handle must be kept, as the destructor ends the subscription by releasing it.
        availability_ = controller_->subscribeCanCheckForUpdates([self](bool value) {
            if (self) self->setCanCheck(value);
        });
        controller_->start();
    } catch (const std::exception& e) {
        setUnavailable(QString::fromUtf8(unavailablePrefix) + QString::fromUtf8(e.what()));
        setCanCheck(false);
    }
}

void AppUpdates::prepare(std::optional<QFuture<void>> after, Reply then) {
    if (preparingForRelaunch_) {
        then(false);
        return;
    }
    setPreparing(true);
    relaunchReply_ = std::move(then);
    // The number tells a late answer from a current one. If preparation 1 is cancelled and 2
    // begins, the callback still carrying 1 finds preparation_ at 2 and returns without touching
    // the new reply.
    auto preparation = ++nextPreparation_;
    preparation_ = preparation;
    if (after && !after->isFinished()) {
        auto* watcher = new QFutureWatcher<void>(this);
        // Using this object as context drops the callback if the object dies first. The watcher is
        // inside its own signal here, so it may only be deleted later.
        connect(watcher, &QFutureWatcher<void>::finished, this, [this, watcher, preparation] {
            watcher->deleteLater();
            answerPreparation(preparation);
        });
        // Set after connecting, so a future that finishes in between is still noticed.
        watcher->setFuture(*after);
    } else {
        // Still from a later turn of the event loop, never before prepare returns.
        QMetaObject::invokeMethod(this, [this, preparation] { answerPreparation(preparation); }, Qt::QueuedConnection);
    }
}

void AppUpdates::answerPreparation(std::uint64_t preparation) {
    if (preparation != preparation_) return;  // cancelled by the end of the cycle
    preparation_ = 0;
    // The member is emptied before the call, so a reply that leads straight into finishCycle()
    // finds nothing left to answer. preparingForRelaunch_ stays true until the cycle ends, which
    // keeps the row disabled during the relaunch.
    if (auto reply = std::exchange(relaunchReply_, nullptr)) reply(true);
}

void AppUpdates::finishCycle() {
    // Clearing the number first makes a pending answerPreparation() harmless; a reply still
    // waiting is then told false.
    preparation_ = 0;
    setPreparing(false);
    if (auto reply = std::exchange(relaunchReply_, nullptr)) reply(false);
}

void AppUpdates::checkForUpdates() {
    if (controller_) controller_->checkForUpdates();
}

}  // namespace tarnwick
