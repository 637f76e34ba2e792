#include "Dedup/DedupWalk.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "Engine/Scanner.hpp"
#include "Foundation/TarnwickLog.hpp"
#include "Platform/DirectoryWalk.hpp"
#include "Platform/Sys.hpp"
#include "Platform/ThreadPriority.hpp"
#include "Platform/Volume.hpp"
#include "Store/StateStore.hpp"

namespace tarnwick {

namespace {

using WalkKind = sys::DirectoryWalk::Kind;

}  // namespace

DedupWalk::DedupWalk(DedupConfig config, std::shared_ptr<StateStore> store, std::unordered_set<std::string> indexed)
    : config_(std::move(config)), store_(std::move(store)), indexed_(std::move(indexed)) {
    for (const auto& root : Scanner::disjoint(config_.roots)) roots_.emplace_back(root, true);
    for (const auto& source : config_.sources) roots_.emplace_back(source, false);
    startedAt_ = config_.now;
}

DedupWalk::~DedupWalk() { closeWalk(); }

void DedupWalk::closeWalk() {
    walk_.reset();
    boundary_.reset();
}

void DedupWalk::openRoot() {
    const auto [root, prune] = roots_.front();
    roots_.erase(roots_.begin());
    // Files on a volume without clones can never share one copy's blocks:
    // nothing there is mapped, and the final prune drops what was. A volume
    // that cannot be asked is walked as any other.
    if (sys::volumeClones(root) == std::optional<bool>(false)) {
        sys::FileStatus status;
        if (sys::stat(root, &status) == 0) walkedDevices_.insert(sys::volumeIdentity(status, root));
        return;
    }
    if (root.empty()) return;
    // Folder entries by name: a walk that visits in a stable order stops and
    // resumes at the same places. Every volume is entered: btrfs subvolumes
    // are devices of their own on the same file system, and their files clone
    // with the rest; visit() leaves out other file systems. A linked root is
    // walked through its link.
    walk_ = std::make_unique<sys::DirectoryWalk>(root, sys::DirectoryWalk::Order::byName);
    walk_->followLinkedRoot();
    walk_->enterEveryVolume();
    walk_->refuseLongPaths();
    prune_ = prune;
    boundary_ = sys::TreeBoundary::of(root);
    sys::FileStatus status;
    if (boundary_ && sys::stat(root, &status) == 0) walkedDevices_.insert(sys::volumeIdentity(status, root));
}

bool DedupWalk::onRootVolume(const sys::FileStatus& status, const std::string& path) {
    if (!boundary_ || !boundary_->contains(status.dev, path)) return false;
    walkedDevices_.insert(sys::volumeIdentity(status, path));
    return true;
}

void DedupWalk::flush() {
    if (rows_.empty()) return;
    try {
        store_->writeDedupMap(rows_, {});
    } catch (const std::exception& error) {
        TarnwickLog::shared().write("state write failed (duplicate map, " + std::to_string(rows_.size()) +
                                    " rows): " + error.what());
    }
    rows_.clear();
}

void DedupWalk::visit(sys::DirectoryWalk& entry) {
    const std::string& path = entry.path();
    if (entry.kind() == WalkKind::file) {
        // The directory walk's status is the raw one; a compressed file keeps an
        // empty data fork, so only the layer's status tells its size and flags.
        const auto rawSize = static_cast<std::int64_t>(entry.status().st_size);
        if (rawSize < config_.minSize && rawSize != 0) return;
        sys::FileStatus status;
        if (sys::lstat(path, &status) != 0) return;
        if (!S_ISREG(status.mode) || status.size < config_.minSize || (status.flags & sys::SF_DATALESS)) return;
        if (!onRootVolume(status, path)) return;
        if (!indexed_.empty() && indexed_.contains(path)) return;
        rows_.push_back({sys::volumeIdentity(status, path), status.ino, status.size, startedAt_, path});
        if (rows_.size() >= flushRows) flush();
        return;
    }
    if (entry.kind() == WalkKind::folder) {
        bool skip = false;
        if (prune_) {
            skip = entry.level() == 0 ? config_.policy.isExcluded(path) : config_.policy.isExcludedEntry(path);
        } else {
            skip = config_.policy.isBuiltInExcluded(path);
        }
        if (!skip && entry.level() > 0) {
            skip = !boundary_ || !boundary_->contains(entry.status().st_dev, path);
            // A subvolume's top: its volume counts as walked even when no file
            // is left in it, so that the prune drops its rows.
            sys::FileStatus status;
            if (!skip && entry.status().st_dev != entry.parentStatus().st_dev && sys::lstat(path, &status) == 0) {
                walkedDevices_.insert(sys::volumeIdentity(status, path));
            }
        }
        if (skip) entry.skip();
    }
}

bool DedupWalk::step(Deadline until, const std::function<void(std::int64_t)>& progress,
                     const std::function<bool()>& shouldPause) {
    sys::applyToCurrentThread(sys::QualityOfService::background);
    int counter = 0;
    for (;;) {
        if (walk_) {
            if (counter >= checkEvery) {
                if (progress) progress(visited_);
                if ((until && clock() > *until) || (shouldPause && shouldPause())) break;
                counter = 0;
            }
            if (!walk_->next()) {
                closeWalk();
                continue;
            }
            visited_ += 1;
            counter += 1;
            visit(*walk_);
            continue;
        }
        if (roots_.empty()) {
            flush();
            try {
                store_->pruneDedupMap(startedAt_, {walkedDevices_.begin(), walkedDevices_.end()});
            } catch (const std::exception&) {
            }
            flush();
            if (progress) progress(visited_);
            return true;
        }
        openRoot();
    }
    flush();
    if (progress) progress(visited_);
    return false;
}

}  // namespace tarnwick
