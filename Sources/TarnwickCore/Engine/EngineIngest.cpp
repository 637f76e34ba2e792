#include <algorithm>
#include <cctype>
#include <cerrno>

#include "Engine/Engine.hpp"
#include "Foundation/FileFacts.hpp"
#include "Foundation/FileOperations.hpp"
#include "Foundation/FormatKnowledge.hpp"
#include "Foundation/TarnwickLog.hpp"
#include "Platform/FileIO.hpp"
#include "Platform/FileStatus.hpp"
#include "Platform/NativeCompression.hpp"
#include "Platform/SysConstants.hpp"
#include "Platform/Volume.hpp"
#include "Settings/Eligibility.hpp"
#include "Store/StateStore.hpp"

namespace tarnwick {

namespace {

bool hasCompressedExtension(const std::string& path) {
    auto ext = FormatKnowledge::pathExtension(path);
    if (!ext || ext->size() > 10) return false;
    std::string lower = *ext;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return FormatKnowledge::compressedExtensions().count(lower) != 0;
}

bool isRegular(const sys::FileStatus& status) { return (status.mode & S_IFMT) == S_IFREG; }

// What the parts of a file compressed before and written since still save:
// its bytes less the disk bytes its extents take, where the process may read
// them; else the record of its compression. Nothing once it is plain.
std::int64_t stillSaved(StateStore& store, const std::string& path, const sys::FileStatus& status) {
    if (!(status.flags & sys::UF_COMPRESSED)) return 0;
    sys::UniqueFd fd(Engine::openCandidate(path));
    if (fd && sys::exactDiskBytes(fd.get())) {
        try {
            return FileOperations::savedBytes(fd.get(), FileFacts::read(fd.get()));
        } catch (const std::exception&) {
        }
    }
    try {
        if (const auto row = store.file(path)) return row->savedBytes;
    } catch (const std::exception&) {
    }
    return 0;
}

// Churn back-off of files that come back decompressed (restored ones too);
// the settings' churn values are shown but not applied.
const ChurnPolicy fixedChurn{};

constexpr std::size_t maxUnstoredEvents = 5000;
// A batch this large is a burst (a folder of files unpacked, a build).
constexpr std::size_t burstEvents = 1000;

}  // namespace

// ---- the watcher ----

void Engine::startWatcher() {
    std::lock_guard swap(watcherSwapLock_);
    startWatcherLocked();
}

void Engine::stopWatcher() {
    std::lock_guard swap(watcherSwapLock_);
    stopWatcherLocked();
}

void Engine::replaceWatcher() {
    // One hold across both halves: two replacements at once would otherwise
    // leave two streams running, one of them unowned.
    std::lock_guard swap(watcherSwapLock_);
    if (!watcherRunning()) return;
    stopWatcherLocked();
    startWatcherLocked();
}

void Engine::startWatcherLocked() {
    if (stopRequested()) return;  // a stopping engine starts nothing
    const PathPolicy current = policy();
    std::vector<std::string> exclusions;
    for (const auto& folder : current.builtIn) {
        const bool inside = std::any_of(current.include.begin(), current.include.end(), [&](const std::string& root) {
            return root != folder && PathPolicy::contains(root, folder);
        });
        if (inside && std::find(exclusions.begin(), exclusions.end(), folder) == exclusions.end()) {
            exclusions.push_back(folder);
        }
    }
    if (exclusions.size() > Watcher::maxExclusions) exclusions.resize(Watcher::maxExclusions);
    const std::optional<std::uint64_t> since = store_->lastEventID();

    auto watcher = std::make_unique<Watcher>(
        current.include, since, exclusions, [this](std::vector<std::string> dirs) { noteDropped(dirs); },
        [this](std::vector<FileEvent> events) { receive(std::move(events)); });
    double latency = 0;
    std::optional<double> retry;
    {
        std::lock_guard hold(stateLock_);
        latency = watcherLatency_;
        retry = watcherRetry_;
    }
    watcher->setLatencyForTesting(latency);
    if (retry) watcher->setRetryForTesting(*retry);
    watcher->start();
    std::lock_guard hold(watchLock_);
    watcher_ = std::move(watcher);
    watcherRunning_ = true;
}

void Engine::stopWatcherLocked() {
    std::unique_ptr<Watcher> old;
    {
        std::lock_guard hold(watchLock_);
        old = std::move(watcher_);
        watcherRunning_ = false;
    }
    // Stops the stream and joins the watcher's thread, outside the field's lock.
    old.reset();
}

bool Engine::watcherRunning() const {
    std::lock_guard hold(watchLock_);
    return watcherRunning_;
}

std::vector<std::string> Engine::watchedRoots() const {
    std::lock_guard hold(watchLock_);
    return watcher_ ? watcher_->roots() : std::vector<std::string>{};
}

void Engine::setWatcherLatency(double seconds) {
    std::lock_guard hold(stateLock_);
    watcherLatency_ = seconds;
}

void Engine::setWatcherRetry(double seconds) {
    std::lock_guard hold(stateLock_);
    watcherRetry_ = seconds;
}

// ---- file events into the store ----

void Engine::receive(std::vector<FileEvent> events) {
    ingestQueue_->async([this, events = std::move(events)]() mutable { ingest(std::move(events)); });
}

void Engine::ingest(std::vector<FileEvent> events) {
    const std::size_t handled = ingestEvents(events);
    events = {};
    // Raised only once the burst's memory is free: a tick that came while it
    // was applied would give back nothing, and no later one would.
    if (handled >= burstEvents) memoryToRelease_ = true;
}

bool Engine::isOwnWrite(const std::string& path) {
    // The engine's own compression rewrites a file in steps (attributes,
    // truncation, flag, dates); seen halfway, the file looks plain. The
    // journal names every file under such an operation.
    std::function<std::vector<JournalEntry>()> pending;
    {
        std::lock_guard hold(stateLock_);
        pending = fileWork_.pending;
    }
    std::vector<JournalEntry> entries;
    try {
        if (pending) entries = pending();
    } catch (const std::exception&) {
    }
    if (std::any_of(entries.begin(), entries.end(), [&](const JournalEntry& e) { return e.path == path; })) {
        return true;
    }
    // The operation may have ended since the first look: compressed now
    // means it was the engine's.
    sys::FileStatus again;
    return sys::lstat(path, &again) == 0 && Eligibility::alreadyCompressed(again.flags, path);
}

bool Engine::keepRecordOfRemoved(const std::string& path) {
    const auto identity = store_->trackedIdentity(path);
    if (!identity) return false;
    if (const auto other = compressedNames_.otherName(*identity); other && *other != path) {
        sys::FileStatus now;
        if (sys::lstat(*other, &now) == 0 && isRegular(now) && sys::volumeIdentity(now, *other) == identity->first &&
            now.ino == identity->second && Eligibility::alreadyCompressed(now.flags, *other)) {
            // The file stays under its other name: so does its record.
            store_->moveTracked(path, *other);
            store_->forget(path);
            return true;
        }
    }
    // Moved out of the watched folders, perhaps: counted again should it come back.
    compressedNames_.noteGone(*identity);
    return false;
}

void Engine::forgetRemoved(const std::string& path, bool folderThere) {
    // A folder that left takes the records below it, each as its file's own
    // removal would. A file there again (the folder moved straight back) was
    // counted by its own event.
    for (const auto& below : store_->trackedBelow(path)) {
        sys::FileStatus now;
        if (sys::lstat(below, &now) == 0 && isRegular(now)) continue;
        if (!keepRecordOfRemoved(below)) store_->remove(below);
    }
    if (folderThere) return;
    if (!keepRecordOfRemoved(path)) store_->remove(path);
}

void Engine::countReturned(const std::string& path, const sys::FileStatus& status) {
    if (store_->isTrackedCompressed(path)) return;
    const CompressedNames::Identity identity{sys::volumeIdentity(status, path), status.ino};
    if (const auto counted = store_->trackedPathOf(identity.first, identity.second)) {
        if (*counted == path) return;
        sys::FileStatus there;
        if (sys::lstat(*counted, &there) == 0 && there.dev == status.dev && there.ino == status.ino) {
            // A second name of a counted file: it counts once, under its first.
            compressedNames_.noteOtherName(identity, path);
            return;
        }
        // Its counted name went before this one's event came in.
        store_->moveTracked(*counted, path);
        return;
    }
    if (!compressedNames_.takeGone(identity)) return;
    // A file compressed by Tarnwick back in the watched folders.
    if (const std::int64_t saved = savedNow(path, status.dev, status.ino); saved > 0) {
        store_->markCompressed(path, saved, identity.first, status.ino);
        store_->flushPending();
    }
}

void Engine::followReplacedStore() {
    try {
        store_->reopenIfReplaced();
    } catch (const std::exception& error) {
        log("state database not reopened: " + std::string(error.what()));
    }
}

std::size_t Engine::ingestEvents(const std::vector<FileEvent>& batch) {
    followReplacedStore();
    std::vector<FileEvent> all = std::move(unstoredEvents_);
    unstoredEvents_.clear();
    all.insert(all.end(), batch.begin(), batch.end());

    const std::int64_t now = nowSeconds();
    const PathPolicy current = policy();
    DedupMode dedupMode = DedupMode::off;
    std::int64_t dedupMin = 0;
    {
        std::lock_guard hold(stateLock_);
        dedupMode = settings_.dedupMode;
        dedupMin = static_cast<std::int64_t>(settings_.dedupMinSizeMiB * 1048576.0);
    }
    std::vector<DedupMapRow> mapRows;
    std::vector<StateStore::DedupKey> mapDrops;
    std::vector<StateStore::PathMove> mapMoves;
    // Asked once per root and batch.
    std::map<std::string, std::optional<bool>> rootClones;
    const auto withoutClones = [&](const std::string& root) {
        auto it = rootClones.find(root);
        if (it == rootClones.end()) it = rootClones.emplace(root, sys::volumeClones(root)).first;
        return it->second == std::optional<bool>(false);
    };

    bool stored = true;
    std::vector<std::string> hot;
    const auto failed = [&](const std::string& operation, const std::exception& error) {
        log("state write failed (" + operation + "): " + error.what());
        stored = false;
    };

    for (const auto& event : all) {
        if (event.path.empty()) continue;
        const std::string& path = event.path;
        // A moved file or folder keeps its map rows and its record of what
        // compression saved; a folder has no event for the files inside it.
        if (!event.renamedFrom.empty()) {
            if (dedupMode != DedupMode::off) mapMoves.emplace_back(event.renamedFrom, path);
            try {
                recentMoves_.note(event.renamedFrom, path, [&] { store_->moveTracked(event.renamedFrom, path); });
            } catch (const std::exception& error) {
                failed("move " + event.renamedFrom, error);
            }
        }
        sys::FileStatus status;
        bool statted = false;
        if (event.removed) {
            // A safe save (delete, then a new file under the same name) is
            // coalesced into one removal event: a file that is there now
            // was changed, not removed.
            statted = sys::lstat(path, &status) == 0;
            if (!statted || !isRegular(status)) {
                try {
                    forgetRemoved(path, statted && (status.mode & S_IFMT) == S_IFDIR);
                } catch (const std::exception& error) {
                    failed("remove " + path, error);
                }
                continue;
            }
        }
        // The innermost root that holds the file: a volume mounted inside another root is a root of its own.
        const std::string* root = nullptr;
        for (const auto& folder : current.include) {
            if (PathPolicy::contains(folder, path) && (!root || folder.size() > root->size())) root = &folder;
        }
        if (!root) continue;
        if (current.isExcluded(path)) continue;
        const bool compressedExt = hasCompressedExtension(path);
        if (compressedExt && dedupMode == DedupMode::off) continue;
        if (!statted && sys::lstat(path, &status) != 0) {
            // As a scan says it: no call can name such a file.
            if (errno == ENAMETOOLONG) logTooLong(path);
            continue;
        }
        if (!isRegular(status)) continue;
        if (dedupMode != DedupMode::off && current.isInScope(path)) {
            // As the walk: a volume that cannot clone has no map rows.
            const std::uint64_t volume = sys::volumeIdentity(status, path);
            if (status.size < dedupMin || (status.flags & sys::SF_DATALESS) || withoutClones(*root)) {
                mapDrops.emplace_back(volume, status.ino);
            } else {
                mapRows.push_back({volume, status.ino, status.size, now, path});
            }
        }
        if (compressedExt) continue;
        if (Eligibility::alreadyCompressed(status.flags, path)) {
            try {
                countReturned(path, status);
            } catch (const std::exception& error) {
                failed("count " + path, error);
            }
            continue;
        }
        if (recentSkips_.isOwnEvent(path, status.modified.sec * 1'000'000'000 + status.modified.nsec)) continue;

        bool tracked = false;
        try {
            tracked = store_->isTrackedCompressed(path);
        } catch (const std::exception&) {
        }
        if (tracked) {
            if (isOwnWrite(path)) continue;
            try {
                store_->noteDecompressed(path, now, fixedChurn, stillSaved(*store_, path, status));
            } catch (const std::exception& error) {
                failed("note churn " + path, error);
            }
            log("churn: " + path + " came back decompressed");
            continue;
        }
        if (!current.isCandidate(status, path)) continue;
        if (current.rules.skips(path, status.size, static_cast<std::uint16_t>(status.mode))) continue;
        hot.push_back(path);
    }

    if (!hot.empty()) {
        std::vector<std::pair<std::string, std::int64_t>> pairs;
        pairs.reserve(hot.size());
        for (auto& path : hot) pairs.emplace_back(std::move(path), now);
        try {
            std::lock_guard hold(store_->lock());
            store_->_addHot(pairs, true);
        } catch (const std::exception& error) {
            failed("mark hot " + std::to_string(pairs.size()) + " files", error);
        }
    }

    bool mapStored = true;
    if (!mapRows.empty() || !mapDrops.empty() || !mapMoves.empty()) {
        try {
            store_->writeDedupMap(mapRows, mapDrops, mapMoves);
        } catch (const std::exception& error) {
            log("state write failed (duplicate map " + std::to_string(mapRows.size() + mapDrops.size() + mapMoves.size()) +
                " files): " + error.what());
            mapStored = false;
        }
    }

    if (stored && mapStored) {
        if (eventIDHeld_ || all.empty()) return all.size();
        std::uint64_t largest = 0;
        for (const auto& event : all) largest = std::max(largest, event.eventID);
        try {
            std::lock_guard hold(store_->lock());
            store_->_setMeta("last_event_id", std::to_string(largest));
        } catch (const std::exception&) {
        }
        return all.size();
    }
    const std::size_t handled = all.size();
    if (handled > maxUnstoredEvents) {
        eventIDHeld_ = true;
    } else {
        unstoredEvents_ = std::move(all);
    }
    return handled;
}

}  // namespace tarnwick
