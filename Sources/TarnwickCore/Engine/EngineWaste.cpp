// The engine's cleanup suggestions: collecting during scan passes, the
// report, moving chosen items to the Trash and the collection at once.
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include "Engine/Engine.hpp"
#include "Engine/Scanner.hpp"
#include "Foundation/NoOpenFileProbe.hpp"
#include "Platform/FileStatus.hpp"
#include "Platform/PathProbe.hpp"
#include "Store/StateStore.hpp"
#include "Store/WasteReportLock.hpp"
#include "Waste/ActiveWasteEntries.hpp"
#include "Waste/TargetedWasteRun.hpp"
#include "Waste/WasteMover.hpp"
#include "Waste/WasteRun.hpp"

namespace tarnwick {

namespace {

// Whether a chosen item still lies where it may be moved from: in a watched
// folder as spelled or as it resolves now (a link pointed elsewhere since the
// measurement leaves the old items outside), or at a place the targeted walk
// measured. A watched folder that does not answer is not resolved.
std::function<bool(const std::string&)> movableScope(const std::vector<std::string>& include,
                                                     const std::optional<WasteSnapshot>& stored) {
    // Only the exact paths of items in the targeted root's record count, as they stood when this
    // function was built. The set is behind a shared pointer, so copies of the returned function
    // share it.
    auto targeted = std::make_shared<std::set<std::string>>();
    if (stored) {
        if (const auto root = stored->roots.find(WasteSnapshot::targetedRoot); root != stored->roots.end()) {
            for (const auto& [_, total] : root->second.entries)
                for (const auto& item : total.items) targeted->insert(item.path);
        }
    }
    // Remembers each root's resolved folder, or nullopt where it could not be had, so a root is
    // probed and resolved at most once in this function's life. The pointer also lets the lambda,
    // whose call operator is const, add to the map.
    auto real = std::make_shared<std::map<std::string, std::optional<std::string>>>();
    return [include, targeted, real](const std::string& path) {
        if (targeted->count(path) != 0) return true;
        const auto spelled = [&](const std::string& root) { return PathPolicy::contains(root, path); };
        if (std::any_of(include.begin(), include.end(), spelled)) return true;
        // Reached only for a path below no root as spelled. The search stops at the first match,
        // so roots after it are neither probed nor resolved.
        return std::any_of(include.begin(), include.end(), [&](const std::string& root) {
            auto found = real->find(root);
            if (found == real->end()) {
                std::string resolved;
                const bool answers = sys::PathProbe::unanswered({root}, 2.0).empty();
                found = real->emplace(root, answers && sys::resolvedPath(root, &resolved) == 0
                                                ? std::optional<std::string>(resolved)
                                                : std::nullopt)
                            .first;
            }
            // A root that did not answer or did not resolve holds nullopt and admits no path.
            return found->second && PathPolicy::contains(*found->second, path);
        });
    };
}

}  // namespace

// Builds the matcher from the settings and the catalog as they are at the call. It returns nullopt
// when no entry is active, which callers take as nothing to collect.
std::optional<WasteMatcher> Engine::wasteMatcher() {
    const Settings current = settings();
    auto active = current.activeWasteEntries(*ports_.wasteCatalog);
    if (active.catalogError) {
        bool first = false;
        {
            // The flag is tested and set under one lock, so of several threads meeting the error
            // just one logs it; the logging itself waits until the lock is released.
            std::lock_guard hold(waste_.lock);
            first = !waste_.catalogErrorLogged;
            waste_.catalogErrorLogged = true;
        }
        if (first) log("waste catalog not read: " + *active.catalogError);
    }
    if (active.entries.empty()) return std::nullopt;
    return WasteMatcher(std::move(active.entries), policy());
}

// Gives a scan pass its collector, or null when the cleanup state is not usable or no entry is
// active. The link memory is copied out and the lock released before wasteMatcher(), which takes
// waste_.lock itself on a catalog error.
std::shared_ptr<WasteCollector> Engine::wasteCollector() {
    std::shared_ptr<WasteLinkMemory> links;
    {
        std::lock_guard hold(waste_.lock);
        if (!waste_.usable) return nullptr;
        links = waste_.links;
    }
    auto matcher = wasteMatcher();
    if (!matcher) return nullptr;
    // The pass's scanners share one memory: a file linked into two of its
    // items counts in one.
    return std::make_shared<WasteCollector>(std::move(*matcher), walkClock(), walkOpenFiles(), ::geteuid(),
                                            std::move(links));
}

// The returned function carries its own copy of clock_ instead of this, so calling it does not go
// through the engine.
WasteCollector::Clock Engine::walkClock() const {
    return [clock = clock_] { return static_cast<std::int64_t>(clock->now()); };
}

// Like walkClock(), it captures copies and not this. Without a probe the answer is an empty set,
// which reads as no file being open.
WasteCollector::OpenFiles Engine::walkOpenFiles() const {
    return [cache = openCache_, probe = ports_.openFiles, clock = clock_]() -> std::unordered_set<std::string> {
        if (!probe) return {};
        return cache->paths(*probe, clock->now());
    };
}

std::optional<WasteItem> Engine::reconciledWasteItem(const WasteItem& item, const WasteFresh& fresh) const {
    if (!waste_.partial.count(item.path)) return item;
    const auto measured = fresh.find(item.path);
    if (measured == fresh.end()) return std::nullopt;
    return measured->second;
}

// Tells whether measurements made without the lock may still be used, given the copy of
// waste_.partial and the version they were based on. Items not in waste_.partial need no new
// measurement. For the others the copy must name the same entry and fresh must hold the path.
bool Engine::hasCurrentWasteMeasurements(const std::vector<WasteItem>& items,
                                         const std::map<std::string, std::string>& partial, std::uint64_t version,
                                         const WasteFresh& fresh) const {
    // dropTrashed() raises the count with each partial move, so a copy made at version 4 is
    // refused once the count is 5.
    if (waste_.partialVersion != version) return false;
    for (const auto& item : items) {
        const auto now = waste_.partial.find(item.path);
        if (now == waste_.partial.end()) continue;
        const auto copied = partial.find(item.path);
        if (copied == partial.end() || copied->second != now->second || !fresh.count(item.path)) return false;
    }
    return true;
}

// Adds the items of a scan step to the stage. While the pass runs, it returns the stage to be
// saved for resuming; at the end it merges the stage into the stored report. The store is not
// written here: the returned change has to be applied by the caller, although the state in memory
// has already moved on.
MetaChange Engine::commitWaste(const ScanProgress& progress, const WasteFresh& fresh) {
    // Without a source there are no roots, so no item finds a root below and none is staged.
    const auto scanner = std::static_pointer_cast<Scanner>(progress.source);
    const std::vector<std::string> roots = scanner ? scanner->roots() : std::vector<std::string>{};
    // The policy takes the state lock, never held with the cleanup state's.
    const std::vector<std::string> include = progress.finished ? policy().include : std::vector<std::string>{};
    const std::int64_t now = nowSeconds();
    // A root's real folder, looked up only for items below none of the roots
    // as spelled (a linked root): a root on a network or FUSE file system that
    // does not answer holds up no other root's items.
    std::map<std::string, std::string> realRoots;
    // Resolving links touches the file system, so it is done before waste_.lock is taken and slow
    // folders do not block other users of the cleanup state.
    for (const auto& item : progress.waste) {
        const auto spelled = [&](const std::string& r) { return PathPolicy::contains(r, item.path); };
        if (std::any_of(roots.begin(), roots.end(), spelled)) continue;
        for (const auto& root : roots) {
            if (realRoots.count(root) != 0) continue;
            std::string real;
            // A root that cannot be resolved stands for itself, which also keeps it from being
            // tried again for the next item.
            realRoots[root] = sys::resolvedPath(root, &real) == 0 ? real : root;
            if (PathPolicy::contains(realRoots[root], item.path)) break;
        }
    }

    std::lock_guard hold(waste_.lock);
    // An empty change leaves the store as it is. This is also the answer after a finished pass,
    // which resets the stage, until a new one is set.
    if (!waste_.usable || !waste_.stage) return {};
    const std::optional<std::string> resume = progress.finished ? std::nullopt : progress.resumeAfter;
    for (const auto& item : progress.waste) {
        // The walk may have measured an item before dropTrashed() recorded its move; staging it
        // now would bring it back into the report.
        if (WasteSnapshot::within(waste_.scanTrashed, item.path)) continue;
        if (!progress.finished) {
            // The walk visits everything after the resume point again.
            if (!resume) continue;
            // Only what the walk has fully passed is staged. With the resume point /w/b/c, the
            // folder /w/a is complete and taken, while /w/b still contains the point and waits. A
            // file that is itself the resume point counts as done.
            const bool before = item.isDirectory
                                    ? !PathPolicy::contains(item.path, *resume) && Scanner::componentLess(item.path, *resume)
                                    : item.path == *resume || Scanner::componentLess(item.path, *resume);
            if (!before) continue;
        }
        // Items lie below the real folder of a root that a link names.
        const auto root = std::find_if(roots.begin(), roots.end(), [&](const std::string& r) {
            if (PathPolicy::contains(r, item.path)) return true;
            const auto real = realRoots.find(r);
            return real != realRoots.end() && PathPolicy::contains(real->second, item.path);
        });
        if (root == roots.end()) continue;
        // An item delivered twice is added once. This comes after the resume check on purpose: an
        // item put off there must not be marked as seen, or it would be refused when the walk
        // reaches it again.
        if (!waste_.seen.insert(item.key()).second) continue;
        const auto stored = reconciledWasteItem(item, fresh);
        if (!stored) continue;
        waste_.stage->add(*stored, *root, now);
    }

    MetaChange change;
    if (!progress.finished) {
        // The stored report stays untouched until the pass ends, so an interrupted pass does not
        // replace complete figures with partial ones.
        change.upserts.emplace_back(WasteSnapshot::stageKey, WasteSnapshot::encode(*waste_.stage));
        return change;
    }
    // A root where nothing was found still gets a record with the present time, so its old items
    // are replaced by none.
    for (const auto& root : roots) {
        if (!waste_.stage->roots.count(root)) waste_.stage->roots[root] = WasteRootData{now, {}};
    }
    const auto stored = WasteSnapshot::stored(*store_, WasteSnapshot::storedKey);
    WasteSnapshot merged;
    // Starting from the stored roots keeps the items of those this pass did not cover.
    if (stored) merged.roots = stored->roots;
    for (const auto& root : roots) {
        // Records of folders below a scanned root go, since that root's new record covers them.
        // After a pass over /w, an older record for /w/a would list the same items a second time.
        std::erase_if(merged.roots, [&](const auto& kept) {
            return kept.first != root && PathPolicy::contains(root, kept.first);
        });
        merged.roots[root] = waste_.stage->roots[root];
    }
    // True when each watched folder lies in a scanned root. With /a and /b watched, a pass over /a
    // alone gives false.
    const bool everyRoot = std::all_of(include.begin(), include.end(), [&](const std::string& i) {
        return std::any_of(roots.begin(), roots.end(), [&](const std::string& r) { return PathPolicy::contains(r, i); });
    });
    // After a pass over part of the folders the other roots still hold older measurements, so the
    // report keeps its old version number. It gets the current one when all watched folders were
    // covered or there was no report before.
    merged.version = !stored || everyRoot ? WasteSnapshot::currentVersion : stored->version;
    waste_.stage.reset();
    change.upserts.emplace_back(WasteSnapshot::storedKey, WasteSnapshot::encode(merged));
    if (waste_.links) change.upserts.emplace_back(WasteState::linksKey, waste_.links->text());
    // The stage is deleted in the same change that stores the merged report, so the two can be
    // applied together.
    change.deletes.emplace_back(WasteSnapshot::stageKey);
    return change;
}

// Builds the report from the stored snapshot alone, taking an absent one as empty; items still in
// the stage do not show. Unlike wasteMatcher(), it goes on with no active entries.
WasteReport Engine::wasteReport(std::size_t top) {
    const auto snapshot = WasteSnapshot::stored(*store_, WasteSnapshot::storedKey).value_or(WasteSnapshot{});
    const Settings current = settings();
    const auto active = current.activeWasteEntries(*ports_.wasteCatalog);
    const PathPolicy paths = policy();
    const WasteMatcher matcher(active.entries, paths);
    WasteReport report = WasteReport::build(snapshot, active.entries, matcher.toolOnly, paths.include, top);
    const bool scanning = passScanner() != nullptr;
    bool walking = false;
    {
        std::lock_guard hold(waste_.lock);
        walking = waste_.targetedBusy;
    }
    // Set during a scan pass or a targeted walk, when the figures shown may be those of an earlier
    // measurement.
    report.collecting = scanning || walking;
    return report;
}

// Asks the probe directly and not through openCache_, unlike the function walkOpenFiles() returns.
std::unordered_set<std::string> Engine::probeOpenFiles() const {
    if (!ports_.openFiles) return {};
    return ports_.openFiles->snapshot();
}

// Lets WasteMover do the moving, then sorts its result into paths that are gone whole and paths
// that remain in part, and has dropTrashed() correct the records. The policy and the stored report
// are read once before the move, so changes made meanwhile do not alter its limits.
WasteMoveResult Engine::moveWaste(const std::vector<WasteReportItem>& items, bool highRiskConfirmed, TrashPort& trash) {
    // The caller owns the port and outlives the call.
    std::shared_ptr<TrashPort> port(&trash, [](TrashPort*) {});
    std::shared_ptr<const OpenFileProbe> probe = ports_.openFiles;
    if (!probe) probe = std::make_shared<NoOpenFileProbe>();
    const PathPolicy now = policy();
    auto active = settings().activeWasteEntries(*ports_.wasteCatalog);
    WasteMover mover(port, probe, [this] { return nowSeconds(); }, nullptr, ::geteuid(),
                     [now](const std::string& path) { return now.isUserExcluded(path); },
                     WasteMatcher::everywhere(std::move(active.entries)),
                     movableScope(now.include, WasteSnapshot::stored(*store_, WasteSnapshot::storedKey)));
    WasteMoveResult result = mover.move(items, highRiskConfirmed);

    std::set<std::string> skipped;
    // An item another process moved or removed is gone as surely as one
    // moved here: it leaves the report now, not at the next measurement.
    std::set<std::string> whole;
    for (const auto& s : result.skipped) {
        skipped.insert(s.path);
        // A vanished item is in both sets: it was skipped, yet nothing of it is left to report.
        if (s.reason == WasteMover::vanished) whole.insert(s.path);
    }
    // An item of old files stays on disk with what it did not give up, the
    // items of other entries inside it among them: it is measured again,
    // never taken out with everything below it as a moved folder is.
    std::set<std::string> oldFilesOnly;
    for (const auto& item : items)
        if (item.oldFilesOnly) oldFilesOnly.insert(item.path);
    std::vector<std::string> partly;
    for (const auto& moved : result.moved) {
        // A path both moved and skipped gave up only some of its content. With /w/a and /w/b moved
        // and /w/b also skipped, /w/a is whole and /w/b partly.
        if (skipped.count(moved.path) || oldFilesOnly.count(moved.path)) {
            partly.push_back(moved.path);
        } else {
            whole.insert(moved.path);
        }
    }
    // Nothing left its place, so the records still hold.
    if (whole.empty() && partly.empty()) return result;
    std::map<std::string, std::string> entries;
    for (const auto& item : items) entries.emplace(item.path, item.entry);
    dropTrashed(whole, partly, entries);
    return result;
}

// Takes moved items out of the stored report, the stage and the targeted result, and replaces the
// partly moved ones with a new measurement. It must be called without waste_.lock, which it takes
// itself.
void Engine::dropTrashed(const std::set<std::string>& whole, const std::vector<std::string>& partly,
                         const std::map<std::string, std::string>& entries) {
    const auto entryOf = [&](const std::string& path) {
        const auto it = entries.find(path);
        return it == entries.end() ? std::string() : it->second;
    };
    // The remains are measured with no lock held, so the version is noted first and compared
    // afterwards. If another partial move raised it from 4 to 5 meanwhile, the round is dropped,
    // both locks are released and the measuring starts again.
    for (;;) {
        std::uint64_t version = 0;
        {
            std::lock_guard hold(waste_.lock);
            version = waste_.partialVersion;
        }
        std::vector<std::pair<std::string, std::optional<WasteItem>>> fresh;
        for (const auto& path : partly) fresh.emplace_back(path, remainingOldItem(path, entryOf(path)));

        // Locking is deferred so that a failure can be caught and the object still asked whether
        // it owns the lock. Without it the state in memory is corrected all the same, and only the
        // store is left alone.
        std::unique_lock<WasteReportLock> cleanup(store_->wasteLock(), std::defer_lock);
        try {
            cleanup.lock();
        } catch (const std::exception& e) {
            // The stored snapshots keep the items until the next measurement.
            log(std::string("cleanup suggestions not updated after the move: ") + e.what());
        }
        std::lock_guard hold(waste_.lock);
        if (waste_.partialVersion != version) continue;
        waste_.trashed.insert(whole.begin(), whole.end());
        // commitWaste() checks this set, so a pass under way does not stage these items again.
        waste_.scanTrashed.insert(whole.begin(), whole.end());
        for (const auto& path : partly) waste_.partial[path] = entryOf(path);
        // Tells hasCurrentWasteMeasurements() that measurements based on the earlier state are out
        // of date. Whole moves do not raise it, as they leave nothing to measure again.
        if (!partly.empty()) ++waste_.partialVersion;

        const auto edit = [&](WasteSnapshot& snapshot) {
            snapshot.remove(whole);
            for (const auto& [path, item] : fresh) snapshot.replace(path, item);
        };
        MetaChange change;
        if (cleanup.owns_lock()) {
            // Read again under the report lock, so the edit applies to the latest record and not
            // to the one the move started from.
            if (auto stored = WasteSnapshot::stored(*store_, WasteSnapshot::storedKey)) {
                edit(*stored);
                change.upserts.emplace_back(WasteSnapshot::storedKey, WasteSnapshot::encode(*stored));
            }
        }
        if (waste_.stage) {
            edit(*waste_.stage);
            // Only a stage already saved is written again; a pass that has saved none does not get
            // a record here.
            if (cleanup.owns_lock() && store_->meta(WasteSnapshot::stageKey))
                change.upserts.emplace_back(WasteSnapshot::stageKey, WasteSnapshot::encode(*waste_.stage));
        }
        if (!change.upserts.empty()) {
            try {
                store_->applyMeta(change);
            } catch (const std::exception&) {
                // The next measurement stores them again.
            }
        }
        // This result is held apart from the snapshots above and would go on listing the moved
        // items without the same edit.
        if (waste_.targeted) edit(waste_.targeted->result);
        return;
    }
}

// Measures on the calling thread and returns the report afterwards. With no active entry it
// returns the report from what is already stored.
WasteReport Engine::collectWasteNow(bool includeTargeted, const std::function<void(std::int64_t)>& progress) {
    auto matcher = wasteMatcher();
    if (!matcher) return wasteReport(10);
    std::shared_ptr<const OpenFileProbe> probe = ports_.openFiles;
    if (!probe) probe = std::make_shared<NoOpenFileProbe>();
    // Several of these functions capture this, so the engine must outlive the run.
    WasteRun::Sources sources{store_,
                              settings(),
                              ports_.wasteCatalog,
                              probe,
                              [this] { return nowSeconds(); },
                              ports_.targetedWaste,
                              [](const std::string& line) { log(line); },
                              [this] { return openPaths(); }};
    WasteRun run(std::move(sources), policy());
    // This has to finish before wasteReport(), which reads only what is in the store.
    run.measure(*matcher, includeTargeted, progress);
    return wasteReport(10);
}

}  // namespace tarnwick
