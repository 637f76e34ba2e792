#include <algorithm>

#include "Engine/Engine.hpp"
#include "Engine/Scanner.hpp"
#include "Foundation/Joined.hpp"
#include "Foundation/TarnwickLog.hpp"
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
        rescanner_->cancel();
        dirs.insert(dirs.end(), rescanner_->roots().begin(), rescanner_->roots().end());
    }
    startRescan(std::move(dirs));
}

void Engine::startRescan(std::vector<std::string> roots) {
    std::sort(roots.begin(), roots.end(), Scanner::componentLess);
    roots.erase(std::unique(roots.begin(), roots.end()), roots.end());
    roots = Scanner::disjoint(roots);
    rescanner_ = makeScanner(roots, std::nullopt);
    try {
        store_->setMeta("rescan_roots", joined(roots, "\n"));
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
    try {
        store_->removeMeta({"rescan_roots"});
    } catch (const std::exception&) {
    }
}

void Engine::settleRescan(const ScanProgress& slice, bool stopped) {
    std::lock_guard hold(scanLock_);
    if (!rescanner_ || rescanner_ != slice.source) return;
    if (stopped) {
        rescanner_->cancel();
        // From the beginning of its roots again: a rescan keeps no cursor.
        rescanner_ = makeScanner(rescanner_->roots(), std::nullopt);
        return;
    }
    if (!slice.finished) return;
    rescanner_.reset();
    try {
        store_->removeMeta({"rescan_roots"});
    } catch (const std::exception&) {
    }
    log("rescan finished");
}

}  // namespace tarnwick
