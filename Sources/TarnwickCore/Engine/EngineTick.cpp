#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <deque>
#include <future>
#include <cmath>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "Engine/CompressionLanes.hpp"
#include "Engine/Engine.hpp"
#include "Engine/WorkGate.hpp"
#include "Foundation/ByteCountFormatter.hpp"
#include "Foundation/OpenFilesUnknown.hpp"
#include "Platform/FreedMemory.hpp"
#include "Platform/NativeCompression.hpp"
#include "Settings/SettingsSource.hpp"
#include "Store/StateStore.hpp"

namespace tarnwick {

BatchSummary Engine::tick() {
    // What the last batch or a burst of events took is free by now: an idle
    // process gives it back rather than keep it for the next burst.
    if (memoryToRelease_.exchange(false)) {
        std::function<void()> release;
        {
            std::lock_guard hold(stateLock_);
            release = releaseMemory_;
        }
        if (release) release();
        else sys::releaseFreedMemory();
    }
    followReplacedStore();
    if (auto source = settingsSource()) {
        const std::optional<std::string> error = source->lastError();
        if (auto fresh = source->refresh()) update(*fresh);
        else if (source->lastError() != error) announceStateChange();
    }

    std::string activeHours;
    bool dry = false;
    bool paused = false;
    bool stopping = false;
    std::int64_t filesPerMinute = 0;
    {
        std::lock_guard hold(stateLock_);
        activeHours = settings_.activeHours;
        dry = settings_.dryRun;
        paused = settings_.paused;
        filesPerMinute = settings_.filesPerMinute;
        stopping = stopRequested_;
    }
    if (paused || stopping || !inActiveHours(activeHours, clock_->now()) || closedGate(dry)) return {};

    maybeStepQuickEstimate();
    const BatchSummary summary = processDue(filesPerMinute, std::nullopt, std::nullopt, true);

    if (summary.examined == 0) {
        std::shared_ptr<ScanFeed> feed;
        {
            std::lock_guard hold(stateLock_);
            feed = scanFeed_;
        }
        if (feed) feed->refreshIfDue(clock_->now());
    }

    if (dry) {
        // Estimating ignores the user's idle time; maintenance does not.
        const Settings current = settings();
        if (!WorkGate::blockReason(current, power()->snapshot(), false)) maybeRunMaintenance(summary.examined == 0);
        maybeStartTargetedWalk();
        bool stillDry = false;
        {
            std::lock_guard hold(stateLock_);
            stillDry = settings_.dryRun;
        }
        if (!stillDry) {
            maybeStartDedup();
        } else {
            // Duplicate work waits for the quick estimate of the scope.
            const auto estimate = quickEstimate(QuickEstimateScope(policy()));
            if (estimate && estimate->done) maybeStartDedup();
        }
    } else {
        maybeRunMaintenance(summary.examined == 0);
        maybeStartTargetedWalk();
        maybeStartDedup();
    }
    return summary;
}

BatchSummary Engine::processDue(std::int64_t limit, std::optional<std::int64_t> cooldown,
                                std::optional<bool> dryRun, bool gated) {
    if (failureBox_.value()) {
        settleFailure();
        if (failureBox_.value()) return {};
    }

    const Settings current = settings();
    const bool dry = dryRun.value_or(current.dryRun);
    const std::int64_t now = nowSeconds();

    std::int64_t cool = 0;
    bool ruleCooldown = false;
    if (cooldown) {
        cool = *cooldown;
    } else {
        const std::int64_t base = current.cooldownSeconds();
        const auto shortest = policy().rules.shortestCooldownSeconds();
        ruleCooldown = shortest.has_value();
        cool = std::min(base, shortest.value_or(base));
    }

    std::int64_t generation = 0;
    {
        std::lock_guard hold(scanLock_);
        generation = estimateGeneration_;
    }

    std::vector<std::string> paths;
    const int rowLimit = static_cast<int>(std::clamp<std::int64_t>(limit, 0, INT32_MAX));
    for (auto& file : store_->due(now, cool, rowLimit)) paths.push_back(std::move(file.path));

    std::shared_ptr<ScanFeed> feed;
    {
        std::lock_guard hold(stateLock_);
        feed = scanFeed_;
    }
    // While the open files cannot be listed, a walk's slice would only be
    // thrown away: the listing is asked first, and the walk waits for it.
    std::optional<std::unordered_set<std::string>> known;
    const bool askedFirst = !dry && saidOpenFilesUnknown_;
    if (askedFirst) known = batchOpenPaths(paths.size());
    std::vector<ScanProgress> slices;
    if (feed && static_cast<std::int64_t>(paths.size()) < limit && (!askedFirst || known)) {
        // A cool-down beyond the clock's range leaves nothing old enough.
        const std::int64_t cutoff = cool > 0 && now < INT64_MIN + cool ? INT64_MIN : now - cool;
        slices = feed->pull(limit - static_cast<std::int64_t>(paths.size()), cutoff, now);
        if (!slices.empty()) setActivity(Activity::scanning);
        for (const auto& slice : slices) paths.insert(paths.end(), slice.files.begin(), slice.files.end());
    }

    BatchSummary summary;
    std::map<std::string, std::int64_t> skips;  // by reason
    std::vector<EstimatedFile> estimates;
    bool stopped = false;
    // Entries of the list dealt with, or handed back to the hot queue; a
    // scan pass must never be committed past the first one that was not.
    std::size_t handled = paths.size();

    if (!paths.empty() && !askedFirst) known = dry ? std::unordered_set<std::string>{} : batchOpenPaths(paths.size());
    if (!paths.empty() && !known) {
        // Which of them are in use cannot be told: none is touched. The hot
        // ones stay due, and the scan finds its own again from where it was
        // last settled.
        stopped = true;
        handled = 0;
    } else if (!paths.empty()) {
        const std::unordered_set<std::string>& open = *known;
        setActivity(Activity::compressing);
        store_->beginBatch();
        journalErrors_ = 0;
        std::int64_t flushedAt = 0;
        // Snapshots are made a group at a time, when the first file of the
        // group is to be compressed: a batch that compresses nothing makes
        // none. Those not taken go when the batch ends or is cut short.
        std::size_t preparedTo = 0;
        struct Unprepared {
            FileOperations* ops;
            bool any = false;
            void drop() {
                if (any && ops) ops->dropPrepared();
                any = false;
            }
            ~Unprepared() { drop(); }
        } unprepared{ops_.get()};

        // Compressions run a few at once: each waits for the kernel's
        // rewrite and flush of its file, which overlap. What came of each is
        // written in the batch's order; a file is decided, and the stop,
        // pause and gate are asked, before its compression begins. Declared
        // before the lanes, which wait for the work under way as they go.
        struct InFlight {
            std::unique_ptr<Compression> compression;
            std::future<void> done;
        };
        std::deque<InFlight> inFlight;
        std::unordered_set<std::string> inFlightPaths;
        std::vector<std::size_t> freeSlots;
        for (std::size_t slot = compressingSlots; slot-- > 0;) freeSlots.push_back(slot);
        const std::size_t laneCount = lanesFor(dry);
        // A compression under way threw (a journal that cannot record, a
        // file that cannot be put back): no file is begun before it is written.
        std::atomic<bool> trouble{false};
        std::optional<CompressionLanes> lanes;
        if (laneCount > 1) lanes.emplace(laneCount);
        // Left by an error of the batch's own: the threads end first, and the
        // notes of the compressions not written stay for the next start.
        struct Unsettled {
            Engine& engine;
            std::optional<CompressionLanes>& lanes;
            std::deque<InFlight>& inFlight;
            ~Unsettled() {
                if (inFlight.empty()) return;
                lanes.reset();
                std::lock_guard hold(engine.stateLock_);
                for (const InFlight& item : inFlight) engine.notedFiles_.erase(item.compression->slot);
            }
        } unsettled{*this, lanes, inFlight};
        // Set when what came of a file ends the batch: the next file is not begun.
        bool halted = false;

        const auto account = [&](const Result& result) {
            switch (result.kind) {
                case Result::Kind::compressed:
                    ++summary.compressed;
                    summary.savedBytes += result.bytes;
                    break;
                case Result::Kind::estimated: {
                    ++summary.estimated;
                    if (dry) summary.savedBytes += result.bytes;
                    else summary.estimatedBytes += result.bytes;
                    if (result.file) estimates.push_back(*result.file);
                    std::function<void()> hook;
                    {
                        std::lock_guard hold(stateLock_);
                        hook = onEstimate_;
                    }
                    if (hook) hook();
                    break;
                }
                case Result::Kind::deferred: ++summary.deferred; break;
                case Result::Kind::skipped:
                    ++summary.skipped;
                    ++skips[result.why];
                    break;
            }
        };
        // After each file: `next` is the first path not begun.
        const auto ends = [&](std::size_t next) {
            if (halted) return true;
            if (failureBox_.value()) {
                stopped = true;
                handled = next;
                halted = true;
            } else if (journalStopsPass()) {
                // Nothing of the batch is lost: the rest waits in the hot
                // queue and is due at the next tick.
                std::vector<std::pair<std::string, std::int64_t>> rest;
                for (std::size_t later = next; later < paths.size(); ++later) rest.emplace_back(paths[later], 0);
                try {
                    if (!rest.empty()) store_->addHot(rest, false);
                } catch (const std::exception&) {
                }
                halted = true;
            }
            return halted;
        };
        // Writes what came of the compressions at the head that ended, or of
        // every one when `all`; `next` is the first path not begun.
        const auto settleDone = [&](bool all, std::size_t next) {
            while (!inFlight.empty()) {
                InFlight& head = inFlight.front();
                if (!all && head.done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) break;
                head.done.wait();
                const std::size_t slot = head.compression->slot;
                const Result result = finishCompression(*head.compression);
                inFlightPaths.erase(head.compression->path);
                freeSlots.push_back(slot);
                inFlight.pop_front();
                account(result);
                ends(next);
            }
        };
        const auto stopAsked = [&] {
            return stopRequested() || (gated && (closedGate(dry) || liveSettingsStopBatch(dry, dryRun.has_value())));
        };
        // The first path not begun.
        std::size_t index = 0;
        // Set when a file decided while every lane was busy is not begun:
        // the stop, the pause or the gate came meanwhile, or what came of
        // the compressions under way ends the batch. The batch ends before it.
        bool abandoned = false;
        const Launch launch = [&](std::unique_ptr<Compression> compression) {
            // Without a wait, the answers asked for this file still stand.
            const bool waited = lanes->waitForFreeLane();
            // A compression under way threw: every one under way is written
            // first, and this file, unless that ends the batch, compresses
            // alone, as one compression at a time would have it.
            const bool alone = trouble.exchange(false);
            if (alone) {
                try {
                    settleDone(true, index);
                } catch (...) {
                    // Not begun: its note stays for the next start, which finds the file plain.
                    std::lock_guard hold(stateLock_);
                    notedFiles_.erase(compression->slot);
                    throw;
                }
            }
            if (halted || ((waited || alone) && stopAsked())) {
                clearNote(compression->slot);
                abandoned = true;
                return;
            }
            Compression* work = compression.get();
            const std::size_t slot = work->slot;
            std::shared_ptr<std::promise<void>> promise;
            try {
                promise = std::make_shared<std::promise<void>>();
                std::future<void> done = promise->get_future();
                const std::string where = work->path;
                inFlightPaths.insert(where);
                try {
                    inFlight.push_back(InFlight{std::move(compression), std::move(done)});
                } catch (...) {
                    inFlightPaths.erase(where);
                    throw;
                }
            } catch (...) {
                // Not begun: its note stays for the next start, which finds the file plain.
                std::lock_guard hold(stateLock_);
                notedFiles_.erase(slot);
                throw;
            }
            const CompressionLanes::Work task = [work, promise, &trouble] {
                runCompression(*work);
                if (work->error) trouble = true;
                promise->set_value();
            };
            if (alone) {
                task();
                return;
            }
            try {
                lanes->run(task);
            } catch (...) {
                // No lane could take it: it runs here rather than never.
                task();
            }
        };

        for (; index < paths.size() && !halted; ++index) {
            const std::string& path = paths[index];
            settleDone(trouble.exchange(false), index);
            if (halted) break;
            if (stopAsked()) {
                stopped = true;
                handled = index;
                break;
            }
            const PathPolicy filePolicy = policy();
            if (summary.examined > 0 && summary.examined % flushEvery == 0 && summary.examined != flushedAt) {
                flushedAt = summary.examined;
                std::lock_guard hold(store_->lock());
                store_->flushLocked();
            }
            if (!filePolicy.isInScope(path)) {
                try {
                    store_->forget(path);
                } catch (const std::exception&) {
                }
                continue;
            }
            // Side by side only once a compression of the batch went well
            // and no journal error came after it: a journal that cannot
            // record, or a file that cannot be put back, ends the batch at
            // the same file as one compression at a time would. One that
            // shows in a compression begun beside others has every
            // compression under way written before a further file begins,
            // and the file decided meanwhile compresses alone. A path met twice is
            // decided once its first compression is written; every note slot
            // taken waits for the oldest.
            const auto canWiden = [&] { return lanes && summary.compressed > 0 && journalErrors_ == 0; };
            if (!canWiden() || inFlightPaths.contains(path) || freeSlots.empty()) {
                settleDone(true, index);
                if (halted) break;
            }
            const bool wide = canWiden();
            ++summary.examined;

            const auto ahead = [&] {
                if (dry || !ops_ || index < preparedTo) return;
                // The rest of the batch: the group fills with files to
                // compress, however many the gate passes by between them.
                std::vector<std::string> rest;
                std::vector<std::size_t> places;
                std::size_t next = index;
                for (; next < paths.size() && rest.size() < FileOperations::preparedSpan; ++next) {
                    // A path met again while its first compression runs is no snapshot's.
                    if (filePolicy.isInScope(paths[next]) && !open.contains(paths[next]) &&
                        !inFlightPaths.contains(paths[next])) {
                        rest.push_back(paths[next]);
                        places.push_back(next);
                    }
                }
                unprepared.any = true;
                const std::size_t through = ops_->prepare(rest, compressOptions(filePolicy, 1.0));
                // The next group starts at the first path this one did not go through.
                preparedTo = through < rest.size() ? places[through] : next;
            };
            // Taken before the decision: compressions written meanwhile give
            // their slots back, and a slot is never handed out twice.
            const std::size_t slot = freeSlots.back();
            freeSlots.pop_back();
            const std::optional<Result> result =
                handle(path, open, dry, filePolicy, ruleCooldown, ahead, slot, wide ? launch : Launch{});
            if (!result && abandoned) {
                freeSlots.push_back(slot);
                --summary.examined;
                if (!halted) {
                    stopped = true;
                    handled = index;
                }
                break;
            }
            // Launched: the slot is given back once its compression is written.
            if (!result) continue;
            freeSlots.push_back(slot);
            account(*result);
            if (ends(index + 1)) {
                ++index;
                break;
            }
        }
        // Every compression begun is written before the batch ends; `index`
        // is the first path not begun.
        settleDone(true, index);
        lanes.reset();

        unprepared.drop();
        store_->endBatch();
        logBatch(summary, dry, skips);

        std::lock_guard hold(scanLock_);
        if (estimateGeneration_ == generation && (!estimates.empty() || summary.skipped > 0)) {
            try {
                // A file examined again (a rescan, an event without a change) is counted once.
                store_->addEstimates(estimates, summary.skipped);
            } catch (const std::exception&) {
            }
        }
    }

    if (feed) {
        if (stopRequested()) {
            feed->settleStopped(slices, handled, paths.size());
        } else {
            feed->settle(slices, stopped);
        }
    }

    // What the batch took is free once it is settled.
    if (!paths.empty()) memoryToRelease_ = true;
    setActivity(Activity::idle);
    return summary;
}

void Engine::logBatch(const BatchSummary& summary, bool dry, const std::map<std::string, std::int64_t>& skips) {
    // Without a terminal this line is the only trace of what a batch did and
    // why files were left alone.
    std::string line = std::string(dry ? "batch (dry run): " : "batch: ") + std::to_string(summary.examined) +
                       " examined, ";
    if (dry) {
        line += std::to_string(summary.estimated) + " estimated (" + ByteCountFormatter::fileSize(summary.savedBytes) +
                ")";
    } else {
        line += std::to_string(summary.compressed) + " compressed (" +
                ByteCountFormatter::fileSize(summary.savedBytes) + " saved)";
        if (summary.estimated > 0) {
            line += ", " + std::to_string(summary.estimated) + " estimated (" +
                    ByteCountFormatter::fileSize(summary.estimatedBytes) + ")";
        }
    }
    line += ", " + std::to_string(summary.deferred) + " deferred, " + std::to_string(summary.skipped) + " skipped";
    if (!skips.empty()) {
        std::vector<std::pair<std::string, std::int64_t>> byCount(skips.begin(), skips.end());
        std::stable_sort(byCount.begin(), byCount.end(),
                         [](const auto& a, const auto& b) { return a.second > b.second; });
        std::string parts;
        for (const auto& [why, count] : byCount) parts += (parts.empty() ? "" : ", ") + std::to_string(count) + " " + why;
        line += " (" + parts + ")";
    }
    log(line);
}

std::size_t Engine::lanesFor(bool dry) const {
    if (dry || sys::testing::emulatedCompression()) return 1;
    if (const std::size_t lanes = lanesForTesting_.load()) return lanes;
    // The waits overlap, not the work: a few lanes are enough, and half the
    // processors stay with the desktop.
    return std::clamp<std::size_t>(std::thread::hardware_concurrency() / 2, 1, maxLanes);
}

std::unordered_set<std::string> Engine::openPaths() { return walkOpenFiles()(); }

std::optional<std::unordered_set<std::string>> Engine::batchOpenPaths(std::size_t files) {
    try {
        auto open = openPaths();
        saidOpenFilesUnknown_ = false;
        return open;
    } catch (const OpenFilesUnknown& error) {
        // Every tick meets it again while it lasts: one line says it.
        if (!saidOpenFilesUnknown_.exchange(true)) {
            log("batch: nothing compressed, " + std::to_string(files) + " files wait: " + error.what());
        }
        return std::nullopt;
    }
}

bool Engine::liveSettingsStopBatch(bool dry, bool dryOverridden) {
    std::string activeHours;
    bool dryNow = false;
    bool paused = false;
    {
        std::lock_guard hold(stateLock_);
        activeHours = settings_.activeHours;
        dryNow = settings_.dryRun;
        paused = settings_.paused;
    }
    if (paused) return true;
    if (!inActiveHours(activeHours, clock_->now())) return true;
    return !dryOverridden && dryNow != dry;
}

}  // namespace tarnwick
