// The targeted cleanup walk over the catalog places that no scan reaches,
// and the triggers that start new cleanup measurements.
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "Engine/Engine.hpp"
#include "Platform/ThreadPriority.hpp"
#include "Store/StateStore.hpp"
#include "Store/WasteReportLock.hpp"
#include "Waste/ActiveWasteEntries.hpp"
#include "Waste/TargetedWasteRun.hpp"

namespace tarnwick {

namespace {

// In seconds, like nowSeconds(): a stored walk 86399 seconds old is still recent, one of 86400 is
// not.
constexpr std::int64_t targetedWalkEvery = 86400;
constexpr double openFilesMaxAge = 30;

}  // namespace

// Answers from the kept listing for up to openFilesMaxAge seconds. The lock is held through the
// probe, so callers arriving meanwhile wait and then share its answer.
std::unordered_set<std::string> Engine::openNow() {
    std::lock_guard hold(waste_.lock);
    const double now = clock_->now();
    // A time in the future counts as recent.
    if (waste_.openAt && now - *waste_.openAt <= openFilesMaxAge) return waste_.open;
    waste_.open = probeOpenFiles();
    // The time was read before the probe, so the listing's age includes the time it took to make.
    waste_.openAt = now;
    return waste_.open;
}

// Measures one path again under the entry that claimed it. Gives nothing when the entry is no
// longer active, or when the walk yields no item for exactly this path.
std::optional<WasteItem> Engine::remainingOldItem(const std::string& path, const std::string& entryID) {
    if (entryID.empty()) return std::nullopt;
    const Settings current = settings();
    const auto active = current.activeWasteEntries(*ports_.wasteCatalog);
    const auto entry = std::find_if(active.entries.begin(), active.entries.end(),
                                    [&](const WasteEntry& e) { return e.id == entryID; });
    if (entry == active.entries.end()) return std::nullopt;
    const PathPolicy paths = policy();
    // Every question gets a fresh answer: the move just changed what is open.
    WasteCollector collector(
        WasteMatcher(active.entries, paths), [this] { return nowSeconds(); }, [this] { return probeOpenFiles(); },
        ::geteuid());
    // The stop question is answered with no: pause and stop do not cut this measurement short.
    collector.collectWhole(path, *entry, [&paths](const std::string& p) { return paths.isUserExcluded(p); },
                           [] { return false; });
    // The items inside it stay items of their own.
    for (auto& item : collector.takeFinished()) {
        if (item.path == path) return item;
    }
    return std::nullopt;
}

// Copies the partly trashed paths and their version under the lock, then measures without it. The
// caller checks both against the current state before using the answer. In the result, a path
// mapped to nothing was measured and yielded no item, while a missing path was not partly trashed.
Engine::WasteFresh Engine::remeasurePartlyTrashed(const std::vector<WasteItem>& items,
                                                  std::map<std::string, std::string>& partial, std::uint64_t& version) {
    {
        std::lock_guard hold(waste_.lock);
        partial = waste_.partial;
        version = waste_.partialVersion;
    }
    WasteFresh fresh;
    for (const auto& item : items) {
        if (auto it = partial.find(item.path); it != partial.end())
            fresh[item.path] = remainingOldItem(item.path, it->second);
    }
    return fresh;
}

// Resumes the run left unfinished, or builds a new one, and queues it. Building happens between
// two holds of the lock, so what the first hold saw is checked again in the second.
void Engine::startTargetedWalk() {
    if (!ports_.targetedWaste) return;
    bool exists = false;
    {
        std::lock_guard hold(waste_.lock);
        if (waste_.targetedBusy) return;
        exists = waste_.targeted != nullptr;
    }
    std::shared_ptr<TargetedWasteRun> built;
    if (!exists) {
        const auto matcher = wasteMatcher();
        if (!matcher || matcher->targeted.empty()) return;
        const PathPolicy paths = policy();
        // Linked files that the last pass counted in the scans' items count
        // there only: the report lists the scans' roots first.
        const auto counted = store_->meta(WasteState::linksKey).value_or("");
        auto links = std::make_shared<WasteLinkMemory>(WasteLinkMemory::keys(counted));
        // The whole matcher: the places inside a measured place that other
        // entries claim are left out of it.
        auto collector = std::make_shared<WasteCollector>(
            *matcher, [this] { return nowSeconds(); }, [this] { return openNow(); }, ::geteuid(), std::move(links));
        built = std::make_shared<TargetedWasteRun>(matcher->targeted, paths, std::move(collector));
    }
    {
        std::lock_guard hold(waste_.lock);
        if (waste_.targetedBusy) return;
        // Another start may have put its run here meanwhile: that one is kept and ours is dropped.
        if (!waste_.targeted && built) {
            waste_.targeted = std::move(built);
            // Cleared only along with a new run: a resumed one still has to leave these paths out.
            waste_.trashed.clear();
        }
        if (!waste_.targeted) return;
        // Set in the same hold as the check, so two starts cannot both queue a walk.
        waste_.targetedBusy = true;
    }
    wasteQueue_->async([this] { runTargetedWalk(); });
}

// Asked before each place and also during its measurement. The settings are copied first, so the
// gate is asked without stateLock_.
bool Engine::targetedWalkShouldStop() {
    bool stopping = false;
    bool paused = false;
    bool dry = false;
    {
        std::lock_guard hold(stateLock_);
        stopping = stopRequested_;
        paused = settings_.paused;
        dry = settings_.dryRun;
    }
    return stopping || paused || closedGate(dry);
}

// Measures the queued places one by one, merges their items into the run's result, and stores that
// as the targeted root once the queue is done. Leaving early keeps the run, its index and its
// result for the next start.
void Engine::runTargetedWalk() {
    std::shared_ptr<TargetedWasteRun> run;
    {
        std::lock_guard hold(waste_.lock);
        run = waste_.targeted;
        if (!run) {
            waste_.targetedBusy = false;
            return;
        }
    }
    // The run stays with its place: the next start measures that place again.
    const auto leave = [this] {
        std::lock_guard hold(waste_.lock);
        waste_.targetedBusy = false;
    };
    if (targetedWalkShouldStop()) return leave();
    sys::applyToCurrentThread(sys::QualityOfService::background);
    log(std::string("targeted waste walk: ") + (run->index < run->queue.size() ? "running" : "nothing to walk"));

    const auto excluded = [&run](const std::string& path) { return run->policy.isUserExcluded(path); };
    while (run->index < run->queue.size()) {
        const auto& [entry, path] = run->queue[run->index];
        if (targetedWalkShouldStop()) return leave();
        if (!run->collector->collectWhole(path, entry, excluded, [this] { return targetedWalkShouldStop(); }))
            return leave();
        const std::int64_t now = nowSeconds();
        const auto items = run->collector->takeFinished();
        // Measuring needs time without the lock, and more may be trashed meanwhile. Each round
        // measures first, then takes the lock and checks; if the answers are outdated, the round
        // ends, which releases the lock, and the next measures again.
        for (;;) {
            std::map<std::string, std::string> partial;
            std::uint64_t version = 0;
            const WasteFresh fresh = remeasurePartlyTrashed(items, partial, version);
            std::lock_guard hold(waste_.lock);
            if (!hasCurrentWasteMeasurements(items, partial, version, fresh)) continue;
            for (const auto& item : items) {
                if (WasteSnapshot::within(waste_.trashed, item.path)) continue;
                // A place nested in another is met twice: as a place of its
                // own and inside the other one.
                if (!run->seen.insert(item.key()).second) continue;
                // The key is already marked as seen, so an item with nothing left to keep is not
                // taken up again from a nested place.
                const auto kept = reconciledWasteItem(item, fresh);
                if (kept) run->result.add(*kept, WasteSnapshot::targetedRoot, now);
            }
            break;
        }
        // Moves on only after the place's items are merged, so an interrupted place is not
        // skipped.
        ++run->index;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    {
        // Held from reading the stored snapshot to saving it, so that another holder's change is
        // not overwritten. It is taken before waste_.lock, and deferred so that a failure to lock
        // can be caught here.
        std::unique_lock<WasteReportLock> cleanup(store_->wasteLock(), std::defer_lock);
        try {
            cleanup.lock();
        } catch (const std::exception& e) {
            // Kept in memory: the next start stores it.
            log(std::string("targeted waste walk not stored: ") + e.what());
            // The index is already at the queue's end, so the next start skips the loop and goes
            // straight to storing.
            return leave();
        }
        std::lock_guard hold(waste_.lock);
        const auto found = run->result.roots.find(WasteSnapshot::targetedRoot);
        // A walk that found nothing still stores a record with the current time; without it,
        // maybeStartTargetedWalk would see no recent walk and start another.
        const WasteRootData record =
            found != run->result.roots.end() ? found->second : WasteRootData{nowSeconds(), {}};
        WasteSnapshot stored =
            WasteSnapshot::stored(*store_, WasteSnapshot::storedKey).value_or(WasteSnapshot{});
        // Replaces the targeted root alone; the other roots in the stored snapshot stay as they
        // were read.
        stored.roots[WasteSnapshot::targetedRoot] = record;
        try {
            WasteSnapshot::save(*store_, stored, WasteSnapshot::storedKey);
        } catch (const std::exception&) {
            // The next walk stores its own.
        }
        waste_.targeted.reset();
        waste_.trashed.clear();
        log("targeted waste walk finished");
    }
    // Called after the block above has ended, because it takes waste_.lock itself.
    leave();
}

// Measures again only if a snapshot exists and its version is below the current one; with none
// stored there is nothing to renew.
void Engine::refreshStaleWaste() {
    const auto stored = WasteSnapshot::stored(*store_, WasteSnapshot::storedKey);
    if (!stored || stored->version >= WasteSnapshot::currentVersion) return;
    log("cleanup suggestions stored in an older format: checking the folders again");
    // A pass already under way is left to go on; the targeted walk is started either way.
    if (!passScanner()) {
        dropRescan();
        const std::vector<std::string> roots = policy().include;
        std::lock_guard hold(scanLock_);
        startPass(roots, true);
    }
    startTargetedWalk();
}

// Starts a walk when the last record is missing or a day old. An unfinished run goes on whatever
// the record's age.
void Engine::maybeStartTargetedWalk() {
    const auto stored = WasteSnapshot::stored(*store_, WasteSnapshot::storedKey);
    bool recent = false;
    if (stored) {
        const auto found = stored->roots.find(WasteSnapshot::targetedRoot);
        recent = found != stored->roots.end() && nowSeconds() - found->second.at < targetedWalkEvery;
    }
    bool unfinished = false;
    {
        std::lock_guard hold(waste_.lock);
        unfinished = waste_.targeted != nullptr;
    }
    if (!recent || unfinished) startTargetedWalk();
}

// Starts a pass and the walk without asking how old the stored results are. A targeted walk
// already busy is left alone, and an unfinished one resumes at its place.
void Engine::refreshWaste() {
    dropRescan();
    const std::vector<std::string> roots = policy().include;
    {
        std::lock_guard hold(scanLock_);
        startPass(roots, true);
    }
    startTargetedWalk();
}

}  // namespace tarnwick
