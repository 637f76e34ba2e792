/*
 * Walks the watched folders in slices, either as a pass over the scope or as a rescan of single
 * folders. The feed pulls a slice, the batch handles its files, and settling then stores how far
 * the pass got. The stored place moves on settling and not on pulling, so files left unhandled by
 * a stopped batch are found again. A slice counts while its scanner is still the engine's current
 * one; a replaced scanner's slice is dropped. scanLock_ guards the current scanners, and the
 * pass's roots, mode and cursor also live in the store, from which activateScan resumes after a
 * restart.
 */
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "Engine/Engine.hpp"
#include "Engine/Scanner.hpp"
#include "Foundation/Joined.hpp"
#include "Foundation/TarnwickLog.hpp"
#include "Platform/FileStatus.hpp"
#include "Platform/FileTimes.hpp"
#include "Store/StateStore.hpp"
#include "Store/WasteReportLock.hpp"

namespace tarnwick {

namespace {

constexpr std::int64_t repeatAfter = 604800;  // 7 days
// Handed to each Scanner::next call; pullScan calls again until the slice is full, the walk ends
// or the time is up.
constexpr std::int64_t sliceEntries = 20000;

// Reverses joined(..., "\n") and drops empty pieces: "/a\n\n/b\n" gives "/a" and "/b". After a
// trailing newline start equals the size, which substr still accepts, and the empty piece is
// passed over.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = text.find('\n', start);
        const std::string piece = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!piece.empty()) out.push_back(piece);
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return out;
}

// For store writes the scan can go on without. Exceptions not derived from std::exception still
// get through.
template <class Work>
void ignoring(Work&& work) {
    try {
        work();
    } catch (const std::exception&) {
    }
}

// Overlap test for two folders: it holds whichever of the two is the outer one.
bool containsEither(const std::string& a, const std::string& b) {
    return PathPolicy::contains(a, b) || PathPolicy::contains(b, a);
}

// Feeds the batch from the engine's own pass and rescan.
class EngineScanFeed final : public ScanFeed {
public:
    // Keeps a plain reference, so the engine has to outlive any use of the feed.
    explicit EngineScanFeed(Engine& engine) : engine_(engine) {}
    std::vector<ScanProgress> pull(std::int64_t limit, std::int64_t cutoff, std::int64_t now) override {
        return engine_.pullScans(limit, cutoff, now);
    }
    void settle(const std::vector<ScanProgress>& slices, bool stopped) override { engine_.settleScans(slices, stopped); }
    void settleStopped(const std::vector<ScanProgress>& slices, std::size_t handled, std::size_t total) override {
        engine_.settleStopped(slices, handled, total);
    }
    void refreshIfDue(double now) override { engine_.refreshScanIfDue(now); }

private:
    Engine& engine_;
};

}  // namespace

void Engine::plugScanFeed() {
    std::lock_guard hold(stateLock_);
    // A feed already plugged in stays, so activateScan may call this again.
    if (!scanFeed_) scanFeed_ = std::make_shared<EngineScanFeed>(*this);
}

// Hands out shared ownership: the caller's scanner stays alive when the engine replaces it, and
// comparing pointers under scanLock_ later tells whether that happened.
std::shared_ptr<Scanner> Engine::passScanner() const {
    std::lock_guard hold(scanLock_);
    return scanner_;
}

std::shared_ptr<Scanner> Engine::rescanner() const {
    std::lock_guard hold(scanLock_);
    return rescanner_;
}

// ---- fingerprint ----

