/*
 * Measures the include roots and the targeted places on the calling thread and merges the result
 * into the stored snapshot. measure reads the snapshot before the walks and once more under the
 * lock after them, and writes a root only if the stored data related to it is the same both times.
 * Each walk feeds a collector, whose finished items pass through a callback into a fresh snapshot.
 * The set of seen keys and the link memory span all walks, so their order decides where an item or
 * a linked file counts. report reads the store alone, so collectNow returns what is stored, not
 * what was just measured.
 */
#include "Waste/WasteRun.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <unordered_set>

#include "Engine/Scanner.hpp"
#include "Platform/DirectoryWalk.hpp"
#include "Platform/FileStatus.hpp"
#include "Platform/PathProbe.hpp"
#include "Platform/ThreadPriority.hpp"
#include "Platform/TreeBoundary.hpp"
#include "Store/StateStore.hpp"
#include "Settings/WalkExclusions.hpp"
#include "Store/WasteReportLock.hpp"
#include "Waste/ActiveWasteEntries.hpp"
#include "Waste/TargetedWasteRun.hpp"
#include "Waste/WasteCollector.hpp"
#include "Waste/WasteLinkMemory.hpp"
#include "Waste/WasteState.hpp"

namespace tarnwick {

namespace {

// A root missing from both snapshots counts as the same, which lets a first measurement be stored.
// A root present in only one of them is a change. A null snapshot holds no roots.
bool sameRoot(const WasteSnapshot* a, const WasteSnapshot* b, const std::string& key) {
    const WasteRootData* x = a && a->roots.count(key) ? &a->roots.at(key) : nullptr;
    const WasteRootData* y = b && b->roots.count(key) ? &b->roots.at(key) : nullptr;
    if (!x || !y) return !x && !y;
    return *x == *y;
}

}  // namespace

WasteRun::WasteRun(Sources sources, PathPolicy policy) : sources_(std::move(sources)), policy_(std::move(policy)) {}

std::optional<WasteMatcher> WasteRun::matcher() const {
    auto active = sources_.settings.activeWasteEntries(*sources_.catalog);
    // A catalog error is only logged; the entries that did load are still used.
    if (active.catalogError && sources_.log) sources_.log("waste catalog not read: " + *active.catalogError);
    // Without entries there is nothing to look for: collectNow then skips measuring and leaves the
    // stored snapshot as it is.
    if (active.entries.empty()) return std::nullopt;
    return WasteMatcher(std::move(active.entries), policy_);
}

void WasteRun::walkRoot(const std::string& root, WasteCollector& collector,
                        const std::function<void(std::int64_t)>& progress,
                        const std::function<void(std::vector<WasteItem>)>& take) const {
    // As in the scanner: an excluded root is not walked, and below it only
    // the entry itself needs testing, every excluded folder above being skipped.
    if (policy_.isExcluded(root)) return;
    // Items are kept by the paths they really have, so that a move can
    // refuse a path that a link leads elsewhere meanwhile: a root that is a
    // link, or lies below one, is walked as the folder it leads to.
    std::string real;
    // A root that cannot be resolved gives no items, and measure then records it with nothing
    // found.
    if (sys::resolvedPath(root, &real) != 0) return;
    using Kind = sys::DirectoryWalk::Kind;
    // A file linked into two items counts in the first one met, so walking by name gives the same
    // split on each run over an unchanged tree.
    sys::DirectoryWalk walk(real, sys::DirectoryWalk::Order::byName);
    // Subvolumes below the root belong to its tree, as in the scan.
    if (auto boundary = sys::TreeBoundary::of(real)) {
        // The boundary is captured by value, because the variable ends with this block while the
        // walk keeps calling the function.
        walk.enterWhere([boundary](std::uint64_t dev, const std::string& path) {
            return boundary->contains(dev, path);
        });
    }
    WalkExclusions exclusions(policy_, real);
    // What a rule of the user's keeps is left out of every item, and an item
    // holding it cannot go whole.
    const auto kept = [&](const std::string& path, bool isDir) {
        // The user's rules are asked separately only when the first test lets the entry pass and
        // an item is open. Either test tells the collector, so a new reason to keep something must
        // go through here too.
        if (exclusions.isExcludedEntry(path, walk.name(), walk.level(), isDir) ||
            (collector.hasOpenItem() && policy_.isUserExcluded(path))) {
            collector.keptInside();
            return true;
        }
        return false;
    };
    std::int64_t visited = 0;
    while (walk.next()) {
        const std::string& path = walk.path();
        switch (walk.kind()) {
            case Kind::folder:
                // The root itself is at level 0 and was tested above. A kept folder is skipped
                // before it is counted or visited.
                if (walk.level() > 0 && kept(path, true)) {
                    walk.skip();
                    break;
                }
                ++visited;
                collector.visit(path, walk.name(), WasteCollector::status(walk.status()));
                break;
            case Kind::file:
            case Kind::symlink:
            case Kind::other:
                if (kept(path, false)) break;
                ++visited;
                collector.visit(path, walk.name(), WasteCollector::status(walk.status()));
                break;
            case Kind::folderDone: collector.leave(path); break;
            // Comes in place of folderDone, so the folder has to be left here too. The mark is set
            // before that, while the collector is still in the folder.
            case Kind::unreadableFolder:
                collector.markUnreliable();
                collector.leave(path);
                break;
            // Without a status there is nothing to measure, so the entry is neither visited nor
            // counted; the collector only learns that its figures are incomplete.
            case Kind::noStatus: collector.markUnreliable(); break;
            case Kind::cycle: break;
        }
        // Hands items over in batches so that they do not pile up until the end of a large tree.
        // `visited` stands still on folderDone and on kept entries, so at 20000 this can run
        // several times in a row, and `progress` must accept the same number again.
        if (visited % 20000 == 0 && visited > 0) {
            take(collector.takeFinished());
            if (progress) progress(visited);
        }
    }
    // Brings the items finished since the last batch; for a tree of fewer than 20000 entries that
    // is all of them.
    take(collector.takeFinished());
    if (progress) progress(visited);
}

WasteReport WasteRun::collectNow(bool includeTargeted, const std::function<void(std::int64_t)>& progress) {
    const auto compiled = matcher();
    if (compiled) measure(*compiled, includeTargeted, progress);
    return report(10);
}

void WasteRun::measure(const WasteMatcher& compiled, bool includeTargeted,
                       const std::function<void(std::int64_t)>& progress) {
    // Has to be read before the walks: comparing it with the snapshot read under the lock shows
    // what another writer stored in between.
    const auto before = WasteSnapshot::stored(*sources_.store, WasteSnapshot::storedKey);
    std::unordered_set<std::string> seen;
    WasteCollector::OpenFiles openFiles = sources_.openPaths;
    // The probe is captured as a shared pointer, so it lives as long as the function does.
    if (!openFiles) openFiles = [probe = sources_.openFiles] { return probe->snapshot(); };
    // Acts on the caller's own thread, and measure does not set it back at the end.
    sys::applyToCurrentThread(sys::QualityOfService::background);

    std::vector<std::string> roots = policy_.include;
    // Sorted before disjoint is called. A plain text sort would put /a-b between /a and /a/b, as
    // '-' comes before '/', and so part a folder from what lies in it.
    std::sort(roots.begin(), roots.end(), Scanner::componentLess);
    roots = Scanner::disjoint(roots);
    std::map<std::string, WasteRootData> measured;
    // One memory for the whole collection: a file linked into two items
    // counts in the one measured first, the roots before the targeted places.
    const auto links = std::make_shared<WasteLinkMemory>();
    // A root that does not answer (a network or FUSE file system that hangs)
    // is not walked: its stored measurement stays, and the others are measured.
    const std::set<std::string> hanging = sys::PathProbe::unanswered(roots, 2.0);
    for (const auto& root : roots) {
        if (hanging.count(root) != 0) {
            if (sources_.log)
                sources_.log("watched folder " + root + " does not answer (" + Scanner::unansweredCause(root) +
                             "): its cleanup suggestions are not measured now");
            continue;
        }
        WasteCollector collector(compiled, sources_.now, openFiles, ::geteuid(), links);
        WasteSnapshot found;
        walkRoot(root, collector, progress, [&](std::vector<WasteItem> items) {
            for (const auto& item : items) {
                if (seen.insert(item.key()).second) found.add(item, root, sources_.now());
            }
        });
        // A root without items still gets a record, so that the new result replaces older findings
        // instead of leaving them in the store.
        measured[root] = found.roots.count(root) ? found.roots[root] : WasteRootData{sources_.now(), {}};
    }
    // Taken before the targeted walk, which adds to the same memory: the stored text must hold
    // only what the roots' items counted.
    const std::string scanLinks = links->text();
    if (includeTargeted && sources_.targetedWaste) {
        WasteCollector collector(compiled, sources_.now, openFiles, ::geteuid(), links);
        WasteSnapshot found;
        const auto excluded = [this](const std::string& path) { return policy_.isUserExcluded(path); };
        for (const auto& entry : compiled.targeted) {
            for (const auto& place : TargetedWasteRun::expand(entry, policy_, TargetedWasteRun::maxPlaces)) {
                collector.collectWhole(place, entry, excluded, [] { return false; });
                for (const auto& item : collector.takeFinished()) {
                    if (seen.insert(item.key()).second) found.add(item, WasteSnapshot::targetedRoot, sources_.now());
                }
            }
        }
        measured[WasteSnapshot::targetedRoot] = found.roots.count(WasteSnapshot::targetedRoot)
                                                    ? found.roots[WasteSnapshot::targetedRoot]
                                                    : WasteRootData{sources_.now(), {}};
    }

    {
        // The walks ran without this lock, so other writers did not have to wait for them. From
        // the second read to the save it must stay held, or a write in between would be lost.
        std::lock_guard<WasteReportLock> hold(sources_.store->wasteLock());
        const auto now = WasteSnapshot::stored(*sources_.store, WasteSnapshot::storedKey);
        WasteSnapshot merged = now.value_or(WasteSnapshot{});
        if (!now) merged.version = WasteSnapshot::currentVersion;
        const WasteSnapshot* was = before ? &*before : nullptr;
        const WasteSnapshot* is = now ? &*now : nullptr;
        bool rootsStored = false;
        for (const auto& [key, record] : measured) {
            const bool targeted = key == WasteSnapshot::targetedRoot;
            // The stored roots this record could overlap: for /data/x, both a stored /data and a
            // stored /data/x/y. Both snapshots are searched, so a root that was added or removed
            // meanwhile is noticed too.
            std::vector<std::string> related;
            if (targeted) {
                related.push_back(key);
            } else {
                std::set<std::string> keys;
                for (const auto* s : {was, is}) {
                    if (!s) continue;
                    for (const auto& [k, _] : s->roots) {
                        if (k != WasteSnapshot::targetedRoot && (PathPolicy::contains(k, key) || PathPolicy::contains(key, k)))
                            keys.insert(k);
                    }
                }
                related.assign(keys.begin(), keys.end());
            }
            // Another writer stored newer data meanwhile: keep it.
            if (!std::all_of(related.begin(), related.end(), [&](const std::string& k) { return sameRoot(was, is, k); }))
                continue;
            if (!targeted) {
                // Stored roots inside this one are covered by its walk and go; one above it stays.
                // The new record is set after the erase, which may match the key itself.
                std::erase_if(merged.roots, [&](const auto& stored) {
                    return stored.first != WasteSnapshot::targetedRoot && PathPolicy::contains(key, stored.first);
                });
                rootsStored = true;
            }
            merged.roots[key] = record;
        }
        // A failure is not passed on, and the caller goes on with whatever the store holds. The
        // links text follows the snapshot, so a save that throws leaves the old text in place.
        try {
            WasteSnapshot::save(*sources_.store, merged, WasteSnapshot::storedKey);
            // What the scans' items counted, for the engine's targeted walks.
            if (rootsStored) sources_.store->setMeta(WasteState::linksKey, scanLinks);
        } catch (const std::exception&) {
        }
    }
}

WasteReport WasteRun::report(std::size_t top) const {
    const auto stored = WasteSnapshot::stored(*sources_.store, WasteSnapshot::storedKey).value_or(WasteSnapshot{});
    auto active = sources_.settings.activeWasteEntries(*sources_.catalog);
    // Made only for its `toolOnly` list. The entries are not moved into it, because build needs
    // them on the next line.
    const WasteMatcher compiled(active.entries, policy_);
    return WasteReport::build(stored, active.entries, compiled.toolOnly, policy_.include, top);
}

}  // namespace tarnwick
