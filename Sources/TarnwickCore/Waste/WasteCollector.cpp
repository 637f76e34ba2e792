#include "Waste/WasteCollector.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "Platform/DirectoryWalk.hpp"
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

WasteCollector::WasteCollector(WasteMatcher matcher, Clock now, OpenFiles openFiles, std::uint32_t uid)
    : matcher_(std::move(matcher)), now_(std::move(now)), openFiles_(std::move(openFiles)), uid_(uid) {}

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
    item.cutoff = WasteLimits::cutoff(now_(), entry.minAgeDays);
    if (!entry.preferredTool && entry.hasOldFiles()) item.openPaths = openFiles_();
    return item;
}

void WasteCollector::add(const sys::FileStatus& st, bool isDir, const std::string& path) {
    if (!open_) return;
    Open& item = *open_;
    if (st.uid != uid_) item.unreliable = true;
    item.newest = std::max(item.newest, st.modified.sec);
    if (!isDir && st.nlink > 1) {
        const std::pair<std::uint64_t, std::uint64_t> key{st.dev, st.ino};
        if (item.links.count(key)) return;
        if (item.links.size() < WasteLimits::maxLinkMemory) item.links.insert(key);
    }
    const std::int64_t allocated = st.blocks * 512;
    item.bytes += allocated;
    if (isDir) return;
    item.files += 1;
    const auto type = st.mode & S_IFMT;
    const bool old = !item.entry.preferredTool && item.entry.hasOldFiles() && (type == S_IFREG || type == S_IFLNK) &&
                     st.uid == uid_ && st.modified.sec < item.cutoff && !item.openPaths.count(path);
    if (old) {
        item.oldBytes += allocated;
        item.oldFiles += 1;
        item.oldNewest = std::max(item.oldNewest, st.modified.sec);
    }
}

bool WasteCollector::isOpen(const std::string& path) {
    const auto paths = openFiles_();
    if (paths.count(path)) return true;
    const std::string below = path + "/";
    return std::any_of(paths.begin(), paths.end(),
                       [&](const std::string& open) { return open.compare(0, below.size(), below) == 0; });
}

void WasteCollector::close() {
    if (!open_) return;
    Open item = std::move(*open_);
    open_.reset();
    WasteItem candidate;
    candidate.entry = item.entry.id;
    candidate.path = item.root;
    candidate.bytes = item.bytes;
    candidate.files = item.files;
    candidate.newest = item.newest;
    candidate.isDirectory = isFolderStatus(item.rootStat);
    candidate.dev = WasteItem::device(item.rootStat.dev);
    candidate.ino = item.rootStat.ino;
    if (item.entry.preferredTool) {
        finished_.push_back(std::move(candidate));
        return;
    }
    if (item.rootStat.uid != uid_) return;
    const bool whole = !item.unreliable && ::access(collectorParentOf(item.root).c_str(), W_OK | X_OK) == 0 &&
                       item.newest <= item.cutoff && !isOpen(item.root);
    if (whole) {
        finished_.push_back(std::move(candidate));
        return;
    }
    if (candidate.isDirectory && item.entry.hasOldFiles() && item.oldFiles > 0) {
        candidate.bytes = item.oldBytes;
        candidate.files = item.oldFiles;
        candidate.newest = item.oldNewest;
        candidate.oldFilesOnly = true;
        finished_.push_back(std::move(candidate));
    }
}

void WasteCollector::visit(const std::string& path, const std::string& name, const sys::FileStatus& st) {
    if (suppressUnder_) {
        if (PathPolicy::contains(*suppressUnder_, path)) return;
        suppressUnder_.reset();
    }
    const bool isDir = isFolderStatus(st);
    if (!open_) {
        auto claim = matcher_.match(path, name, isDir);
        if (!claim) return;
        open_ = opening(*claim, path, st);
    }
    add(st, isDir, path);
    if (!isDir && open_ && open_->root == path) close();
}

void WasteCollector::leave(const std::string& path) {
    if (suppressUnder_ && *suppressUnder_ == path) suppressUnder_.reset();
    if (open_ && open_->root == path) close();
}

void WasteCollector::markUnreliable() {
    if (open_) open_->unreliable = true;
}

void WasteCollector::resumedInside(const std::string& path, const std::string& name, const Excluded& excluded) {
    if (suppressUnder_ || open_) return;
    auto claim = matcher_.match(path, name, true);
    if (!claim) return;
    collectWhole(path, *claim, excluded, [] { return false; });
    suppressUnder_ = path;
}

bool WasteCollector::collectWhole(const std::string& root, const WasteEntry& entry, const Excluded& excluded,
                                  const ShouldStop& shouldStop) {
    sys::FileStatus rootStatus;
    if (sys::lstat(root, &rootStatus) != 0) return true;
    std::optional<Open> aside = std::move(open_);
    open_ = opening(entry, root, rootStatus);

    using Kind = sys::DirectoryWalk::Kind;
    sys::DirectoryWalk walk(root, sys::DirectoryWalk::Order::asListed);
    std::int64_t number = 0;
    while (walk.next()) {
        ++number;
        if (number % 2000 == 0 && shouldStop()) {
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
                if (!excluded(path)) add(status(walk.status()), false, path);
                done = atRoot;
                break;
            case Kind::folder:
                if (!atRoot && excluded(path)) {
                    walk.skip();
                    break;
                }
                add(status(walk.status()), true, path);
                break;
            case Kind::unreadableFolder:
            case Kind::noStatus:
                markUnreliable();
                done = atRoot;
                break;
            case Kind::folderDone:
                done = atRoot;
                break;
            case Kind::cycle:
                break;
        }
        if (done) break;
    }
    close();
    open_ = std::move(aside);
    return true;
}

std::vector<WasteItem> WasteCollector::takeFinished() {
    std::vector<WasteItem> out;
    out.swap(finished_);
    return out;
}

}  // namespace tarnwick
