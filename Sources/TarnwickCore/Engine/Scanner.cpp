/*
 * Walks a list of roots in slices and sorts the files it meets into candidates, recent ones and
 * those passed by. next() runs one slice: openNextRoot() starts a walk for a root, folders are
 * entered, skipped or followed back to the cursor, and files go to handleFile(), which leaves the
 * store lookup in waiting() for last. walkLock_ is held for a whole slice and covers the walk, the
 * cursor and the caches. cancelFlag_ covers the stop flag, walking_ and passBy_ and is held
 * briefly, so other threads can reach those while a slice runs.
 */
#include "Engine/Scanner.hpp"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <limits>
#include <set>
#include <chrono>
#include <cstring>
#include <thread>

#include "Foundation/FormatKnowledge.hpp"
#include "Platform/DirectoryWalk.hpp"
#include "Platform/FileStatus.hpp"
#include "Platform/PathProbe.hpp"
#include "Platform/SysConstants.hpp"
#include "Platform/ThreadPriority.hpp"
#include "Platform/Volume.hpp"
#include "Settings/Eligibility.hpp"

namespace tarnwick {

namespace {

using WalkKind = sys::DirectoryWalk::Kind;

// An absolute path starts with an empty part: "/a/b" gives "", "a", "b". The parts are views into
// the path and must not outlive it.
std::vector<std::string_view> components(std::string_view path) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = path.find('/', start);
        if (slash == std::string_view::npos) {
            parts.push_back(path.substr(start));
            return parts;
        }
        parts.push_back(path.substr(start, slash - start));
        start = slash + 1;
    }
}

bool lowercaseIn(const std::string& ext, const std::unordered_set<std::string>& set) {
    std::string lower = ext;
    // The cast to unsigned char matters: tolower is undefined for the negative values a plain char
    // may hold.
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return set.count(lower) != 0;
}

// The status change time, in nanoseconds since 1970.
std::int64_t changeTime(const struct stat& st) {
    return static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
}

}  // namespace

// Differs from comparing whole strings: "/a-b" is less than "/a/b" as text, since '-' comes before
// '/', but here "a" is less than "a-b", so all of /a comes before /a-b, as in the walk. When one
// path is the beginning of the other, the shorter is less: a folder precedes its contents.
bool Scanner::componentLess(const std::string& a, const std::string& b) {
    const auto pa = components(a);
    const auto pb = components(b);
    const std::size_t n = std::min(pa.size(), pb.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (pa[i] != pb[i]) {
            // string_view compares chars through char_traits<char>, which compares as unsigned.
            return pa[i] < pb[i];
        }
    }
    return pa.size() < pb.size();
}

std::vector<std::string> Scanner::disjoint(const std::vector<std::string>& roots) {
    std::vector<std::string> kept;
    // A root that does not answer (a network or FUSE file system that hangs)
    // is kept as one of its own: a look at how it lies would wait as long.
    const std::set<std::string> hanging =
        roots.size() > 1 ? sys::PathProbe::unanswered(roots, 2.0) : std::set<std::string>{};
    // Reached: equal, or inside and met by the outer walk, by its name or by
    // its folder's (one folder named twice is walked once).
    const auto reached = [&hanging](const std::string& outer, const std::string& inner) {
        // Tested before the hanging roots, so a root listed twice is merged even when it does not
        // answer.
        if (outer == inner) return true;
        if (hanging.count(outer) != 0 || hanging.count(inner) != 0) return false;
        if (PathPolicy::contains(outer, inner)) return sys::TreeBoundary::reaches(outer, inner);
        return sys::TreeBoundary::holds(outer, inner);
    };
    for (const auto& r : roots) {
        if (std::any_of(kept.begin(), kept.end(), [&](const auto& k) { return reached(k, r); })) continue;
        // A later root can take the place of earlier ones: from /a/b, /c, /a the result is /c, /a,
        // provided the walk of /a reaches /a/b. The order is that of the roots that stay.
        std::erase_if(kept, [&](const auto& k) { return reached(r, k); });
        kept.push_back(r);
    }
    return kept;
}