std::string Engine::scanFingerprint() const {
    const PathPolicy current = policy();
    bool dry = false;
    {
        std::lock_guard hold(stateLock_);
        dry = settings_.dryRun;
    }
    try {
        std::vector<std::string> include = current.include;
        // Per-volume Trash folders come and go with mounts, not with the scope.
        std::vector<std::string> exclude;
        std::copy_if(current.exclude.begin(), current.exclude.end(), std::back_inserter(exclude),
                     [](const std::string& prefix) { return !PathPolicy::isVolumeTrash(prefix); });
        std::vector<std::string> globs;
        for (const auto& glob : current.excludeGlobs) globs.push_back(glob.pattern);
        // Order in these lists carries no meaning: include "/b", "/a" and "/a", "/b" must give the
        // same text, or a mere reordering would start a full pass.
        std::sort(include.begin(), include.end());
        std::sort(exclude.begin(), exclude.end());
        std::sort(globs.begin(), globs.end());
        nlohmann::json rules = nlohmann::json::array();
        // Unlike the lists above, rules keep their order, so swapping two of them changes the
        // fingerprint.
        for (const auto& rule : current.rules.withoutPruning) {
            nlohmann::json encoded;
            to_json(encoded, rule);
            rules.push_back(std::move(encoded));
        }
        // nlohmann::json keeps object keys sorted.
        nlohmann::json record = {{"dryRun", dry},
                                 {"include", include},
                                 {"exclude", exclude},
                                 {"excludeGlobs", globs},
                                 {"rules", rules}};
        return record.dump();
    } catch (const std::exception&) {
        return {};
    }
}

// Wider than the scan fingerprint: a new size limit or ratio makes an earlier finished rescan
// useless for skipping unchanged files, but does not by itself make activateScan start a new pass.
std::string Engine::rescanSettings() const {
    Settings current;
    {
        std::lock_guard hold(stateLock_);
        // Copied so that the lock is released before scanFingerprint, which takes stateLock_
        // itself.
        current = settings_;
    }
    const nlohmann::json record = {{"scan", scanFingerprint()},
                                   {"minSizeKiB", current.minSizeKiB},
                                   {"maxSizeGiB", current.maxSizeGiB},
                                   {"ratioThreshold", current.ratioThreshold}};
    return record.dump();
}

void Engine::saveScanFingerprint() {
    const std::string text = scanFingerprint();
    ignoring([&] { store_->setMeta("scan_fingerprint", text); });
}

// ---- passes ----

std::shared_ptr<Scanner> Engine::makeScanner(std::vector<std::string> roots, std::optional<std::string> cursor,
                                             bool collecting) {
    // Callers hold scanLock_, since rescanned_ is read below. The waste collector and the folders
    // to pass by are for passes; rescans leave collecting off.
    auto scanner = std::make_shared<Scanner>(policy(), store_, std::move(roots), std::move(cursor),
                                             collecting ? wasteCollector() : nullptr);
    // The scanner shares the clock instead of pointing at the engine, because a walk in the
    // background may outlast the engine.
    const auto clock = clock_;
    scanner->clock = [clock] { return clock->now(); };
    if (collecting) {
        for (const auto& examined : rescanned_) scanner->passBy(examined);
    }
    return scanner;
}

// Replaces any open pass with one from the beginning of the given roots; the caller holds
// scanLock_. Store writes may fail without stopping it: the pass then runs, but a restart may not
// find it as it was.
void Engine::startPass(const std::vector<std::string>& roots, bool resetCounters) {
    std::vector<std::string> sorted = roots;
    std::sort(sorted.begin(), sorted.end(), Scanner::componentLess);
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    if (scanner_) scanner_->cancel();

    bool dry = false;
    {
        std::lock_guard hold(stateLock_);
        dry = settings_.dryRun;
    }
    ignoring([&] { store_->setMeta("scan_active", "1"); });
    saveScanFingerprint();
    ignoring([&] { store_->setMeta("scan_roots", joined(sorted, "\n")); });
    ignoring([&] { store_->setMeta("scan_mode", dry ? "dry" : "apply"); });
    // A cursor left from an earlier pass would make a resumed scan begin in the middle of these
    // roots.
    ignoring([&] { store_->removeMeta({"scan_cursor"}); });
    if (resetCounters) {
        ++estimateGeneration_;
        ignoring([&] { store_->resetEstimates(); });
    }
    waste_.beginPass(*store_);
    // Rescans begun before examined under the settings then: this pass walks every file.
    rescanned_.clear();
    // Taken before the first folder is read. A file changed during the walk is then later than
    // this beginning, and a following rescan limited to changes since then still examines it.
    passBegan_ = sys::fileChangeClockNow();
    ignoring([&] { store_->setMeta("scan_began", std::to_string(*passBegan_)); });
    // Comes after rescanned_ is cleared, since makeScanner passes by whatever that list holds.
    scanner_ = makeScanner(sorted, std::nullopt, true);
    passCounts_ = {};
    log(std::string("scan started (") + (dry ? "dry-run" : "apply") + "): " + joined(sorted, ", "));
}

