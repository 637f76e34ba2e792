/*
 * Measures the places that cleanup entries match and decides whether each is suggested whole, by
 * its old files only, or not at all. A scan drives it through visit() and leave(), a folder before
 * its contents, while collectWhole() walks one root itself. Both use the stack open_, whose last
 * element is the innermost item: nest() pushes, add() counts, and close() pops, judges and moves
 * results to finished_. Hard links claimed in links_ are given back when their item does not
 * report them.
 */
#include "Waste/WasteCollector.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "Foundation/OpenFilesUnknown.hpp"
#include "Platform/DirectoryWalk.hpp"
#include "Platform/FileStatus.hpp"
#include "Platform/TreeBoundary.hpp"
#include "Platform/Trash.hpp"
#include "Settings/PathPolicy.hpp"
#include "Waste/WasteLimits.hpp"

namespace tarnwick {

namespace {

bool isFolderStatus(const sys::FileStatus& st) { return (st.mode & S_IFMT) == S_IFDIR; }

std::string collectorParentOf(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

// inside_ is built from matcher_, so matcher_ must stay declared before it. Without a given link
// memory the collector makes its own; a shared one lets several collectors count a hard-linked
// file once.
WasteCollector::WasteCollector(WasteMatcher matcher, Clock now, OpenFiles openFiles, std::uint32_t uid,
                               std::shared_ptr<WasteLinkMemory> links)
    : matcher_(std::move(matcher)),
      inside_(WasteMatcher::everywhere(matcher_.entries)),
      now_(std::move(now)),
      openFiles_(std::move(openFiles)),
      uid_(uid),
      links_(links ? std::move(links) : std::make_shared<WasteLinkMemory>()) {}

sys::FileStatus WasteCollector::status(const struct ::stat& st) {
    sys::FileStatus out;
    out.dev = st.st_dev;
    out.ino = st.st_ino;
    out.mode = st.st_mode;
    out.nlink = st.st_nlink;
    out.uid = st.st_uid;
    out.gid = st.st_gid;
    out.size = st.st_size;
    out.blocks = st.st_blocks;
    out.modified = {st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
    return out;
}

WasteCollector::Open WasteCollector::opening(const WasteEntry& entry, const std::string& root,
                                             const sys::FileStatus& st) {
    Open item;
    item.entry = entry;
    item.root = root;
    item.rootStat = st;
    // Fixed when the item opens, so all its files are held against the same moment. The open files
    // are fetched only for entries that can fall back to old files.
    item.cutoff = WasteLimits::cutoff(now_(), entry.minAgeDays);
    if (!entry.preferredTool && entry.hasOldFiles()) {
        try {
            item.openPaths = openFiles_();
        } catch (const OpenFilesUnknown&) {
            // None of its files can be told unused, so none counts as old.
            item.openUnknown = true;
        }
    }
    return item;
}

// Opens a further item when an entry matches inside an open one. It asks inside_, not matcher_,
// and compares the claim with the innermost item only.
void WasteCollector::nest(const std::string& path, const std::string& name, bool isDir, const sys::FileStatus& st) {
    if (open_.empty()) return;
    // The same entry deeper down (node_modules inside node_modules) stays
    // part of the outer item.
    auto claim = inside_.match(path, name, isDir);
    if (!claim || claim->id == open_.back().entry.id) return;
    // Every item around it takes it along when it moves: the riskiest such
    // place (the first one met among equals) speaks for them all.
    for (Open& outer : open_) {
        if (!outer.innerRisk || claim->risk > *outer.innerRisk) {
            outer.innerEntry = claim->id;
            outer.innerRisk = claim->risk;
        }
    }
    // Pushed after the loop, so that an item never counts as its own inner place.
    open_.push_back(opening(*claim, path, st));
}

void WasteCollector::add(const sys::FileStatus& st, bool isDir, const std::string& path) {
    if (open_.empty()) return;
    // Moving an outer item moves what lies inside it too: its age, owners
    // and open files count for every enclosing item, its bytes only once.
    for (Open& outer : open_) {
        if (st.uid != uid_) outer.unreliable = true;
        outer.newest = std::max(outer.newest, st.modified.sec);
    }
    Open& item = open_.back();
    const WasteLinkMemory::Key key{st.dev, st.ino};
    const bool linked = !isDir && st.nlink > 1;
    // A file with several names is known by device and inode. A second name adds neither bytes nor
    // a file, as removing one name frees nothing while another remains.
    if (linked) {
        // Met before in this measurement, or counted by another item first.
        auto& links = open_.front().links;
        if (links.count(key)) return;
        // Past the limit no further keys are remembered here, and links_ alone decides.
        if (links.size() < WasteLimits::maxLinkMemory) links.insert(key);
        if (!links_->counts(key, item.root)) return;
    }
    // Blocks are counted in units of 512 bytes, so 8 blocks are 4096 bytes. This is the space
    // occupied, which for a sparse file is less than its size.
    const std::int64_t allocated = st.blocks * 512;
    item.bytes += allocated;
    // With items A and B open, B innermost, a file of 4096 bytes adds that to B's bytes and to A's
    // innerBytes, and leaves A's own bytes alone.
    for (std::size_t i = 0; i + 1 < open_.size(); ++i) {
        open_[i].innerBytes += allocated;
        if (!isDir) open_[i].innerFiles += 1;
    }
    if (isDir) return;
    item.files += 1;
    const auto type = st.mode & S_IFMT;
    // A file counts as old only if it is a regular file or link, the user's own, modified before
    // the cutoff and not known to be open. One unreadable list of open files rules out all of
    // them.
    const bool old = !item.entry.preferredTool && item.entry.hasOldFiles() && (type == S_IFREG || type == S_IFLNK) &&
                     st.uid == uid_ && st.modified.sec < item.cutoff && !item.openUnknown &&
                     !item.openPaths.count(path);
    if (old) {
        item.oldBytes += allocated;
        item.oldFiles += 1;
        item.oldNewest = std::max(item.oldNewest, st.modified.sec);
    }
    // Noted with its age, so that giveBack() can tell which claims the old-files result still
    // needs.
    if (linked) item.taken.emplace_back(key, old);
}

// Releases the item's claims on hard links, so that another item may count them. With keepOld the
// old files stay claimed: of three links with one old, two are released.
void WasteCollector::giveBack(const Open& item, bool keepOld) {
    std::vector<WasteLinkMemory::Key> keys;
    for (const auto& [key, old] : item.taken)
        if (!(keepOld && old)) keys.push_back(key);
    if (!keys.empty()) links_->release(keys, item.root);
}

bool WasteCollector::isOpen(const std::string& path) {
    std::unordered_set<std::string> paths;
    try {
        // Asked for again here, not taken from openPaths, because a file may have been opened
        // since the item began.
        paths = openFiles_();
    } catch (const OpenFilesUnknown&) {
        return true;  // not suggested whole on a guess
    }
    if (paths.count(path)) return true;
    // The slash keeps "/a/bc" from counting as a file below "/a/b".
    const std::string below = path + "/";
    return std::any_of(paths.begin(), paths.end(),
                       [&](const std::string& open) { return open.compare(0, below.size(), below) == 0; });
}

void WasteCollector::close() {
    if (open_.empty()) return;
    Open item = std::move(open_.back());
    // Popped before judging, so that open_ now holds only the items around this one.
    open_.pop_back();
    // A place inside other items goes with them only by its own entry's
    // rules: never when its tool cleans it, never younger than its age.
    if (item.entry.preferredTool || item.newest > item.cutoff)
        for (Open& outer : open_) outer.innerRefused = true;
    WasteItem candidate;
    candidate.entry = item.entry.id;
    candidate.path = item.root;
    candidate.bytes = item.bytes;
    candidate.files = item.files;
    candidate.newest = item.newest;
    candidate.isDirectory = isFolderStatus(item.rootStat);
    candidate.dev = WasteItem::device(item.rootStat.dev);
    candidate.ino = item.rootStat.ino;
    candidate.innerBytes = item.innerBytes;
    candidate.innerFiles = item.innerFiles;
    candidate.innerEntry = item.innerEntry;
    candidate.innerRisk = item.innerRisk;
    // Moving a folder that holds no file of its own would only move the
    // items listed on their own inside it.
    const bool onlyOthers = !item.innerEntry.empty() && item.files == 0;
    // An item with its own tool is listed whatever its age or owner, since it is not moved file by
    // file. Where files is 0 no links were taken either, so there is nothing to give back.
    if (item.entry.preferredTool) {
        if (!onlyOthers) finished_.push_back(std::move(candidate));
        return;
    }
    if (item.rootStat.uid != uid_) return giveBack(item, false);
    // Moving an item changes its parent folder, so that folder must be writable and searchable.
    // The search through open files comes last and runs only if everything else holds.
    const bool whole = !item.unreliable && !item.innerRefused &&
                       sys::access(collectorParentOf(item.root), W_OK | X_OK) == 0 && item.newest <= item.cutoff &&
                       !isOpen(item.root);
    if (whole) {
        if (!onlyOthers) finished_.push_back(std::move(candidate));
        return;
    }
    // Second best for a folder that may not go whole. The figures are replaced by those of its old
    // files, and the inner fields are cleared because inner items are counted on their own.
    if (candidate.isDirectory && item.entry.hasOldFiles() && item.oldFiles > 0) {
        // Its old files only, which never include the places inside it.
        candidate.bytes = item.oldBytes;
        candidate.files = item.oldFiles;
        candidate.newest = item.oldNewest;
        candidate.oldFilesOnly = true;
        candidate.innerBytes = 0;
        candidate.innerFiles = 0;
        candidate.innerEntry.clear();
        candidate.innerRisk.reset();
        finished_.push_back(std::move(candidate));
        return giveBack(item, true);
    }
    giveBack(item, false);
}

void WasteCollector::visit(const std::string& path, const std::string& name, const sys::FileStatus& st) {
    // Skips what collectWhole() has already measured. The first path outside that folder ends the
    // skipping and is handled as usual.
    if (suppressUnder_) {
        if (PathPolicy::contains(*suppressUnder_, path)) return;
        suppressUnder_.reset();
    }
    const bool isDir = isFolderStatus(st);
    if (open_.empty()) {
        auto claim = matcher_.match(path, name, isDir);
        if (!claim) return;
        open_.push_back(opening(*claim, path, st));
    } else {
        nest(path, name, isDir, st);
    }
    add(st, isDir, path);
    // A file gets no leave(), so an item that is a single file closes at once.
    if (!isDir && open_.back().root == path) close();
}

void WasteCollector::leave(const std::string& path) {
    if (suppressUnder_ && *suppressUnder_ == path) suppressUnder_.reset();
    if (!open_.empty() && open_.back().root == path) close();
}

// Something in the open items could not be examined, so none of them may be suggested whole; old
// files that were seen still count.
void WasteCollector::markUnreliable() {
    for (Open& item : open_) item.unreliable = true;
}

// Something inside has to stay where it is, which rules out moving any folder around it.
void WasteCollector::keptInside() {
    for (Open& item : open_) item.innerRefused = true;
}

// For a scan that picks up again below a matching folder, and so would see only part of it. The
// folder is measured in full by a separate walk, then the scan's own visits under it are ignored
// so that nothing counts twice.
void WasteCollector::resumedInside(const std::string& path, const std::string& name, const Excluded& excluded) {
    if (suppressUnder_ || !open_.empty()) return;
    auto claim = matcher_.match(path, name, true);
    if (!claim) return;
    collectWhole(path, *claim, excluded, [] { return false; });
    suppressUnder_ = path;
}

// Returns false only when shouldStop() ended the walk; a root that is gone or is a Trash counts as
// done.
bool WasteCollector::collectWhole(const std::string& root, const WasteEntry& entry, const Excluded& excluded,
                                  const ShouldStop& shouldStop) {
    sys::FileStatus rootStatus;
    // A Trash holds what the user already threw away: never a suggestion.
    if (sys::Trash::isTrashFolder(root) || sys::lstat(root, &rootStatus) != 0) return true;
    // The walk gets a stack of its own with the root at the bottom, so its bytes do not flow into
    // items the scan has open. Both later exits put the old stack back.
    std::vector<Open> aside = std::move(open_);
    open_.clear();
    open_.push_back(opening(entry, root, rootStatus));
    const std::size_t finishedBefore = finished_.size();
    // Closes an item inside the root when the walk leaves it.
    const auto leaveInside = [this](const std::string& path) {
        // The root is left to the loop after the walk, which closes whatever is still open,
        // innermost first.
        if (open_.size() > 1 && open_.back().root == path) close();
    };

    using Kind = sys::DirectoryWalk::Kind;
    sys::DirectoryWalk walk(root, sys::DirectoryWalk::Order::asListed);
    if (auto boundary = sys::TreeBoundary::of(root)) {
        walk.enterWhere([boundary](std::uint64_t dev, const std::string& path) {
            return boundary->contains(dev, path);
        });
    }
    std::int64_t number = 0;
    while (walk.next()) {
        ++number;
        // Asked at entries 2000, 4000 and so on, so a smaller tree always runs to its end. On a
        // stop, the items this walk finished are dropped, and earlier ones stay.
        if (number % 2000 == 0 && shouldStop()) {
            finished_.resize(finishedBefore);
            open_ = std::move(aside);
            return false;
        }
        const std::string& path = walk.path();
        const bool atRoot = walk.level() == 0;
        bool done = false;
        switch (walk.kind()) {
            case Kind::file:
            case Kind::symlink:
            case Kind::other:
                if (excluded(path)) {
                    if (!atRoot) keptInside();
                } else {
                    const auto st = status(walk.status());
                    if (!atRoot) nest(path, walk.name(), false, st);
                    add(st, false, path);
                    if (!atRoot) leaveInside(path);
                }
                done = atRoot;
                break;
            case Kind::folder: {
                // The root is exempt from the exclusion check. A folder below it that is kept is
                // not entered, and its presence stops the items around it from going whole.
                if (!atRoot && (excluded(path) || sys::Trash::isTrashFolder(path))) {
                    keptInside();
                    walk.skip();
                    break;
                }
                const auto st = status(walk.status());
                if (!atRoot) nest(path, walk.name(), true, st);
                add(st, true, path);
                break;
            }
            case Kind::unreadableFolder:
                // Marked before leaveInside(), because close() reads the flag when it judges the
                // item.
                markUnreliable();
                leaveInside(path);
                done = atRoot;
                break;
            case Kind::noStatus:
                markUnreliable();
                done = atRoot;
                break;
            case Kind::folderDone:
                leaveInside(path);
                done = atRoot;
                break;
            case Kind::cycle:
                break;
        }
        if (done) break;
    }
    while (!open_.empty()) close();
    open_ = std::move(aside);
    return true;
}

std::vector<WasteItem> WasteCollector::takeFinished() {
    // Swapping leaves finished_ empty, so each item is handed out once.
    std::vector<WasteItem> out;
    out.swap(finished_);
    return out;
}

}  // namespace tarnwick