// When the mount or its type is unknown, the answer is the network wording; the local wording
// needs a type it can name.
std::string Scanner::unansweredCause(const std::string& root) {
    const auto mount = sys::mountHolding(root);
    if (!mount || sys::answersFromAfar(mount->fsType) || mount->fsType.empty()) return "a network or FUSE file system?";
    return "a busy local " + mount->fsType + " file system?";
}

Scanner::Scanner(PathPolicy policy, std::shared_ptr<StateStore> store, std::optional<std::vector<std::string>> roots,
                 std::optional<std::string> cursor, std::shared_ptr<WasteCollector> waste)
    : policy_(std::move(policy)), store_(std::move(store)), waste_(std::move(waste)) {
    clock = [] {
        using namespace std::chrono;
        return duration<double>(system_clock::now().time_since_epoch()).count();
    };
    std::vector<std::string> list;
    // Roots given by the caller keep their order; the policy's are sorted into walk order.
    if (roots) {
        list = *roots;
    } else {
        list = policy_.include;
        std::sort(list.begin(), list.end(), componentLess);
    }
    roots_ = disjoint(list);
    if (cursor) {
        // A root inside another is walked after it: the walk was on the innermost root that holds the cursor.
        for (std::size_t i = 0; i < roots_.size(); ++i) {
            if (!PathPolicy::contains(roots_[i], *cursor)) continue;
            // With the roots /a and /a/b and the cursor /a/b/c, both contain it and the longer
            // /a/b wins. The roots before it count as walked. A cursor that no root contains is
            // dropped, and the walk starts at the first root.
            if (cursor_ && roots_[i].size() <= roots_[rootIndex_].size()) continue;
            cursor_ = cursor;
            rootIndex_ = i;
        }
    }
}

Scanner::~Scanner() { closeWalk(); }

// Ends the state that belongs to one root, the moved-in mark included, so that none of it reaches
// the next root. Harmless when no walk is open, as on the first slice.
void Scanner::closeWalk() {
    walk_.reset();
    rootLength_ = 0;
    boundary_.reset();
    movedIn_.clear();
    std::lock_guard<std::mutex> hold(cancelFlag_);
    walking_.clear();
}

std::string Scanner::walking() const {
    std::lock_guard<std::mutex> hold(cancelFlag_);
    return walking_;
}

void Scanner::cancel() {
    std::lock_guard<std::mutex> hold(cancelFlag_);
    // Nothing sets it back: a cancelled scanner stays cancelled, and next() then answers with
    // finished false.
    stop_ = true;
}

void Scanner::passBy(Examined examined) {
    std::lock_guard<std::mutex> hold(cancelFlag_);
    passBy_.push_back(std::move(examined));
}

bool Scanner::stopped() {
    std::lock_guard<std::mutex> hold(cancelFlag_);
    return stop_;
}

bool Scanner::openNextRoot() {
    while (rootIndex_ < roots_.size()) {
        // The index moves on before the root is tested, so it names the next root to open, not the
        // one being walked, and an excluded root is not met again.
        const std::string root = roots_[rootIndex_++];
        {
            // Published before the root is opened, so that walking() can name a root whose file
            // system hangs while it is being opened.
            std::lock_guard<std::mutex> hold(cancelFlag_);
            walking_ = root;
        }
        if (policy_.isExcluded(root)) continue;
        // A cursor counts just in a root that contains it. With the cursor /m/x kept for a root
        // /a, everything below /a would sort before it and be skipped as done.
        if (cursor_ && !PathPolicy::contains(root, *cursor_)) cursor_.reset();
        if (root.empty()) continue;
        walk_ = std::make_unique<sys::DirectoryWalk>(root, sys::DirectoryWalk::Order::byName);
        // A root that is a symbolic link is walked through it; nothing below is
        // followed. Every volume is entered: the boundary decides.
        walk_->followLinkedRoot();
        walk_->enterEveryVolume();
        walk_->refuseLongPaths();
        rootLength_ = root.size();
        boundary_ = sys::TreeBoundary::of(root);
        realRoot_.clear();
        if (std::string real; waste_ && sys::resolvedPath(root, &real) == 0 && real != root) realRoot_ = real;
        return true;
    }
    return false;
}