void Engine::startFullPass() {
    // Has to come before scanLock_ is taken here, as dropRescan takes it too. A rescan adds
    // nothing once all the included folders are walked afresh.
    dropRescan();
    const std::vector<std::string> roots = policy().include;
    std::lock_guard hold(scanLock_);
    startPass(roots, true);
}

// Picks up where the store says the last run stood. A changed fingerprint starts over; an open
// pass in the same mode resumes at its cursor; an open pass in another mode, or no finished pass
// at all, starts over; otherwise nothing is walked.
void Engine::activateScan(std::optional<bool> dry) {
    plugScanFeed();
    // Before the pass is rebuilt, so that rescanned_ already names the rescan's folders and the
    // resumed pass can leave them out.
    resumeRescan();
    if (passScanner()) return;
    bool mode = false;
    {
        std::lock_guard hold(stateLock_);
        mode = dry.value_or(settings_.dryRun);
    }
    const auto fingerprint = store_->meta("scan_fingerprint");
    if (!fingerprint || *fingerprint != scanFingerprint()) {
        startFullPass();
        return;
    }
    const auto active = store_->meta("scan_active");
    const auto storedMode = store_->meta("scan_mode");
    const auto roots = store_->meta("scan_roots");
    // With "dry" stored and the mode now "apply" this fails, and the check at the end starts a
    // full pass because scan_active is still set.
    if (active && storedMode && *storedMode == (mode ? "dry" : "apply") && roots) {
        const auto cursor = store_->meta("scan_cursor");
        waste_.resumePass(*store_);
        {
            std::lock_guard hold(scanLock_);
            scanner_ = makeScanner(lines(*roots), cursor, true);
            passCounts_ = {};
            // Stays empty when the stored beginning is missing or unreadable; the pass then runs
            // normally but is not recorded as a finished rescan.
            passBegan_.reset();
            if (const auto began = store_->meta("scan_began")) {
                try {
                    std::size_t used = 0;
                    const std::int64_t at = std::stoll(*began, &used);
                    // stoll stops at the first odd character: "12x" gives 12 with used 2 against a
                    // size of 3, and is refused.
                    if (used == began->size()) passBegan_ = at;
                } catch (const std::exception&) {
                }
            }
        }
        log("scan resumed after " + cursor.value_or("its start"));
        return;
    }
    if (active || !store_->meta("initial_scan_done")) startFullPass();
}

void Engine::refreshScanIfDue(double now) {
    if (passScanner()) return;
    const auto done = store_->meta("initial_scan_done");
    // No pass has finished yet, and starting the first one is left to activateScan.
    if (!done) return;
    std::int64_t at = 0;
    try {
        std::size_t used = 0;
        at = std::stoll(*done, &used);
        if (used != done->size()) return;
    } catch (const std::exception&) {
        return;
    }
    // Finished at 1000000, a pass is repeated from 1604800 on; at 1604799 the difference is 604799
    // and nothing happens. A clock set back gives a negative difference, which is not due either.
    if (static_cast<std::int64_t>(now) - at < repeatAfter) return;
    log("scan repeated: the last pass finished more than " + std::to_string(7) + " days ago");
    startFullPass();
}

// ---- pulling and settling ----

struct Engine::WalkUnderWay {
    // Tells whose walk this is: pullScan finds a walk again by this pointer. It also keeps the
    // scanner alive for the thread after the engine has let go of it.
    std::shared_ptr<Scanner> scanner;
    // The time limit runs from here and not from each pull, so a hung walk holds up the batches
    // once and not at every pull.
    std::chrono::steady_clock::time_point began;
    std::mutex lock;
    std::condition_variable done;
    bool finished = false;  // lock: then the slice, its counts and its paths too long are there
    ScanProgress slice;
    ScanCounts counts;
    std::vector<std::string> tooLong;
    std::string saidSlow;   // walksLock_: the root said to hang
};

