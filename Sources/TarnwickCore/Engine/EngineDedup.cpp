/*
 * Runs the search for duplicate files in two stages: a walk that maps the files, then a check that
 * yields a report and, in automatic mode, replaces copies. Both stages are objects kept in dedup_,
 * so work can stop and go on: maybeStartDedup() queues a timed slice, refreshDuplicates() a whole
 * pass, and both advance through stepDedup(). dedup_.busy, tested and set under dedup_.lock, keeps
 * the two apart. Store meta keys remember when and over what the map was walked and when the last
 * check was made.
 */
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <set>

#include <nlohmann/json.hpp>

#include "Engine/Engine.hpp"
#include "Foundation/Glob.hpp"
#include "Foundation/PathText.hpp"
#include "Foundation/StandardPath.hpp"
#include "Platform/PathProbe.hpp"
#include "Platform/Sys.hpp"
#include "Platform/Volume.hpp"
#include "Store/StateStore.hpp"

namespace tarnwick {

namespace {

// The folders a walk covers, as stored: a JSON list of paths.
std::string walkedRootsText(const DedupConfig& config) {
    // A null closes both lists, so moving a folder between them changes the text: roots a and b
    // give [a, b, null, null], root a with source b gives [a, null, b, null].
    nlohmann::json list = nlohmann::json::array();
    for (const auto& folders : {config.roots, config.sources}) {
        for (const auto& folder : folders) list.push_back(PathText::encoded(folder));
        list.push_back(nullptr);  // roots, then sources
    }
    return list.dump();
}

// Text that is empty, not wholly a number, or not finite counts as absent: "12x" stops at the x
// and gives nullopt.
std::optional<double> dedupMetaNumber(StateStore& store, const std::string& key) {
    const auto text = store.meta(key);
    if (!text || text->empty()) return std::nullopt;
    char* end = nullptr;
    const double value = std::strtod(text->c_str(), &end);
    if (end != text->c_str() + text->size() || !std::isfinite(value)) return std::nullopt;
    return value;
}

std::optional<std::int64_t> dedupMetaInteger(StateStore& store, const std::string& key) {
    const auto text = store.meta(key);
    if (!text || text->empty()) return std::nullopt;
    char* end = nullptr;
    // strtoll leaves errno alone on success, so an older error would make a good value look
    // overflowed.
    errno = 0;
    const long long value = std::strtoll(text->c_str(), &end, 10);
    if (errno != 0 || end != text->c_str() + text->size()) return std::nullopt;
    return value;
}

}  // namespace

std::vector<std::string> Engine::dedupSources() const {
    std::vector<std::string> folders;
    {
        std::lock_guard hold(stateLock_);
        folders = settings_.dedupSourceFolders;
    }
    for (auto& folder : folders) folder = standardizedPath(Glob::expandHome(folder));
    return folders;
}

// Releases stateLock_ before dedupSources(), which takes it itself. Products are cut to whole
// bytes and seconds: 0.5 MiB gives 524288, 1.5 days give 129600.
DedupConfig Engine::dedupConfig(std::int64_t now) const {
    double minSizeMiB = 0;
    double minAgeDays = 0;
    {
        std::lock_guard hold(stateLock_);
        minSizeMiB = settings_.dedupMinSizeMiB;
        minAgeDays = settings_.dedupMinAgeDays;
    }
    const PathPolicy current = policy();
    return DedupConfig{current.include, dedupSources(), current,
                       static_cast<std::int64_t>(minSizeMiB * 1048576.0), static_cast<std::int64_t>(minAgeDays * 86400.0),
                       now};
}

// True if the map was walked over other folders, has no stored folders, or lacks smaller files now
// wanted. For a map walked at 1048576 bytes, a minimum of 524288 needs a new walk, 2097152 does
// not.
bool Engine::dedupMapOutdated() const {
    if (store_->meta("dedup_walk_roots") != dedupWalkRoots()) return true;
    // A map walked before the minimum was kept has no known band: as before.
    const auto mapped = dedupMetaInteger(*store_, "dedup_walk_min_size");
    return mapped && dedupConfig(nowSeconds()).minSize < *mapped;
}

// Only raises the stored minimum. After a raise from 1 to 4 MiB, going back to 2 MiB makes
// dedupMapOutdated() ask for a walk; storing a lowered minimum here would hide that need.
void Engine::noteDedupMinSize() {
    const auto mapped = dedupMetaInteger(*store_, "dedup_walk_min_size");
    const std::int64_t minSize = dedupConfig(nowSeconds()).minSize;
    if (!mapped || minSize <= *mapped) return;
    try {
        store_->setMeta("dedup_walk_min_size", std::to_string(minSize));
    } catch (const std::exception&) {
        // The next lowering then walks only if below the older minimum.
    }
}

std::string Engine::dedupWalkRoots() const { return walkedRootsText(dedupConfig(nowSeconds())); }

std::vector<DedupVolumeNote> Engine::dedupFoldersWithoutClones() const {
    const DedupConfig config = dedupConfig(nowSeconds());
    std::vector<DedupVolumeNote> out;
    std::vector<std::string> folders = config.roots;
    folders.insert(folders.end(), config.sources.begin(), config.sources.end());
    // A volume that does not answer (a network or FUSE file system that hangs)
    // cannot be asked now either.
    const std::set<std::string> hanging = sys::PathProbe::unanswered(folders, 2.0);
    for (const auto& list : {config.roots, config.sources}) {
        for (const auto& folder : list) {
            // A folder listed as both root and source is noted once. The hanging test stands first
            // below so that volumeClones() is not called for a folder that did not answer.
            const auto known = [&](const DedupVolumeNote& note) { return note.folder == folder; };
            // Only a volume known to have no clones: one that cannot be asked
            // now (a folder out of reach) says nothing about its copies.
            if (hanging.count(folder) != 0 || sys::volumeClones(folder) != std::optional<bool>(false) ||
                std::find_if(out.begin(), out.end(), known) != out.end()) {
                continue;
            }
            const auto mount = sys::mountOf(folder);
            out.push_back({folder, mount ? mount->fsType : "unknown"});
        }
    }
    return out;
}

// The callers here release dedup_.lock first, since a callback that reads dedupActivity() or
// dedupRunning() takes that lock.
void Engine::notifyDedupChange() {
    if (auto callback = onDedupChange()) callback();
}

// Used by runDedupPass(). Unlike scheduleShouldPause() it does not ask closedGate(), so a whole
// pass can run where a scheduled slice would stop.
bool Engine::passShouldPause() const {
    std::lock_guard hold(stateLock_);
    return stopRequested_ || settings_.paused || settings_.dedupMode == DedupMode::off;
}

void Engine::install(DedupWork work) {
    DedupConfig config = dedupConfig(nowSeconds());
    {
        std::lock_guard hold(dedup_.lock);
        dedup_.activity = work == DedupWork::walk ? DedupActivity::walking(0) : DedupActivity::checking(std::nullopt);
    }
    // Linux has no index of large files to ask (said once, at the start); the
    // map covers every file.
    std::unordered_set<std::string> indexed;
    std::lock_guard hold(dedup_.lock);
    if (work == DedupWork::check) {
        // A finished walk removes dedup_at, so the first check of a new map gets 0; later ones get
        // the last report's scannedAt.
        const std::int64_t lastCheck = dedupMetaInteger(*store_, "dedup_at").value_or(0);
        dedup_.check = std::make_shared<DedupFinder>(std::move(config), store_, std::move(indexed), lastCheck);
        // The first or the periodic walk may lie long before files moved,
        // as while nothing ran; a walk a check asked for was just made.
        dedup_.check->mayAskForWalk = !dedup_.walkAsked;
        dedup_.walkAsked = false;
    } else {
        dedup_.walk = std::make_shared<DedupWalk>(std::move(config), store_, std::move(indexed));
        dedup_.walkAsked = false;
        log("duplicates: map walk started");
    }
}

// Advances an installed walk first, otherwise the check. A stage that stops early stays in dedup_
// for the next call to continue. Steps run on a copied pointer without dedup_.lock, because their
// progress callbacks take that lock.
Engine::StepEnd Engine::stepDedup(std::optional<std::chrono::system_clock::time_point> until,
                                  const std::function<bool()>& pause) {
    std::shared_ptr<DedupWalk> walk;
    {
        std::lock_guard hold(dedup_.lock);
        walk = dedup_.walk;
    }
    if (walk) {
        const bool done = walk->step(
            until,
            [this](std::int64_t visited) {
                std::lock_guard hold(dedup_.lock);
                dedup_.activity = DedupActivity::walking(visited);
            },
            pause);
        if (!done) return {StepEnd::Kind::stopped, std::nullopt};
        try {
            // Time and folders come from the walk itself, not the present settings. If the folders
            // changed meanwhile, the stored text differs from dedupWalkRoots() and another walk
            // follows.
            store_->setMeta("dedup_walk_at", std::to_string(walk->startedAt()));
            store_->setMeta("dedup_walk_roots", walkedRootsText(walk->config()));
            // A minimum raised while the walk ran is the one file events keep.
            const std::int64_t kept = std::max(walk->config().minSize, dedupConfig(nowSeconds()).minSize);
            store_->setMeta("dedup_walk_min_size", std::to_string(kept));
        } catch (const std::exception&) {
        }
        try {
            // Without dedup_at a check is due at once instead of up to a day later. Its own try
            // keeps a failure above from skipping this.
            store_->removeMeta({"dedup_at"});
        } catch (const std::exception&) {
        }
        std::int64_t mapped = 0;
        try {
            std::lock_guard hold(store_->lock());
            store_->db().query("SELECT count(*) FROM dedup_map", {},
                               [&](const SQLiteDB::Row& row) { mapped = row.integer(0); });
        } catch (const std::exception&) {
            mapped = 0;
        }
        log("duplicates: map walk done, " + std::to_string(walk->visited()) + " entries visited, " +
            std::to_string(mapped) + " files in the map");
        std::lock_guard hold(dedup_.lock);
        dedup_.walk.reset();
        dedup_.activity.reset();
        return {StepEnd::Kind::walked, std::nullopt};
    }

    std::shared_ptr<DedupFinder> check;
    {
        std::lock_guard hold(dedup_.lock);
        check = dedup_.check;
    }
    if (!check) {
        install(DedupWork::check);
        std::lock_guard hold(dedup_.lock);
        check = dedup_.check;
    }
    if (!check) return {StepEnd::Kind::stopped, std::nullopt};
    auto report = check->step(
        until,
        [this](std::optional<int> minutes) {
            std::lock_guard hold(dedup_.lock);
            dedup_.activity = DedupActivity::checking(minutes);
        },
        pause);
    if (!report && check->wantsWalk()) {
        log("duplicates: mapped files moved farther than the search near their old paths reads; walking again");
        {
            std::lock_guard hold(dedup_.lock);
            dedup_.check.reset();
            dedup_.activity.reset();
        }
        install(DedupWork::walk);
        {
            // install() clears walkAsked, so the flag must be set after it. The check that follows
            // this walk then gets mayAskForWalk as false, which keeps walks and checks from
            // calling for each other without end.
            std::lock_guard hold(dedup_.lock);
            dedup_.walkAsked = true;
        }
        return {StepEnd::Kind::walkWanted, std::nullopt};
    }
    if (!report) return {StepEnd::Kind::stopped, std::nullopt};
    {
        std::lock_guard hold(dedup_.lock);
        dedup_.check.reset();
        dedup_.activity.reset();
    }
    // The check is already dropped here, but the queued callers keep dedup_.busy set until this
    // returns, so no other slice starts during the replacing.
    return {StepEnd::Kind::checked, finishCheck(std::move(*report))};
}

std::optional<DedupReport> Engine::runDedupPass(bool rescan) {
    bool walkInstalled = false;
    {
        std::lock_guard hold(dedup_.lock);
        walkInstalled = dedup_.walk != nullptr;
    }
    if (!walkInstalled && (rescan || !store_->meta("dedup_walk_at") || dedupMapOutdated())) install(DedupWork::walk);
    const auto pause = [this] { return passShouldPause(); };
    for (;;) {
        StepEnd end = stepDedup(std::nullopt, pause);
        if (end.kind == StepEnd::Kind::walked) {
            // Replaces a check left unfinished before the walk, which stepDedup() would otherwise
            // resume with its old configuration.
            install(DedupWork::check);
            continue;
        }
        if (end.kind == StepEnd::Kind::walkWanted) continue;
        if (end.kind == StepEnd::Kind::checked) return std::move(end.report);
        log("duplicates: stopped");
        return std::nullopt;
    }
}

// Queues at most one slice per call. A stage under way is resumed, with work left empty. Otherwise
// a missing, outdated or old map asks for a walk before a check is considered. With
// dedupRescanDays at 7 a map is old after 604800 seconds; at 0 age does not matter.
void Engine::maybeStartDedup() {
    if (settings().dedupMode == DedupMode::off) {
        cancelDedup();
        return;
    }
    std::optional<DedupWork> work;
    {
        // dedup_.lock is held while dedupMapOutdated() takes stateLock_. Code that holds
        // stateLock_ must therefore not ask for dedup_.lock, or two threads could block each
        // other.
        std::unique_lock hold(dedup_.lock);
        if (dedup_.busy) return;
        if (!dedup_.walk && !dedup_.check) {
            const Settings current = settings();
            if (current.dedupMode == DedupMode::off) return;
            const auto walkAt = dedupMetaNumber(*store_, "dedup_walk_at");
            const auto checkAt = dedupMetaNumber(*store_, "dedup_at");
            const double now = clock_->now();
            if (!walkAt || dedupMapOutdated()) {
                work = DedupWork::walk;
            } else if (current.dedupRescanDays > 0 && current.dedupRescanDays * 86400 <= now - *walkAt) {
                work = DedupWork::walk;
            } else if (!checkAt || now - *checkAt >= 86400) {
                work = DedupWork::check;
            } else {
                return;
            }
        }
        dedup_.busy = true;
    }
    dedupQueue_->async([this, work] {
        if (work) install(*work);
        // The stages test their deadline against the wall clock.
        const auto deadline = std::chrono::system_clock::now() + std::chrono::seconds(dedupSliceSeconds);
        // The result is not needed: an unfinished stage waits in dedup_, and after a walk the
        // missing dedup_at makes the next call choose a check.
        stepDedup(deadline, [this] { return scheduleShouldPause(); });
        {
            std::lock_guard hold(dedup_.lock);
            dedup_.busy = false;
        }
        notifyDedupChange();
    });
    notifyDedupChange();
}

bool Engine::scheduleShouldPause() {
    bool dry = false;
    {
        std::lock_guard hold(stateLock_);
        if (stopRequested_ || settings_.paused || settings_.dedupMode == DedupMode::off) return true;
        dry = settings_.dryRun;
    }
    return closedGate(dry);
}

// Leaves a running slice alone: with the mode off, its pause test tells it to stop, and a later
// maybeStartDedup() drops what remains.
void Engine::cancelDedup() {
    {
        std::lock_guard hold(dedup_.lock);
        if (dedup_.busy || (!dedup_.walk && !dedup_.check)) return;
        dedup_.walk.reset();
        dedup_.check.reset();
        dedup_.activity.reset();
    }
    notifyDedupChange();
}

bool Engine::refreshDuplicates(bool rescan) {
    {
        std::lock_guard hold(stateLock_);
        if (settings_.dedupMode == DedupMode::off) return false;
    }
    {
        std::lock_guard hold(dedup_.lock);
        if (dedup_.busy) return false;
        dedup_.busy = true;
    }
    dedupQueue_->async([this, rescan] {
        runDedupPass(rescan);
        {
            std::lock_guard hold(dedup_.lock);
            dedup_.busy = false;
        }
        notifyDedupChange();
    });
    notifyDedupChange();
    return true;
}

DedupReport Engine::finishCheck(DedupReport report) {
    bool dry = false;
    DedupMode mode = DedupMode::off;
    {
        std::lock_guard hold(stateLock_);
        dry = settings_.dryRun;
        mode = settings_.dedupMode;
    }
    if (mode == DedupMode::automatic && !dry) {
        // Gathered before the loop because replaceDuplicates() receives a pointer to the report
        // whose groups are read here. Source A with copies B and C gives {B, A} and {C, A}.
        std::vector<DedupPair> pairs;
        for (const auto& group : report.groups)
            for (const auto& copy : group.copies) pairs.push_back({copy.path, group.source.path});
        for (const auto& pair : pairs) {
            // The copies not tried stay in the report for the next check.
            if (!automaticDedupAllowed()) break;
            // Saved as each copy is settled: a run cut short leaves a report
            // that offers only what is left.
            replaceDuplicates({pair}, false, true, &report);
        }
    }
    saveDedupReport(report);
    try {
        // Keeps the report's scannedAt rather than the present time; the next check receives it as
        // lastCheck and falls due 86400 seconds after it.
        store_->setMeta("dedup_at", std::to_string(report.scannedAt));
    } catch (const std::exception&) {
    }
    log("duplicates: " + std::to_string(report.groupCount) + " groups, " + std::to_string(report.copyCount) +
        " copies, " + std::to_string(report.bytes) + " bytes; replaced " + std::to_string(report.replacedCount) +
        " (" + std::to_string(report.replacedBytes) + " bytes); cannot replace " +
        std::to_string(report.blockedCount) + " (" + std::to_string(report.blockedBytes) + " bytes)");
    return report;
}

void Engine::saveDedupReport(const DedupReport& report) {
    try {
        store_->setMeta("dedup_report", report.stored().json());
    } catch (const std::exception&) {
    }
}

std::optional<DedupReport> Engine::dedupReport() {
    const auto text = store_->meta("dedup_report");
    if (!text) return std::nullopt;
    return DedupReport::fromJSON(*text);
}

std::optional<DedupActivity> Engine::dedupActivity() {
    std::optional<DedupActivity> activity;
    bool busy = false;
    {
        std::lock_guard hold(dedup_.lock);
        activity = dedup_.activity;
        busy = dedup_.busy;
    }
    bool paused = false;
    {
        std::lock_guard hold(stateLock_);
        if (settings_.dedupMode == DedupMode::off) return std::nullopt;
        paused = settings_.paused;
    }
    // While work is queued or running, its progress is shown unchanged. Between slices the stage
    // still exists but nothing runs, so a reason for waiting takes its place.
    if (!activity || busy) return activity;
    if (paused) return DedupActivity::waiting("Paused");
    const auto reason = waitReason(clock_->now());
    if (!reason) return activity;
    if (gateKind(reason) == std::optional<std::string>("user active")) {
        return DedupActivity::waiting("Waiting until the computer is idle");
    }
    return DedupActivity::waiting("Waiting: " + *reason);
}

bool Engine::dedupRunning() {
    std::lock_guard hold(dedup_.lock);
    return dedup_.busy;
}

std::optional<double> Engine::dedupNextCheck() {
    {
        std::lock_guard hold(stateLock_);
        if (settings_.dedupMode == DedupMode::off) return std::nullopt;
    }
    // Must match the 86400 seconds in maybeStartDedup(): a dedup_at of 1000000 gives 1086400.
    // After a walk there is no time to give until a check finishes.
    const auto at = dedupMetaNumber(*store_, "dedup_at");
    if (!at) return std::nullopt;
    return *at + 86400;
}

std::pair<std::int64_t, std::int64_t> Engine::dedupSavedTotals() {
    return {dedupMetaInteger(*store_, "dedup_saved_count").value_or(0), dedupMetaInteger(*store_, "dedup_saved_bytes").value_or(0)};
}

}  // namespace tarnwick