// One slice. The limit counts candidates alone, not recent files, while maxVisited counts each
// entry the walk reports, the leaving of folders included. finished is set when no root is left to
// open, so a slice that uses up its budget on the last entry leaves that to the next one. The
// calling thread is still at background priority on return.
Scanner::Batch Scanner::next(std::int64_t limit, std::int64_t maxVisited, std::optional<double> deadline,
                             std::int64_t hotCutoff, std::int64_t now, bool filterStored) {
    std::lock_guard<std::mutex> walk(walkLock_);
    // Scans yield the disk to everything the user does.
    sys::applyToCurrentThread(sys::QualityOfService::background);
    Batch batch;
    uid_ = ::getuid();
    {
        std::lock_guard<std::mutex> hold(cancelFlag_);
        // Copied once so that handleFile() can read the list for each file without taking
        // cancelFlag_; a rescan added meanwhile counts from the next slice.
        passBySlice_ = passBy_;
    }
    if (stopped()) {
        batch.resumeAfter = lastFile_;
        if (waste_) batch.waste = waste_->takeFinished();
        return batch;
    }
    for (;;) {
        if (static_cast<std::int64_t>(batch.candidates.size()) >= limit || batch.visited >= maxVisited) break;
        if (!walk_ || !walk_->next()) {
            closeWalk();
            if (!openNextRoot()) {
                batch.finished = true;
                break;
            }
            continue;
        }
        if (onVisit) onVisit();
        // Read before the entry is handled but acted on after it, so even a slice whose deadline
        // has passed moves on by one entry.
        const bool late = deadline && clock() > *deadline;
        ++batch.visited;
        sys::DirectoryWalk& entry = *walk_;
        const std::string& path = entry.path();
        switch (entry.kind()) {
            // While a cursor is set, a folder's place decides. With the cursor /a/m/x, /a/m holds
            // it and is entered without being fed as new; /a/c sorts before it and is skipped
            // whole; /a/z lies after it, which ends the resuming. The test for the slash keeps
            // /a/m from being taken for the holder of a cursor such as /a/mm.
            case WalkKind::folder:
                // Another file system: met as a folder, never entered.
                if (entry.level() > 0 && boundary_ && !boundary_->contains(entry.status().st_dev, path)) entry.skip();
                if (policy_.isExcludedEntry(path)) {
                    entry.skip();
                    // An item holding what a rule keeps cannot go whole.
                    if (waste_ && entry.level() > 0) waste_->keptInside();
                } else if (cursor_ && cursor_->size() > path.size() && cursor_->compare(0, path.size(), path) == 0 &&
                           (*cursor_)[path.size()] == '/') {
                    // The moved-in mark is not part of the cursor, so a resumed walk has to find
                    // it again on the folders that lead there.
                    noteMovedIn(entry, path);
                    // The cursor lies inside: descend without treating the folder itself. A
                    // claimed folder is measured whole now, its earlier part being unknown.
                    if (waste_) {
                        waste_->resumedInside(wastePath(path), entry.name(),
                                              [this](const std::string& p) { return policy_.isExcluded(p); });
                    }
                } else if (cursor_ && componentLess(path, *cursor_)) {
                    entry.skip();  // walked completely before
                } else {
                    cursor_.reset();
                    noteMovedIn(entry, path);
                    feed(entry);
                }
                break;
            case WalkKind::other:
            case WalkKind::symlink:
                if (!(cursor_ && componentLess(path, *cursor_))) {
                    cursor_.reset();
                    // Links and special files are never candidates; they go to the collector
                    // alone.
                    if (waste_ && !policy_.isExcluded(path)) feed(entry);
                }
                break;
            case WalkKind::file:
                handleFile(entry.status(), path, batch, hotCutoff, now, filterStored);
                break;
            case WalkKind::folderDone:
                leaveMovedIn(path);
                if (waste_) waste_->leave(wastePath(path));
                break;
            // Closed like a finished folder, but its contents are unknown, so the collector is
            // told that its measure cannot be relied on.
            case WalkKind::unreadableFolder:
                leaveMovedIn(path);
                if (entry.error() == ENAMETOOLONG) batch.tooLong.push_back(path);
                if (waste_) {
                    waste_->markUnreliable();
                    waste_->leave(wastePath(path));
                }
                break;
            case WalkKind::noStatus:
                if (entry.error() == ENAMETOOLONG) batch.tooLong.push_back(path);
                if (waste_) waste_->markUnreliable();
                break;
            case WalkKind::cycle:
                break;
        }
        if (stopped() || late) break;
    }
    batch.resumeAfter = lastFile_;
    if (waste_) batch.waste = waste_->takeFinished();
    return batch;
}