// The rescan goes first and its files use up the limit: with a limit of 100 and 30 files from the
// rescan, the pass may bring 70. If the rescan fills the limit, the pass is not pulled. A walk
// that is not ready simply adds no slice.
std::vector<ScanProgress> Engine::pullScans(std::int64_t limit, std::int64_t cutoff, std::int64_t now) {
    std::vector<ScanProgress> out;
    if (auto re = rescanner()) {
        ScanCounts ignored;
        if (auto slice = pullScan(re, limit, cutoff, now, ignored)) {
            slice->isRescan = true;
            limit -= static_cast<std::int64_t>(slice->files.size());
            out.push_back(std::move(*slice));
        }
    }
    if (limit > 0) {
        if (auto pass = passScanner()) {
            ScanCounts counts;
            if (auto slice = pullScan(pass, limit, cutoff, now, counts)) out.push_back(std::move(*slice));
            std::lock_guard hold(scanLock_);
            // A pass replaced during the pull must not add its numbers to the new one's counts.
            if (scanner_ == pass) {
                passCounts_.seen += counts.seen;
                passCounts_.candidates += counts.candidates;
                passCounts_.queued += counts.queued;
            }
        }
    }
    return out;
}

// Joins the walk already under way for this scanner, or starts one in the background, and waits
// for it up to the time limit. An empty result means not ready yet: the walk stays in walks_, and
// a later pull collects its slice.
std::optional<ScanProgress> Engine::pullScan(const std::shared_ptr<Scanner>& scanner, std::int64_t limit,
                                             std::int64_t cutoff, std::int64_t now, ScanCounts& counts) {
    // No room for files: an empty, unfinished slice, which moves nothing when settled.
    if (limit < 1) {
        ScanProgress slice;
        slice.source = scanner;
        return slice;
    }
    // Walks of many roots that hang at once are not started over and over.
    constexpr std::size_t walksAtMost = 4;
    std::shared_ptr<WalkUnderWay> walk;
    {
        std::lock_guard hold(walksLock_);
        const auto ended = [](const std::shared_ptr<WalkUnderWay>& other) {
            // Taken while walksLock_ is held. This is the lock order here, so nothing may ask for
            // walksLock_ while holding a walk's lock.
            std::lock_guard done(other->lock);
            return other->finished;
        };
        // The slice of a walk whose scanner was replaced meanwhile is of no use.
        std::erase_if(walks_, [&](const auto& other) { return other->scanner != scanner && ended(other); });
        const auto found = std::find_if(walks_.begin(), walks_.end(), [&](const auto& other) { return other->scanner == scanner; });
        if (found != walks_.end()) {
            walk = *found;
        } else {
            // Walks that hang for replaced scanners are kept until they end and count here too.
            // With four under way a fifth scanner gets nothing and is tried again at the next
            // pull.
            if (walks_.size() >= walksAtMost) return std::nullopt;
            walk = std::make_shared<WalkUnderWay>();
            walk->scanner = scanner;
            walk->began = std::chrono::steady_clock::now();
            walks_.push_back(walk);
            // Only what outlives the engine: the thread may wait on a folder that hangs for as long as it does.
            auto work = [walk, store = store_, clock = clock_, budget = scanBudget_, limit, cutoff, now] {
                ScanProgress slice;
                ScanCounts walked;
                std::vector<std::string> tooLong;
                // Settling compares this with the current scanner to drop a slice that has been
                // overtaken.
                slice.source = walk->scanner;
                const double deadline = clock->now() + budget;
                do {
                    // Asks for what is still missing: with a limit of 100 and 60 files found, the
                    // next batch may bring 40.
                    Scanner::Batch batch = walk->scanner->next(limit - static_cast<std::int64_t>(slice.files.size()),
                                                               sliceEntries, deadline, cutoff, now, true);
                    walked.seen += batch.visited;
                    tooLong.insert(tooLong.end(), batch.tooLong.begin(), batch.tooLong.end());
                    walked.candidates += static_cast<std::int64_t>(batch.candidates.size());
                    walked.queued += static_cast<std::int64_t>(batch.recent.size());
                    if (!batch.recent.empty()) {
                        std::vector<std::pair<std::string, std::int64_t>> young;
                        for (auto& recent : batch.recent) young.emplace_back(std::move(recent.path), recent.mtime);
                        ignoring([&] {
                            std::lock_guard held(store->lock());
                            store->_addHot(young, false);
                        });
                    }
                    slice.files.insert(slice.files.end(), batch.candidates.begin(), batch.candidates.end());
                    slice.waste.insert(slice.waste.end(), batch.waste.begin(), batch.waste.end());
                    // A batch without a place to resume from must not wipe out that of the batch
                    // before.
                    if (batch.resumeAfter) slice.resumeAfter = batch.resumeAfter;
                    if (batch.finished) {
                        slice.finished = true;
                        break;
                    }
                    // A batch that visited nothing ends the slice, as asking again at once could
                    // spin until the deadline.
                    if (batch.visited == 0 || clock->now() > deadline) break;
                } while (static_cast<std::int64_t>(slice.files.size()) < limit);
                // The results are set before finished under the same lock, so whoever sees
                // finished sees them whole.
                std::lock_guard done(walk->lock);
                walk->slice = std::move(slice);
                walk->counts = walked;
                walk->tooLong = std::move(tooLong);
                walk->finished = true;
                walk->done.notify_all();
            };
            try {
                // Detached because joining would wait as long as the folder hangs. The closure is
                // copied into the thread, so it is still whole for the fallback below.
                std::thread(work).detach();
            } catch (const std::system_error&) {
                work();  // no thread to spare: walked here
            }
        }
    }
    std::unique_lock wait(walk->lock);
    // With a limit of 5 seconds and a walk begun at 10, a pull at 12 waits until 15, and a pull at
    // 20 does not wait at all.
    const auto until = walk->began + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                         std::chrono::duration<double>(walkTimeLimit_.load()));
    if (!walk->done.wait_until(wait, until, [&] { return walk->finished; })) {
        // Released before walksLock_ is taken; holding both in this order could deadlock with the
        // search through walks_ above.
        wait.unlock();
        // Taken by a later batch once it ends.
        const std::string root = scanner->walking();
        std::lock_guard hold(walksLock_);
        // Logged once per root: saidSlowWalk_ holds the roots already reported by any walk, and
        // saidSlow lets this walk take its own root out again when it ends.
        if (!root.empty() && walk->saidSlow.empty() && saidSlowWalk_.insert(root).second) {
            walk->saidSlow = root;
            log("watched folder " + root + " does not answer (" + Scanner::unansweredCause(root) +
                "): its walk waits in the background, and the other folders' files are handled meanwhile");
        }
        return std::nullopt;
    }
    ScanProgress slice = std::move(walk->slice);
    counts = walk->counts;
    const std::vector<std::string> tooLong = std::move(walk->tooLong);
    wait.unlock();
    {
        std::lock_guard hold(walksLock_);
        // With the walk gone from the list, the next pull starts a new one on the same scanner.
        std::erase(walks_, walk);
        // Said again should it hang again.
        if (!walk->saidSlow.empty()) saidSlowWalk_.erase(walk->saidSlow);
    }
    // Logged here and not in the thread, which must not touch the engine.
    for (const auto& path : tooLong) logTooLong(path);
    return slice;
}

