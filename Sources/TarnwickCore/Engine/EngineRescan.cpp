#include <algorithm>

#include "Engine/Engine.hpp"
#include "Engine/Scanner.hpp"
#include "Foundation/Joined.hpp"
#include "Foundation/TarnwickLog.hpp"
#include "Platform/FileTimes.hpp"
#include "Store/StateStore.hpp"

namespace tarnwick {

std::set<std::string> Engine::pendingRescan() const {
    std::lock_guard hold(stateLock_);
    return pendingRescan_;
}

void Engine::noteDropped(const std::vector<std::string>& dirs) {
    const std::vector<std::string> roots = policy().include;
    std::set<std::string> found;
    for (const auto& dir : dirs) {
        if (dir.empty()) {
            found.insert(roots.begin(), roots.end());
            continue;
        }
        for (const auto& root : roots) {
            if (dir == root || dir.rfind(root + "/", 0) == 0) found.insert(dir);
            if (root.rfind(dir + "/", 0) == 0) found.insert(root);
        }
    }
    if (found.empty()) return;
    bool wasEmpty = false;
    {
        std::lock_guard hold(stateLock_);
        wasEmpty = pendingRescan_.empty();
        pendingRescan_.insert(found.begin(), found.end());
    }
    if (wasEmpty) queue_->async([this] { rescan(); });
}

void Engine::rescan() {
    std::vector<std::string> folders;
    {
        std::lock_guard hold(stateLock_);
        folders.assign(pendingRescan_.begin(), pendingRescan_.end());  // a set: plain string order
        pendingRescan_.clear();
    }
    if (folders.empty()) return;
    log("rescan after dropped events: " + joined(folders, ", "));
    beginRescan(std::move(folders));
}

void Engine::beginRescan(std::vector<std::string> dirs) {
    std::lock_guard hold(scanLock_);
    if (rescanner_) {
        // The running rescan goes on where it is (folders keep appearing while
        // watches are short; starting again each time might never finish):
        // these folders are rescanned once it is done, and after a restart.
        rescanNext_.insert(dirs.begin(), dirs.end());
        std::vector<std::string> all = rescanner_->roots();
        all.insert(all.end(), rescanNext_.begin(), rescanNext_.end());
        try {
            store_->setMeta("rescan_roots", joined(all, "\n"));
        } catch (const std::exception&) {
        }
        return;
    }
    startRescan(std::move(dirs));
}

void Engine::startRescan(std::vector<std::string> roots) {
    std::sort(roots.begin(), roots.end(), Scanner::componentLess);
    roots.erase(std::unique(roots.begin(), roots.end()), roots.end());
    roots = Scanner::disjoint(roots);
    rescanner_ = makeScanner(roots, std::nullopt);
    rescanCursor_.reset();
    rescanBegan_ = sys::fileChangeClockNow();
    if (!lastRescan_) {
        try {
            lastRescan_ = store_->finishedRescan();
        } catch (const std::exception&) {
        }
    }
    // Inside the folders of the last finished rescan, only what changed since
    // it began is new. A beginning ahead of the clock (the clock set back
    // since) would hide changes: then every file is examined.
    const bool covered = lastRescan_ && lastRescan_->began <= rescanBegan_ &&
                         lastRescan_->settings == rescanSettings() &&
                         std::all_of(roots.begin(), roots.end(), [&](const std::string& root) {
                             return std::any_of(lastRescan_->roots.begin(), lastRescan_->roots.end(),
                                                [&](const std::string& done) { return PathPolicy::contains(done, root); });
                         });
    if (covered) rescanner_->changedSince = lastRescan_->began;
    // The open pass passes by what this rescan examines: a file is examined once by the two.
    for (const auto& root : roots) {
        Scanner::Examined examined{root, rescanner_->changedSince, rescanBegan_};
        if (scanner_) scanner_->passBy(examined);
        rescanned_.push_back(std::move(examined));
    }
    std::vector<std::string> all = roots;
    all.insert(all.end(), rescanNext_.begin(), rescanNext_.end());
    try {
        store_->setMeta("rescan_roots", joined(all, "\n"));
    } catch (const std::exception&) {
    }
}

void Engine::resumeRescan() {
    std::lock_guard hold(scanLock_);
    if (rescanner_) return;
    const auto stored = store_->meta("rescan_roots");
    if (!stored) return;
    std::vector<std::string> roots;
    std::size_t start = 0;
    while (start <= stored->size()) {
        const std::size_t end = stored->find('\n', start);
        std::string piece = stored->substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!piece.empty()) roots.push_back(std::move(piece));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    startRescan(std::move(roots));
}

void Engine::dropRescan() {
    std::lock_guard hold(scanLock_);
    if (rescanner_) rescanner_->cancel();
    rescanner_.reset();
    rescanCursor_.reset();
    rescanNext_.clear();
    rescanned_.clear();
    lastRescan_.reset();
    try {
        store_->removeMeta({"rescan_roots"});
    } catch (const std::exception&) {
    }
    try {
        store_->forgetFinishedRescan();
    } catch (const std::exception&) {
    }
}

void Engine::recordFinishedRescan(FinishedRescan done) {
    if (!lastRescan_) {
        try {
            lastRescan_ = store_->finishedRescan();
        } catch (const std::exception&) {
        }
    }
    const auto covers = [](const std::vector<std::string>& outer, const std::vector<std::string>& inner) {
        return std::all_of(inner.begin(), inner.end(), [&](const std::string& root) {
            return std::any_of(outer.begin(), outer.end(),
                               [&](const std::string& kept) { return PathPolicy::contains(kept, root); });
        });
    };
    // Verdicts reached under other settings say nothing now, nor does a
    // beginning ahead of the clock (set back since).
    if (lastRescan_ && lastRescan_->settings == done.settings && lastRescan_->began <= sys::fileChangeClockNow()) {
        const FinishedRescan& kept = *lastRescan_;
        const bool coversKept = covers(done.roots, kept.roots);
        const bool keptCovers = covers(kept.roots, done.roots);
        // The one kept says as much of these folders, or of more: a rescan
        // of a folder never narrows that of its root.
        if (keptCovers && !(coversKept && done.began >= kept.began)) return;
        if (!coversKept) {
            // Over other folders as well: every file of both that did not
            // change since the earlier beginning was examined.
            std::vector<std::string> roots = kept.roots;
            for (const auto& root : done.roots) {
                if (covers(roots, {root})) continue;
                std::erase_if(roots, [&](const std::string& other) { return PathPolicy::contains(root, other); });
                roots.push_back(root);
            }
            done.roots = std::move(roots);
            done.began = std::min(done.began, kept.began);
        }
    }
    lastRescan_ = std::move(done);
    try {
        store_->saveFinishedRescan(*lastRescan_);
    } catch (const std::exception&) {
    }
}

void Engine::settleRescan(const ScanProgress& slice, bool stopped) {
    std::lock_guard hold(scanLock_);
    if (!rescanner_ || rescanner_ != slice.source) return;
    if (stopped) {
        rescanner_->cancel();
        // Back to the last settled slice: the files of this one that were not
        // handled are found again, and still only those changed since.
        auto again = makeScanner(rescanner_->roots(), rescanCursor_);
        again->changedSince = rescanner_->changedSince;
        rescanner_ = std::move(again);
        return;
    }
    if (!slice.finished) {
        if (slice.resumeAfter) rescanCursor_ = slice.resumeAfter;
        return;
    }
    recordFinishedRescan({rescanner_->roots(), rescanBegan_, rescanSettings()});
    rescanner_.reset();
    rescanCursor_.reset();
    log("rescan finished");
    if (!rescanNext_.empty()) {
        std::vector<std::string> next(rescanNext_.begin(), rescanNext_.end());
        rescanNext_.clear();
        startRescan(std::move(next));
        return;
    }
    try {
        store_->removeMeta({"rescan_roots"});
    } catch (const std::exception&) {
    }
}

}  // namespace tarnwick
