/*
 * Takes an update from feed to relaunch as a state machine on the main queue, one cycle at a time.
 * Fetching the feed, and fetching, verifying and staging the archive, happen on a worker thread
 * that hands its outcome back through onMain. Later steps compare cycle_ and stage_ before acting,
 * so a reply that comes twice or belongs to an ended cycle does nothing. A cycle closes in
 * finishCycle, which allows the next check. Until start() has succeeded, checkForUpdates does
 * nothing.
 */
#include "UpdateService.hpp"

#include <spawn.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "ArchiveVerifier.hpp"
#include "HttpsFetcher.hpp"
#include "MainQueue.hpp"
#include "Platform/FolderEntries.hpp"
#include "Platform/TarnwickError.hpp"
#include "UpdateConfiguration.hpp"
#include "UpdateFeed.hpp"
#include "UpdateFiles.hpp"

extern char** environ;

namespace tarnwick {

namespace {

constexpr std::uint64_t maximumFeedBytes = 1 << 20;

std::int64_t nowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

// A setting that is missing or not a string becomes an empty string instead of an exception, so an
// update service can be built from any bundle and start() decides whether it may run.
UpdateService::UpdateService(AppBundle bundle, UserDriver& driver, UpdaterDelegate& delegate, MainQueue& queue,
                             Options options)
    : bundle_(std::move(bundle)), driver_(driver), delegate_(delegate), queue_(queue), options_(std::move(options)),
      installer_(bundle_) {
    installer_.onStep = options_.installStep;
    if (!options_.launch) options_.launch = spawnProgram;
    auto info = bundle_.infoDictionary();
    auto text = [&](const char* key) {
        auto it = info.find(key);
        return it != info.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    feedURL_ = text(UpdateConfiguration::feedURLKey);
    publicKey_ = text(UpdateConfiguration::publicKeyKey);
    buildVersion_ = text(UpdateConfiguration::buildVersionKey);
    if (!options_.stateFolder.empty()) {
        auto state = readSmallFile(options_.stateFolder + "/" + stateFileName, 1 << 16);
        // With exceptions turned off, a damaged file parses to a discarded value, which is no
        // object, and the switch keeps its default of false.
        auto parsed = state ? nlohmann::json::parse(*state, nullptr, false) : nlohmann::json();
        if (parsed.is_object() && parsed.value("automaticallyChecksForUpdates", nlohmann::json()).is_boolean())
            automaticChecks_ = parsed["automaticallyChecksForUpdates"].get<bool>();
    }
}

// The order matters: the flag lets a running fetch give up and keeps the worker from posting its
// result, dropping alive_ turns callbacks still queued into no-ops, and the join waits for a
// worker that may still be using installer_.
UpdateService::~UpdateService() {
    cancelled_->store(true);
    alive_.reset();
    if (worker_.joinable()) worker_.join();
}

template <typename Work>
void UpdateService::onMain(const std::weak_ptr<bool>& alive, Work work) {
    // Called from workers: touches nothing of the service but the queue.
    queue_.post([alive, work = std::move(work)]() mutable {
        // Tested when the work runs, not when it is posted, so work still queued when the service
        // goes is dropped.
        if (alive.lock()) work();
    });
}

void UpdateService::runInBackground(std::function<void()> work) {
    // One cycle at a time, so the previous worker has ended or is ending.
    if (worker_.joinable()) worker_.join();
    // Assigning to a std::thread that is still joinable ends the process, so even a finished
    // worker has to be joined first.
    worker_ = std::thread(std::move(work));
}

std::shared_ptr<void> UpdateService::observeCanCheckForUpdates(std::function<void()> handler) {
    auto id = nextObserver_++;
    handler();
    observers_.emplace(id, std::move(handler));
    std::weak_ptr<bool> alive = alive_;
    // The handle's pointer is null, but a shared_ptr made with a deleter runs it all the same when
    // the last copy goes. The handle may outlive the service, hence the alive test before
    // observers_ is touched.
    return std::shared_ptr<void>(nullptr, [this, alive, id](void*) {
        if (alive.lock()) observers_.erase(id);
    });
}

void UpdateService::setCanCheck(bool value) {
    if (canCheck_ == value) return;
    canCheck_ = value;
    // Works on a copy, since a handler may add an observer or drop its handle, which would change
    // the map during the loop.
    auto observers = observers_;
    for (auto& [id, handler] : observers) handler();
}

// Each check throws before started_ is set, so after a failure the service stays off and start()
// may be called again.
void UpdateService::start() {
    if (started_) return;
    // The controller refuses unsafe settings before this; this guards a
    // service used on its own.
    if (!isSafeHttpsURL(feedURL_) || publicKey_.empty() || !isNumericBuildVersion(buildVersion_))
        throw TarnwickError(notReadyMessage);
    if (automaticDownloads_) throw TarnwickError("Automatic update downloads are not supported.");
    installer_.requireOwnPrefix();
    // Comes before any cycle can stage something, so whatever is found here stems from an earlier
    // run.
    installer_.removeLeftovers();
    started_ = true;
    setCanCheck(true);
    if (automaticChecks_) scheduleAutomaticCheck(std::chrono::milliseconds(0));
}

void UpdateService::setAutomaticallyChecksForUpdates(bool on) {
    if (automaticChecks_ == on) return;
    automaticChecks_ = on;
    saveState();
    // Outdates the timer already waiting. Without it, switching off and on again within one
    // interval would leave two chains of checks: the old timer carries generation 0, the new one
    // 2, and only the latter matches.
    ++scheduleGeneration_;
    if (on && started_) scheduleAutomaticCheck(options_.checkInterval);
}

void UpdateService::saveState() const {
    if (options_.stateFolder.empty()) return;
    try {
        // The result is not looked at: an existing folder is fine, and a folder that could not be
        // made shows up when the write throws.
        sys::mkdir(options_.stateFolder, 0700);
        auto text = nlohmann::json{{"automaticallyChecksForUpdates", automaticChecks_}, {"savedAt", nowSeconds()}}.dump(2);
        writeFileDurably(options_.stateFolder + "/" + stateFileName,
                         {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, 0600);
    } catch (const std::exception&) {
        // The switch still holds for this run; the next start reads the old one.
    }
}

// Each run books the next one, so checks go on until the switch or the generation changes. A run
// that meets a cycle in progress skips its check but keeps the chain.
void UpdateService::scheduleAutomaticCheck(std::chrono::milliseconds delay) {
    auto generation = scheduleGeneration_;
    std::weak_ptr<bool> alive = alive_;
    queue_.postAfter(delay, [this, alive, generation] {
        if (!alive.lock() || generation != scheduleGeneration_ || !automaticChecks_) return;
        if (canCheck_) beginCycle(false);
        scheduleAutomaticCheck(options_.checkInterval);
    });
}

void UpdateService::checkForUpdates() {
    if (started_ && canCheck_) beginCycle(true);
}

void UpdateService::beginCycle(bool userInitiated) {
    // finishCycle counts up as well, so the first cycle is 1, the time after it 2 and the next
    // cycle 3; an old number never matches again.
    ++cycle_;
    userInitiated_ = userInitiated;
    stage_ = Stage::checking;
    setCanCheck(false);
    auto cycle = cycle_;
    HttpsFetcher::Options fetch;
    fetch.caFile = options_.caFile;
    fetch.maximumBytes = maximumFeedBytes;
    fetch.cancelled = cancelled_.get();
    fetch.timeoutSeconds = 60;
    // fetch holds only a raw pointer to the flag; this shared copy in the worker's closure keeps
    // it alive.
    auto cancelled = cancelled_;
    std::weak_ptr<bool> alive = alive_;
    // The address and options are captured by value, so the worker does not read members that the
    // main queue may change.
    runInBackground([this, alive, cycle, fetch, url = feedURL_, cancelled] {
        std::optional<UpdateItem> item;
        std::string error;
        try {
            auto body = HttpsFetcher::fetch(url, fetch);
            item = UpdateFeed::parse(std::string(body.begin(), body.end()));
        } catch (const std::exception& e) {
            error = e.what();
        }
        if (cancelled->load()) return;
        onMain(alive, [this, cycle, item = std::move(item), error = std::move(error)]() mutable {
            feedArrived(cycle, std::move(item), std::move(error));
        });
    });
}

void UpdateService::feedArrived(std::uint64_t cycle, std::optional<UpdateItem> item, std::string error) {
    if (cycle != cycle_ || stage_ != Stage::checking) return;
    // A failed scheduled check stays silent towards the user, but the delegate still receives the
    // error.
    if (!item) return finishCycle(error, userInitiated_);
    // Only a higher build goes on; the same or an older one counts as up to date, so a feed cannot
    // lead back to an earlier build.
    if (UpdateFeed::compareBuildVersions(item->buildVersion, buildVersion_) <= 0) {
        if (userInitiated_) driver_.showUpToDate(buildVersion_);
        // After a check the user asked for, the up-to-date window has just been shown and must not
        // be dismissed at once.
        return finishCycle(std::nullopt, false, !userInitiated_);
    }
    try {
        delegate_.proceedWithUpdate(*item);
    } catch (const std::exception& e) {
        // The delegate's refusal is shown even when the check was a scheduled one.
        return finishCycle(std::string(e.what()), true);
    }
    item_ = *item;
    stage_ = Stage::offered;
    std::weak_ptr<bool> alive = alive_;
    driver_.showUpdateFound(item_, [this, alive, cycle](UserDriver::FoundChoice choice) {
        if (!alive.lock() || cycle != cycle_ || stage_ != Stage::offered) return;
        if (choice == UserDriver::FoundChoice::install) {
            offerAccepted(cycle);
        } else {
            finishCycle(std::nullopt, false);
        }
    });
}

void UpdateService::offerAccepted(std::uint64_t cycle) {
    stage_ = Stage::downloading;
    driver_.showDownloadProgress(0, item_.archiveLength);
    HttpsFetcher::Options fetch;
    fetch.caFile = options_.caFile;
    // One byte more than announced is enough to tell "too long" from "right".
    fetch.maximumBytes = item_.archiveLength + 1;
    fetch.cancelled = cancelled_.get();
    std::weak_ptr<bool> alive = alive_;
    // Shared, because copies of fetch.progress have to count on from the same value.
    auto lastReported = std::make_shared<std::uint64_t>(0);
    fetch.progress = [this, alive, cycle, lastReported, expected = item_.archiveLength](std::uint64_t received) {
        // Reports at most once per 64 KiB until the expected length is reached. After a report at
        // 70000 bytes the next comes at 135536 or later, which keeps the main queue from filling
        // with tiny steps.
        if (received - *lastReported < 64 * 1024 && received < expected) return;
        *lastReported = received;
        onMain(alive, [this, cycle, received, expected] {
            if (cycle == cycle_ && stage_ == Stage::downloading) driver_.showDownloadProgress(received, expected);
        });
    };
    auto cancelled = cancelled_;
    runInBackground([this, alive, cycle, fetch, item = item_, key = publicKey_, cancelled] {
        std::string error;
        try {
            auto archive = HttpsFetcher::fetch(item.archiveURL, fetch);
            // Has to come before stage(), so that unpacking starts only on bytes whose length and
            // signature have been checked.
            ArchiveVerifier::verify(archive, item.archiveLength, item.signature, key);
            // The worker has installer_ to itself here: the main queue uses it in start() and
            // again in the ready and relaunching stages, after this result has arrived.
            installer_.stage(archive, item.buildVersion);
        } catch (const std::exception& e) {
            error = e.what();
        }
        if (cancelled->load()) return;
        onMain(alive, [this, cycle, error = std::move(error)]() mutable { archiveStaged(cycle, std::move(error)); });
    });
}

void UpdateService::archiveStaged(std::uint64_t cycle, std::string error) {
    if (cycle != cycle_ || stage_ != Stage::downloading) return;
    // An empty string means success. The user accepted the download, so a failure is shown whoever
    // began the cycle.
    if (!error.empty()) return finishCycle(error, true);
    stage_ = Stage::ready;
    std::weak_ptr<bool> alive = alive_;
    driver_.showReadyToInstall(item_, [this, alive, cycle](bool install) {
        if (!alive.lock() || cycle != cycle_ || stage_ != Stage::ready) return;
        if (install) {
            installAccepted(cycle);
        } else {
            installer_.discardStaged();
            finishCycle(std::nullopt, false);
        }
    });
}

void UpdateService::installAccepted(std::uint64_t cycle) {
    // Set before the delegate is asked, because relaunchGateOpened tests for it. Once the cycle
    // has finished, a repeated continuation finds another stage and is ignored.
    stage_ = Stage::relaunching;
    std::weak_ptr<bool> alive = alive_;
    bool waiting = delegate_.postponeRelaunch(item_, [this, alive, cycle] {
        onMain(alive, [this, cycle] { relaunchGateOpened(cycle); });
    });
    if (!waiting) relaunchGateOpened(cycle);
}

void UpdateService::relaunchGateOpened(std::uint64_t cycle) {
    if (cycle != cycle_ || stage_ != Stage::relaunching) return;
    // Asked after any postponement, right before the swap, since the application may have become
    // busy in the meantime.
    if (!delegate_.shouldRelaunch()) {
        installer_.discardStaged();
        return finishCycle(std::string(postponedMessage), true);
    }
    try {
        installer_.install();
    } catch (const std::exception& e) {
        installer_.discardStaged();
        return finishCycle(std::string("The update could not be installed: ") + e.what(), true);
    }
    // The cycle is closed and the delegate told before the launch, because quit may end the
    // process.
    finishCycle(std::nullopt, false);
    try {
        // The swap kept the prefix's path, so the same program path now leads to the new version.
        options_.launch(bundle_.programPath());
    } catch (const std::exception& e) {
        // Installed, but not relaunched: the user starts the program again.
        driver_.showError(e.what());
        return;
    }
    if (options_.quit) options_.quit();
}

// Order counts: the stage is idle and the cycle number outdated before setCanCheck tells the
// observers, who may begin a new cycle at once. The delegate receives the error whether or not it
// was shown.
void UpdateService::finishCycle(const std::optional<std::string>& error, bool showError, bool closeWindows) {
    stage_ = Stage::idle;
    if (error && showError) {
        driver_.showError(*error);
    } else if (closeWindows) {
        driver_.dismiss();
    }
    ++cycle_;  // late answers of the ended cycle are ignored
    setCanCheck(true);
    delegate_.updateCycleFinished(error);
}

void UpdateService::spawnProgram(const std::string& program) {
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // The new program gets a session of its own, so it does not share the controlling terminal of
    // the one that is about to quit.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    char* arguments[] = {const_cast<char*>(program.c_str()), nullptr};
    pid_t child = 0;
    // posix_spawn returns its error number and does not report through errno.
    int result = posix_spawn(&child, program.c_str(), nullptr, &attributes, arguments, environ);
    posix_spawnattr_destroy(&attributes);
    if (result != 0) throw TarnwickError("The updated program could not be started: " + program);
}

}  // namespace tarnwick