void Engine::settleScans(const std::vector<ScanProgress>& slices, bool stopped) {
    for (const auto& slice : slices) {
        if (slice.isRescan) {
            settleRescan(slice, stopped);
            continue;
        }
        if (stopped) {
            // The scanner itself is already past the slice, so the place to go back to comes from
            // the store.
            const auto cursor = store_->meta("scan_cursor");
            std::lock_guard hold(scanLock_);
            if (scanner_ && scanner_ == slice.source) {
                scanner_->cancel();
                // Back to the last committed place: the files of the slice
                // that were not handled are found again.
                scanner_ = makeScanner(scanner_->roots(), cursor, true);
            }
            continue;
        }
        commitScan(slice);
    }
}

// Commits the part of the pass's slice that a stopped batch did handle. It has to run before
// settleScans with stopped set, which replaces the scanner and would make commitScan drop the
// slice. Rescan slices just move the offset.
void Engine::settleStopped(const std::vector<ScanProgress>& slices, std::size_t handled, std::size_t total) {
    std::size_t inSlices = 0;
    for (const auto& slice : slices) inSlices += slice.files.size();
    // The slices' files are the last ones of the batch. With 50 in total, a rescan slice of 10 and
    // a pass slice of 20, the pass's files begin at 30; with 37 handled, its first 7 are
    // committed.
    std::int64_t offset = static_cast<std::int64_t>(total) - static_cast<std::int64_t>(inSlices);
    for (const auto& slice : slices) {
        const auto count = static_cast<std::int64_t>(slice.files.size());
        if (!slice.isRescan) {
            const std::int64_t k = static_cast<std::int64_t>(handled) - offset;
            if (k > 0 && k < count) {
                ScanProgress part = slice;
                part.files.resize(static_cast<std::size_t>(k));
                // The place to resume is the last handled file, and the slice no longer counts as
                // finished, or the pass would end with files left over.
                part.resumeAfter = part.files.back();
                part.finished = false;
                commitScan(part);
            } else if (k >= count && k > 0) {
                commitScan(slice);
            }
        }
        offset += count;
    }
}