void Scanner::noteMovedIn(const sys::DirectoryWalk& walk, const std::string& path) {
    // The outermost changed folder is enough: its mark covers everything below until the walk
    // leaves it, so deeper ones are not noted. A folder that merely gained or lost a name also
    // matches, which costs some extra examining.
    if (!changedSince || !movedIn_.empty()) return;
    // A watched root's own time changes with every name made in it: counted,
    // it would have every rescan examine every file.
    if (std::find(policy_.include.begin(), policy_.include.end(), path) != policy_.include.end()) return;
    if (changeTime(walk.status()) >= *changedSince) movedIn_ = path;
}

void Scanner::leaveMovedIn(const std::string& path) {
    if (!movedIn_.empty() && path == movedIn_) movedIn_.clear();
}

void Scanner::feed(const sys::DirectoryWalk& walk) {
    if (!waste_) return;
    waste_->visit(wastePath(walk.path()), walk.name(), WasteCollector::status(walk.status()));
}

const std::string& Scanner::wastePath(const std::string& path) {
    if (realRoot_.empty() || rootLength_ == 0) return path;
    // Every path of the walk starts with the root as given.
    wastePath_.assign(realRoot_);
    // With the root /home/link standing for /data/real, rootLength_ is 10 and /home/link/a/b
    // becomes /data/real/a/b. The result may lie in the shared buffer wastePath_, so it holds
    // until the next call.
    wastePath_.append(path, std::min(rootLength_, path.size()), std::string::npos);
    return wastePath_;
}

