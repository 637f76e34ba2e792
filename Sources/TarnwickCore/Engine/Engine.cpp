#include "Engine/Engine.hpp"

#include <algorithm>
#include <mutex>

#include "Engine/SystemPowerSource.hpp"
#include "Engine/WorkGate.hpp"
#include "Foundation/TarnwickLog.hpp"
#include "Platform/MountGeneration.hpp"
#include "Platform/Volume.hpp"
#include "Settings/SettingsSource.hpp"
#include "Store/ChurnPolicy.hpp"
#include "Store/StateStore.hpp"

namespace tarnwick {

Engine::Engine(Settings settings, std::shared_ptr<StateStore> store, std::shared_ptr<FileOperations> ops,
               PlatformPorts ports, std::shared_ptr<Clock> clock)
    : store_(std::move(store)),
      ops_(std::move(ops)),
      ports_(std::move(ports)),
      clock_(clock ? std::move(clock) : Clock::system()),
      learner_(store_, clock_),
      settings_(std::move(settings)),
      power_(std::make_shared<SystemPowerSource>(sys::PowerFacts(), clock_)),
      queue_(std::make_unique<SerialQueue>("tarnwick.engine", sys::QualityOfService::background, clock_)),
      ingestQueue_(std::make_unique<SerialQueue>("tarnwick.ingest", sys::QualityOfService::utility, clock_)),
      wasteQueue_(std::make_unique<SerialQueue>("tarnwick.waste", sys::QualityOfService::background, clock_)),
      dedupQueue_(std::make_unique<SerialQueue>("tarnwick.dedup", sys::QualityOfService::background, clock_)),
      estimateQueue_(std::make_unique<SerialQueue>("tarnwick.estimate", sys::QualityOfService::utility, clock_)) {
    policy_ = makePolicy(settings_);
    policyBuilt_ = clock_->now();
    learner_.setThreshold(settings_.ratioThreshold);
    learner_.setMinSamples(2);
    learner_.setProbeEvery(25);
    FileOperations* operations = ops_.get();
    fileWork_.compress = [operations](const std::string& path, const CompressOptions& options) {
        return operations->compress(path, options);
    };
    fileWork_.recover = [operations] { return operations->recover(); };
    fileWork_.pending = [operations] { return operations->journal().pending(); };
    fileWork_.replace = [operations](const std::string& copy, const std::string& source, const RuleSet* rules,
                                     const OpenFileProbe* openFiles) {
        return operations->replaceWithClone(copy, source, rules, openFiles);
    };
}

Engine::~Engine() { shutdown(); }

PathPolicy Engine::makePolicy(const Settings& settings) const { return ports_.makePolicy(settings); }

void Engine::log(const std::string& message) { TarnwickLog::shared().write(message); }

std::int64_t Engine::nowSeconds() const { return static_cast<std::int64_t>(clock_->now()); }

// ---- lifecycle ----

void Engine::start() {
    // Throws when another process holds the lock; nothing else is started then.
    ops_->acquireJournalLock();
    noteDedupMinSize();
    // Every file that ends compressed is in the store, or named by the
    // store's note of the file being compressed, before its journal entry
    // goes, so no crash leaves one compressed and uncounted. Set here,
    // not at construction: an estimate's engine over a scratch store shares
    // these operations and never starts. Recorded where the file is now: it
    // may have moved since the operation began. The record measures the file
    // as it is: an event of a change before it (one a recovery counted, which
    // the next start finds again) is no churn. Noted before it is recorded,
    // so no event sees the record without the note.
    std::shared_ptr<StateStore> store = store_;
    ops_->setCompressedHook([this, store](const std::string& path, std::uint64_t dev, std::uint64_t ino,
                                          std::int64_t savedBytes) {
        recentMoves_.settle(path, dev, ino, [&](const std::string& where) {
            recentSkips_.note(where);
            store->markCompressed(where, savedBytes, sys::volumeIdentityAt(where, dev), ino);
            // The note of a file the batch compresses stands in for its
            // record until the next commit.
            bool noted = false;
            {
                std::lock_guard hold(stateLock_);
                for (const auto& [slot, file] : notedFiles_) noted = noted || file == std::pair(where, ino);
            }
            if (!noted) store->flushPending();
        });
    });
    // A file restored to plain data saves nothing, and waits longer before
    // it is compressed again, as one that came back decompressed.
    ops_->setDecompressedHook([this, store](const std::string& path) {
        store->noteDecompressed(path, nowSeconds(), ChurnPolicy{});
    });

    // The duplicate finder would ask the system's index of large files first;
    // Linux keeps none. Said once in the life of the process, not on each walk.
    static std::once_flag noIndexSaid;
    if (settings().dedupSpotlight) {
        std::call_once(noIndexSaid, [this] { log("duplicates: Linux has no index of large files; the file map covers every file"); });
    }

    queue_->async([this] {
        logRecovery(recoverJournal());
        settleInterruptedReplacement();
        countUnrecorded();
        activateScan();
        refreshStaleWaste();
    });

    startWatcher();

    auto timer = std::make_unique<QueueTimer>(*queue_, tickInterval, tickInterval, tickLeeway, [this] { tick(); });
    std::unique_ptr<QueueTimer> old;
    {
        std::lock_guard hold(timerLock_);
        old = std::move(timer_);
        timer_ = std::move(timer);
    }
    queue_->async([this] {
        bool dry = false;
        {
            std::lock_guard hold(stateLock_);
            dry = settings_.dryRun;
        }
        if (dry && !closedGate(true)) maybeStepQuickEstimate();
        // Outside dry run the first tick starts the walk.
        std::string activeHours;
        bool paused = false;
        bool stopping = false;
        {
            std::lock_guard hold(stateLock_);
            activeHours = settings_.activeHours;
            dry = settings_.dryRun;
            paused = settings_.paused;
            stopping = stopRequested_;
        }
        if (dry && !paused && !stopping && inActiveHours(activeHours, clock_->now()) && !closedGate(true))
            maybeStartTargetedWalk();
    });
}

bool Engine::timerArmed() const {
    std::lock_guard hold(timerLock_);
    return timer_ != nullptr;
}

bool Engine::stopRequested() const {
    std::lock_guard hold(stateLock_);
    return stopRequested_;
}

void Engine::update(const Settings& settings) {
    PathPolicy newPolicy = makePolicy(settings);
    Settings oldSettings;
    std::optional<PathPolicy> oldPolicy;
    {
        std::lock_guard hold(stateLock_);
        oldSettings = settings_;
        oldPolicy = policy_;
        settings_ = settings;
        policy_ = newPolicy;
        policyBuilt_ = clock_->now();
    }
    announceStateChange();

    // The learner belongs to the engine queue: a batch may be using it now.
    const double threshold = settings.ratioThreshold;
    if (queue_->isCurrent()) {
        learner_.setThreshold(threshold);
    } else {
        queue_->async([this, threshold] { learner_.setThreshold(threshold); });
    }

    const auto missingFrom = [](const std::vector<std::string>& items, const std::vector<std::string>& in) {
        return std::any_of(items.begin(), items.end(),
                           [&](const std::string& item) { return std::find(in.begin(), in.end(), item) == in.end(); });
    };
    const bool walkAgain = missingFrom(newPolicy.include, oldPolicy->include) ||
                           missingFrom(settings.dedupSourceFolders, oldSettings.dedupSourceFolders) ||
                           settings.dedupMinSizeMiB < oldSettings.dedupMinSizeMiB ||
                           (settings.dedupSpotlight && !oldSettings.dedupSpotlight) ||
                           (settings.dedupMode != DedupMode::off && oldSettings.dedupMode == DedupMode::off);
    if (walkAgain) {
        try {
            store_->removeMeta({"dedup_walk_at"});
        } catch (const std::exception&) {
            // The next duplicate pass then reuses its map; nothing is lost.
        }
    }
    if (settings.dedupMinSizeMiB > oldSettings.dedupMinSizeMiB) noteDedupMinSize();

    if (newPolicy.include != oldPolicy->include) replaceWatcher();
    if (!(QuickEstimateScope(*oldPolicy) == QuickEstimateScope(newPolicy)) && settings.dryRun && !closedGate(true)) {
        maybeStepQuickEstimate();
    }
    if (settings.dryRun != oldSettings.dryRun) {
        dropRescan();
        const std::vector<std::string> roots = policy().include;
        std::lock_guard hold(scanLock_);
        startPass(roots, true);
    } else {
        const auto asSet = [](std::vector<std::string> items) {
            std::sort(items.begin(), items.end());
            items.erase(std::unique(items.begin(), items.end()), items.end());
            return items;
        };
        std::vector<std::string> oldGlobs, newGlobs;
        for (const auto& glob : oldPolicy->excludeGlobs) oldGlobs.push_back(glob.pattern);
        for (const auto& glob : newPolicy.excludeGlobs) newGlobs.push_back(glob.pattern);
        const bool rulesDiffer = oldPolicy->rules.withoutPruning != newPolicy.rules.withoutPruning;
        if (newPolicy.include != oldPolicy->include || asSet(oldPolicy->exclude) != asSet(newPolicy.exclude) ||
            asSet(oldGlobs) != asSet(newGlobs) || rulesDiffer) {
            std::vector<std::string> added = addedRoots(*oldPolicy, newPolicy);
            if (rulesDiffer) added.insert(added.end(), newPolicy.include.begin(), newPolicy.include.end());
            applyScope(added, oldPolicy->include);
        }
    }
    saveScanFingerprint();
}

void Engine::stop(Completion then) {
    {
        std::lock_guard hold(stateLock_);
        stopRequested_ = true;
    }
    std::unique_ptr<QueueTimer> timer;
    {
        std::lock_guard hold(timerLock_);
        timer = std::move(timer_);
    }
    if (timer) timer->cancel();  // a tick already running finishes
    if (auto pass = passScanner()) pass->cancel();
    if (auto re = rescanner()) re->cancel();
    stopWatcher();
    queue_->async([this, then = std::move(then)]() mutable {
        ingestQueue_->async([then = std::move(then)] {
            if (then) then();
        });
    });
}

void Engine::shutdown() {
    {
        std::lock_guard hold(stateLock_);
        stopRequested_ = true;
    }
    std::unique_ptr<QueueTimer> timer;
    {
        std::lock_guard hold(timerLock_);
        timer = std::move(timer_);
    }
    timer.reset();
    stopWatcher();
    // The engine queue first: its last blocks may still queue work on the others.
    queue_->shutdown();
    ingestQueue_->shutdown();
    wasteQueue_->shutdown();
    dedupQueue_->shutdown();
    estimateQueue_->shutdown();
}

// ---- accessors ----

Settings Engine::settings() const {
    std::lock_guard hold(stateLock_);
    return settings_;
}

PathPolicy Engine::policy() const {
    std::lock_guard hold(stateLock_);
    const double now = clock_->now();
    // A clock set back looks again.
    const bool look = now - policyLooked_ >= policyLookInterval || now < policyLooked_;
    if (look) policyLooked_ = now;
    if (now - policyBuilt_ > policyMaxAge || policy_->mountGeneration != sys::mountGeneration() ||
        (look && policy_->builtInMoved())) {
        // The scope provider and the home folder may have moved on, and a
        // Trash or cache linked back from elsewhere at once.
        policy_ = makePolicy(settings_);
        policyBuilt_ = now;
    }
    return *policy_;
}

Engine::Activity Engine::activity() const {
    std::lock_guard hold(stateLock_);
    return settings_.paused ? Activity::paused : activity_;
}

std::shared_ptr<SettingsSource> Engine::settingsSource() const {
    std::lock_guard hold(stateLock_);
    return settingsSource_;
}

void Engine::setSettingsSource(std::shared_ptr<SettingsSource> source) {
    std::lock_guard hold(stateLock_);
    settingsSource_ = std::move(source);
}

std::function<void()> Engine::onDedupChange() const {
    std::lock_guard hold(stateLock_);
    return onDedupChange_;
}

void Engine::setOnDedupChange(std::function<void()> callback) {
    std::lock_guard hold(stateLock_);
    onDedupChange_ = std::move(callback);
}

void Engine::setOnStateChange(std::function<void()> callback) {
    std::lock_guard hold(stateLock_);
    onStateChange_ = std::move(callback);
}

void Engine::announceStateChange() {
    std::function<void()> callback;
    {
        std::lock_guard hold(stateLock_);
        callback = onStateChange_;
    }
    if (callback) callback();
}

void Engine::setActivity(Activity activity) {
    {
        std::lock_guard hold(stateLock_);
        if (activity_ == activity) return;
        activity_ = activity;
    }
    announceStateChange();
}

std::shared_ptr<PowerSource> Engine::power() const {
    std::lock_guard hold(stateLock_);
    return power_;
}

void Engine::setPower(std::shared_ptr<PowerSource> power) {
    std::lock_guard hold(stateLock_);
    power_ = std::move(power);
}

void Engine::setOnEstimate(std::function<void()> hook) {
    std::lock_guard hold(stateLock_);
    onEstimate_ = std::move(hook);
}

std::int64_t Engine::headroomMargin() const {
    std::lock_guard hold(stateLock_);
    return headroomMargin_;
}

void Engine::setHeadroomMargin(std::int64_t bytes) {
    std::lock_guard hold(stateLock_);
    headroomMargin_ = bytes;
}

void Engine::setReleaseMemory(std::function<void()> release) {
    std::lock_guard hold(stateLock_);
    releaseMemory_ = std::move(release);
}

void Engine::setFileWork(FileWork work) {
    std::lock_guard hold(stateLock_);
    if (work.compress) fileWork_.compress = std::move(work.compress);
    if (work.recover) fileWork_.recover = std::move(work.recover);
    if (work.pending) fileWork_.pending = std::move(work.pending);
    if (work.replace) fileWork_.replace = std::move(work.replace);
}

void Engine::setScanFeed(std::shared_ptr<ScanFeed> feed) {
    std::lock_guard hold(stateLock_);
    scanFeed_ = std::move(feed);
}

}  // namespace tarnwick