// Stores a handled slice: its cleanup suggestions and the new cursor, or the end of the pass.
// Measuring happens before the locks are taken, so the figures are checked again under them and
// the round is repeated if they are out of date.
void Engine::commitScan(const ScanProgress& slice) {
    const std::string settingsNow = slice.finished ? rescanSettings() : std::string{};
    for (;;) {
        std::map<std::string, std::string> partial;
        std::uint64_t version = 0;
        const WasteFresh fresh = remeasurePartlyTrashed(slice.waste, partial, version);

        std::lock_guard scan(scanLock_);
        if (!scanner_ || scanner_ != slice.source) return;
        // Deferred so that a failure to lock can be caught below. It is released at the end of
        // each round, also on continue.
        std::unique_lock<WasteReportLock> cleanup(store_->wasteLock(), std::defer_lock);
        bool locked = true;
        try {
            cleanup.lock();
        } catch (const std::exception& e) {
            // Without the lock the suggestions are not written; the scan goes on.
            locked = false;
            log(std::string("cleanup suggestions not stored: ") + e.what());
        }
        if (locked) {
            std::lock_guard hold(waste_.lock);
            if (!hasCurrentWasteMeasurements(slice.waste, partial, version, fresh)) continue;
        }
        // The cursor or the end of the pass is added to this same change, so both reach the store
        // in one applyMeta call.
        MetaChange change = locked ? commitWaste(slice, fresh) : MetaChange{};
        if (slice.finished) {
            // Before the reset, since the roots are read from the scanner.
            countPassAsRescan(scanner_->roots(), settingsNow);
            scanner_.reset();
            // Without these keys activateScan finds no open pass; initial_scan_done takes their
            // place and starts the count to the next repetition.
            for (const char* key : {"scan_active", "scan_cursor", "scan_roots", "scan_mode", "scan_began"}) {
                change.deletes.emplace_back(key);
            }
            change.upserts.emplace_back("initial_scan_done", std::to_string(nowSeconds()));
            ignoring([&] { store_->applyMeta(change); });
            // Without a terminal this line is the only trace of what the pass did.
            log("scan finished: " + std::to_string(passCounts_.seen) + " entries seen, " +
                std::to_string(passCounts_.candidates) + " files old enough to handle, " +
                std::to_string(passCounts_.queued) + " recently changed files queued until cold");
            passCounts_ = {};
            return;
        }
        if (slice.resumeAfter) change.upserts.emplace_back("scan_cursor", *slice.resumeAfter);
        ignoring([&] { store_->applyMeta(change); });
        return;
    }
}

// A finished pass examined its roots as a rescan would, so later rescans inside them can keep to
// files changed since it began. The caller holds scanLock_.
void Engine::countPassAsRescan(const std::vector<std::string>& walked, const std::string& settings) {
    const std::optional<std::int64_t> began = passBegan_;
    passBegan_.reset();
    rescanned_.clear();
    if (!began) return;
    recordFinishedRescan({walked, *began, settings});
}

// ---- scope changes ----