void Scanner::handleFile(const struct ::stat& st, const std::string& path, Batch& batch, std::int64_t hotCutoff,
                         std::int64_t now, bool filterStored) {
    if (cursor_) {
        if (path == *cursor_ || componentLess(path, *cursor_)) return;  // handled before
        cursor_.reset();
    }
    // Set before the tests below, so files that are passed by move the resuming point too.
    lastFile_ = path;
    const std::int64_t changed = changeTime(st);
    if (changedSince && changed < *changedSince && movedIn_.empty()) return;
    const bool excluded = policy_.isExcluded(path);
    // Comes before the tests for compression, so a file that is small, already compressed or left
    // to a rescan still reaches the collector.
    if (!excluded) feed(*walk_);
    // Examined by a rescan that covers it, unless it changed since that one began.
    if (std::any_of(passBySlice_.begin(), passBySlice_.end(), [&](const Examined& examined) {
            // The range is half open: with from 100 and until 200, a change at 100 or 199 leaves
            // the file to the rescan, one at 200 is examined here.
            return changed < examined.until && (!examined.from || changed >= *examined.from) &&
                   PathPolicy::contains(examined.root, path);
        })) {
        return;
    }

    if (auto ext = FormatKnowledge::pathExtension(path); ext && ext->size() <= 10) {
        if (lowercaseIn(*ext, FormatKnowledge::compressedExtensions())) return;
    }
    if (excluded) return;
    if (st.st_size < policy_.minSize) return;
    if (st.st_nlink != 1) return;
    // The flags word lives partly in the platform layer's own record; ask it
    // only for files that passed the cheap tests.
    sys::FileStatus status;
    if (sys::lstat(path, &status) != 0) {
        if (errno == ENAMETOOLONG) batch.tooLong.push_back(path);
        return;
    }
    if (status.flags & sys::SF_DATALESS) return;
    if (st.st_uid != uid_) return;
    // Names the flags that may be set, so any other bit rules the file out, including one this
    // code does not know. SF_DATALESS has already returned above.
    constexpr std::uint32_t disallowed = ~(sys::UF_NODUMP | sys::UF_COMPRESSED | sys::UF_HIDDEN | sys::SF_DATALESS);
    if (status.flags & disallowed) return;
    if (Eligibility::writeRefused(path)) return;
    if (Eligibility::alreadyCompressed(status.flags, path)) return;
    if (policy_.rules.skips(path, static_cast<std::int64_t>(st.st_size), static_cast<std::uint16_t>(st.st_mode))) {
        return;
    }
    // The store is asked last, for files that passed everything else, since this takes its lock
    // and may run queries.
    const Waiting stored = filterStored ? waiting(path, now) : Waiting::no;
    if (stored == Waiting::queued) return;
    // Its queue entry may have gone (the queue is trimmed oldest first): queued
    // again, it comes due when its back-off ends.
    if (stored == Waiting::backedOff || static_cast<std::int64_t>(st.st_mtim.tv_sec) > hotCutoff) {
        batch.recent.push_back({path, static_cast<std::int64_t>(st.st_mtim.tv_sec)});
    } else {
        batch.candidates.push_back(path);
    }
}

// Files of one folder often follow one another, so the folder's id is kept from call to call;
// "/a/b.txt" splits into "/a" and "b.txt", "/a" into "/" and "a". A folder without an id has no
// queue rows to look for, and just the back-off, kept by the hash of the whole path, is asked.
Scanner::Waiting Scanner::waiting(const std::string& path, std::int64_t now) {
    const std::size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : slash == 0 ? "/" : path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    // Held across the id, the queue and the back-off, so that the three answers belong to the same
    // moment.
    std::lock_guard<std::mutex> hold(store_->lock());
    if (!dirCache_ || dirCache_->first != folder) {
        std::optional<std::int64_t> id;
        try {
            id = store_->_dirID(folder, false);
        } catch (const std::exception&) {
            id.reset();
        }
        dirCache_ = std::make_pair(folder, id);
    }
    try {
        if (dirCache_->second) {
            bool hot = false;
            store_->db().query("SELECT 1 FROM hot WHERE dir_id=? AND name=?", {*dirCache_->second, name},
                               [&](const SQLiteDB::Row&) { hot = true; });
            if (hot) return Waiting::queued;
        }
        return now < store_->backoffUntil(store_->hasher().hash(path)) ? Waiting::backedOff : Waiting::no;
    } catch (const std::exception&) {
        // A store that fails counts as not waiting: the file is offered again rather than lost.
        return Waiting::no;
    }
}

std::int64_t Scanner::run(const std::function<void(std::int64_t)>& progress) {
    std::int64_t total = 0;
    for (;;) {
        // The highest cutoff makes no file recent, and without filterStored the store is not
        // asked, so the time 0 is never used. A slice ends at 500 candidates or 20000 entries.
        Batch batch = next(500, 20000, std::numeric_limits<std::int64_t>::max(), 0, false);
        total += static_cast<std::int64_t>(batch.candidates.size());
        if (progress) progress(total);
        // After a cancel the total covers just what was found until then.
        if (batch.finished || stopped()) return total;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

}  // namespace tarnwick
