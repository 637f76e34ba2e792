/*
 * Puts the application's rules in front of an update service. Creation refuses bad settings first,
 * then builds the user driver and the updater and mirrors the updater's availability into a flag
 * that subscribers follow. The updater calls back through the delegate methods, which ask the
 * application whether it may install and relaunch. Each finished cycle raises a generation
 * counter, so that an answer belonging to an earlier cycle is dropped.
 */
#include "LumivaneController.hpp"

#include "LumivaneError.hpp"
#include "MainQueue.hpp"
#include "UpdateConfiguration.hpp"

namespace tarnwick {

std::shared_ptr<LumivaneController> LumivaneController::create(const AppBundle& bundle,
                                                               std::function<bool()> mayInstall,
                                                               std::function<void(Reply)> prepareForRelaunch,
                                                               std::function<void()> onUpdateCycleFinished,
                                                               Parts parts, MainQueue& queue) {
    // The service reads the dictionary itself; this only refuses unsafe ones.
    UpdateConfiguration::fromInfoDictionary(bundle.infoDictionary());

    std::shared_ptr<LumivaneController> controller(new LumivaneController(queue));
    // The callbacks are stored before makeUpdater receives the controller as delegate, so a
    // delegate call made during construction already finds them.
    controller->mayInstall_ = std::move(mayInstall);
    controller->prepareForRelaunch_ = std::move(prepareForRelaunch);
    controller->onUpdateCycleFinished_ = std::move(onUpdateCycleFinished);
    controller->userDriver_ = parts.makeUserDriver(bundle);
    controller->updater_ = parts.makeUpdater(bundle, *controller->userDriver_, *controller);

    // Holds the controller weakly, since a strong reference here could keep it alive through its
    // own observation.
    std::weak_ptr<LumivaneController> weak = controller;
    controller->observation_ = controller->updater_->observeCanCheckForUpdates([weak] {
        if (auto self = weak.lock()) self->setCanCheck(self->updater_->canCheckForUpdates());
    });
    return controller;
}

LumivaneController::~LumivaneController() {
    observation_.reset();
    // The service may still call its delegate while it shuts down.
    updater_.reset();
}

void LumivaneController::setCanCheck(bool value) {
    if (canCheckForUpdates_ == value) return;
    canCheckForUpdates_ = value;
    // Iterates over a copy, because a handler may subscribe or drop its handle and so change the
    // map. A handler removed during the round is still called in it.
    auto subscribers = subscribers_;
    for (auto& [id, handler] : subscribers) handler(value);
}

std::shared_ptr<void> LumivaneController::subscribeCanCheckForUpdates(std::function<void(bool)> handler) {
    auto id = nextSubscriber_++;
    handler(canCheckForUpdates_);
    subscribers_.emplace(id, std::move(handler));
    std::weak_ptr<LumivaneController> weak = weak_from_this();
    // A shared_ptr built with a deleter runs it even for a null pointer, so releasing the last
    // copy of the handle ends the subscription. The handle itself tests as false.
    return std::shared_ptr<void>(nullptr, [weak, id](void*) {
        if (auto self = weak.lock()) self->subscribers_.erase(id);
    });
}

void LumivaneController::start() {
    if (started_) return;
    updater_->setAutomaticallyDownloadsUpdates(false);
    updater_->start();
    // Set last, so that a throw from the updater leaves the controller unstarted and start() can
    // be tried again.
    started_ = true;
}

void LumivaneController::checkForUpdates() {
    if (started_ && canCheckForUpdates_) updater_->checkForUpdates();
}

bool LumivaneController::automaticallyChecksForUpdates() const { return updater_->automaticallyChecksForUpdates(); }

void LumivaneController::setAutomaticallyChecksForUpdates(bool on) { updater_->setAutomaticallyChecksForUpdates(on); }

void LumivaneController::proceedWithUpdate(const UpdateItem&) {
    if (!mayInstall_()) throw LumivaneError(errorDomain, 1, mayNotInstallMessage);
}

bool LumivaneController::shouldRelaunch() { return relaunchAllowed_ && mayInstall_(); }

// Returning true holds the relaunch until the continuation runs; without a prepare callback
// nothing is held. A refusal runs the continuation too: it only clears relaunchAllowed_, which
// shouldRelaunch() then reports.
bool LumivaneController::postponeRelaunch(const UpdateItem&, std::function<void()> continuation) {
    if (!prepareForRelaunch_) return false;
    auto generation = cycleGeneration_;
    auto replied = std::make_shared<bool>(false);
    std::weak_ptr<LumivaneController> weak = weak_from_this();
    queue_.post([weak, generation, replied, continuation = std::move(continuation)] {
        auto self = weak.lock();
        // The cycle may have ended while this work waited in the queue; the application is then
        // not asked at all.
        if (!self || self->cycleGeneration_ != generation) return;
        auto& queue = self->queue_;
        self->prepareForRelaunch_([weak, generation, replied, continuation, &queue](bool allowed) {
            // The application may answer from anywhere and more than once;
            // only the first answer of this cycle counts.
            queue.post([weak, generation, replied, continuation, allowed] {
                auto owner = weak.lock();
                if (!owner || owner->cycleGeneration_ != generation || *replied) return;
                *replied = true;
                owner->relaunchAllowed_ = allowed;
                continuation();
            });
        });
    });
    return true;
}

void LumivaneController::updateCycleFinished(const std::optional<std::string>&) {
    // State is renewed before the callback, so the application sees the next cycle's values, and a
    // refusal lasts for one cycle only.
    ++cycleGeneration_;
    relaunchAllowed_ = true;
    if (onUpdateCycleFinished_) onUpdateCycleFinished_();
}

}  // namespace tarnwick