std::vector<std::string> Engine::addedRoots(const PathPolicy& old, const PathPolicy& now) {
    auto disjointSorted = [](std::vector<std::string> roots) {
        std::sort(roots.begin(), roots.end(), Scanner::componentLess);
        return Scanner::disjoint(roots);
    };
    const auto oldRoots = disjointSorted(old.include);
    const auto newRoots = disjointSorted(now.include);
    std::vector<std::string> added;
    for (const auto& root : newRoots) {
        if (std::find(oldRoots.begin(), oldRoots.end(), root) == oldRoots.end()) added.push_back(root);
    }
    const auto addedContains = [&](const std::string& path) {
        return std::any_of(added.begin(), added.end(), [&](const auto& a) { return PathPolicy::contains(a, path); });
    };
    std::set<std::string> newGlobs;
    for (const auto& glob : now.excludeGlobs) newGlobs.insert(glob.pattern);
    const bool globRemoved = std::any_of(old.excludeGlobs.begin(), old.excludeGlobs.end(),
                                         [&](const Glob& glob) { return newGlobs.count(glob.pattern) == 0; });
    // A dropped pattern may have hidden files anywhere, so each included root is walked again. An
    // edited pattern counts as dropped.
    if (globRemoved) {
        for (const auto& root : now.include) {
            if (!addedContains(root)) added.push_back(root);
        }
    }
    for (const auto& prefix : old.exclude) {
        // A prefix is still excluded when a wider one covers it, as when "/a/x" gives way to "/a".
        const bool stillExcluded = std::any_of(now.exclude.begin(), now.exclude.end(),
                                               [&](const auto& p) { return PathPolicy::contains(p, prefix); });
        if (stillExcluded) continue;
        const bool inside = std::any_of(now.include.begin(), now.include.end(),
                                        [&](const auto& root) { return PathPolicy::contains(root, prefix); });
        if (!inside || addedContains(prefix)) continue;
        sys::FileStatus status;
        // A folder that is gone, or a path that is no folder, leaves nothing to walk.
        if (sys::stat(prefix, &status) == 0 && (status.mode & S_IFMT) == S_IFDIR) added.push_back(prefix);
    }
    return added;
}

void Engine::applyScope(const std::vector<std::string>& added, const std::vector<std::string>& oldInclude) {
    const std::vector<std::string> include = policy().include;
    std::lock_guard hold(scanLock_);
    if (scanner_) {
        scanner_->cancel();
        // A reference into the scanner, so scanner_ must not be replaced until the kept roots are
        // copied out.
        const auto& running = scanner_->roots();
        const bool overlaps = std::any_of(added.begin(), added.end(), [&](const std::string& a) {
            return std::any_of(running.begin(), running.end(), [&](const auto& r) { return containsEither(a, r); });
        });
        // The running pass may already have counted files there, so it starts over with the
        // estimates reset.
        if (overlaps) {
            startPass(include, true);
            return;
        }
        std::vector<std::string> kept;
        for (const auto& root : running) {
            // A root that is not wholly inside one of the new include folders is no longer walked.
            if (std::any_of(include.begin(), include.end(), [&](const auto& i) { return PathPolicy::contains(i, root); }))
                kept.push_back(root);
        }
        std::vector<std::string> roots = Scanner::disjoint(kept);
        roots.insert(roots.end(), added.begin(), added.end());
        if (!roots.empty()) {
            ignoring([&] { store_->setMeta("scan_roots", joined(roots, "\n")); });
            scanner_ = makeScanner(roots, store_->meta("scan_cursor"), true);
        } else {
            scanner_.reset();
            // Nothing is left to walk. The keys go too, or the next start would resume a pass that
            // no longer exists.
            ignoring([&] { store_->removeMeta({"scan_active", "scan_cursor", "scan_roots", "scan_mode", "scan_began"}); });
        }
        return;
    }
    // With no pass open, a scope that only shrank needs no walk.
    if (added.empty()) return;
    const bool overlaps = std::any_of(added.begin(), added.end(), [&](const std::string& a) {
        return std::any_of(oldInclude.begin(), oldInclude.end(), [&](const auto& r) { return containsEither(a, r); });
    });
    // Adding "/a/x" when "/a" was already watched walks the whole scope with fresh estimates;
    // adding "/b" walks "/b" alone and keeps the estimates so far.
    if (overlaps) {
        startPass(include, true);
    } else {
        startPass(added, false);
    }
}

}  // namespace tarnwick
