#include "Platform/FileEventStream.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <unordered_map>
#include <utility>

#include "Platform/Volume.hpp"

namespace tarnwick::sys {

namespace {

constexpr std::uint32_t watchMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVED_FROM |
                                    IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW |
                                    IN_EXCL_UNLINK;
// A root is watched through a symbolic link that names it.
constexpr std::uint32_t rootMask = watchMask & ~IN_DONT_FOLLOW;
// A folder above a missing root only tells when something appears in it or it
// goes itself; added to the mask it may have as a folder of a tree.
constexpr std::uint32_t anchorMask =
    IN_CREATE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW | IN_MASK_ADD;

double monotonicSeconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

std::string trimmed(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

bool within(const std::string& path, const std::string& dir) {
    if (dir == "/") return !path.empty() && path[0] == '/';
    return path == dir || (path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/');
}

std::string join(const std::string& dir, const char* name) { return dir == "/" ? "/" + std::string(name) : dir + "/" + name; }

bool isFolder(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string parentOf(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
}

// The deepest folder that exists above path.
std::string nearestFolder(const std::string& path) {
    std::string dir = parentOf(path);
    while (dir != "/" && !isFolder(dir)) dir = parentOf(dir);
    return dir;
}

// Whether a root names a folder now, through a symbolic link too; its status.
bool rootFolder(const std::string& root, struct stat* st) {
    return ::stat(root.c_str(), st) == 0 && S_ISDIR(st->st_mode);
}

bool rootFolder(const std::string& root) {
    struct stat st {};
    return rootFolder(root, &st);
}

double secondsUntil(double when) { return when - monotonicSeconds(); }

// A poll timeout in milliseconds for a wait of that many seconds.
int timeoutFor(double seconds) { return seconds <= 0 ? 0 : static_cast<int>(seconds * 1000) + 1; }

// Lists one folder, without following a link unless `follow` (a linked
// root): calls `visit` with each entry's path and status. False when the
// folder cannot be opened.
template <class Visit>
bool listFolder(const std::string& dir, bool follow, Visit visit) {
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
    if (dfd < 0) return false;
    DIR* d = ::fdopendir(dfd);
    if (!d) {
        ::close(dfd);
        return false;
    }
    while (dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        struct stat st {};
        if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        visit(join(dir, e->d_name), st);
    }
    ::closedir(d);
    return true;
}

// The mount points of the mount table with their devices.
std::set<std::pair<std::string, std::uint64_t>> mountPoints() {
    std::set<std::pair<std::string, std::uint64_t>> out;
    for (const auto& entry : mountTable()) out.emplace(entry.path, entry.dev);
    return out;
}

}  // namespace

// Events of one batch, merged per path in the order paths first appeared, as
// the macOS stream coalesces them.
class FileEventStream::Batch {
public:
    void add(StreamEvent e) {
        auto it = index_.find(e.path);
        // A move stays an event of its own, in its place among the others:
        // merged into an earlier event of the path, it would come before
        // moves it follows. Later events of the path merge into it.
        if (it == index_.end() || !e.renamedFrom.empty()) {
            index_[e.path] = events_.size();
            events_.push_back(std::move(e));
            return;
        }
        auto& existing = events_[it->second];
        existing.flags |= e.flags;
        existing.id = std::max(existing.id, e.id);
    }
    bool empty() const { return events_.empty(); }
    std::vector<StreamEvent> take() {
        index_.clear();
        return std::exchange(events_, {});
    }

private:
    std::vector<StreamEvent> events_;
    std::unordered_map<std::string, std::size_t> index_;
};

std::uint32_t flagsForInotifyMask(std::uint32_t mask) {
    if (mask & IN_Q_OVERFLOW) return EventFlag::mustScanSubDirs | EventFlag::kernelDropped;
    std::uint32_t change = 0;
    if (mask & IN_CREATE) change |= EventFlag::itemCreated;
    if (mask & IN_DELETE) change |= EventFlag::itemRemoved;
    if (mask & (IN_MOVED_FROM | IN_MOVED_TO)) change |= EventFlag::itemRenamed;
    if (mask & (IN_MODIFY | IN_CLOSE_WRITE)) change |= EventFlag::itemModified;
    if (mask & IN_ATTRIB) change |= EventFlag::itemInodeMetaMod;
    if (change == 0) return 0;
    return change | ((mask & IN_ISDIR) ? EventFlag::itemIsDir : EventFlag::itemIsFile);
}

std::uint64_t FileEventStream::nextEventId() {
    static std::atomic<std::uint64_t> last{0};
    using namespace std::chrono;
    const auto now = static_cast<std::uint64_t>(duration_cast<microseconds>(system_clock::now().time_since_epoch()).count());
    std::uint64_t seen = last.load();
    for (;;) {
        const std::uint64_t next = std::max(seen + 1, now);
        if (last.compare_exchange_weak(seen, next)) return next;
    }
}

FileEventStream::FileEventStream(std::vector<std::string> roots, std::optional<std::uint64_t> since, double latencySeconds,
                                 std::vector<std::string> exclusions, Deliver deliver)
    : since_(since), latency_(latencySeconds), deliver_(std::move(deliver)) {
    for (auto& r : roots) roots_.push_back(trimmed(std::move(r)));
    for (auto& e : exclusions) exclusions_.push_back(trimmed(std::move(e)));
}

FileEventStream::~FileEventStream() { stop(); }

bool FileEventStream::start() {
    std::lock_guard<std::mutex> hold(stopLock_);
    if (running_) return true;
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) return false;
    latest_ = nextEventId();
    running_ = true;
    // Watches are in place when start returns, so no change made after it is missed.
    auto initial = std::make_shared<Batch>();
    if (openInstance()) {
        watchRoots(*initial);
    } else {
        // Without an instance nothing is seen: rescans at each retry find what changed.
        shortSince_ = monotonicSeconds();
    }
    reader_ = std::thread([this, initial] { run(*initial); });
    return true;
}

void FileEventStream::stop() {
    std::lock_guard<std::mutex> hold(stopLock_);
    if (!running_) return;
    const std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    if (reader_.joinable()) reader_.join();
    for (int* fd : {&inotify_, &wake_, &mountInfo_}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
    folders_.clear();
    waiting_.clear();
    anchors_.clear();
    rootIds_.clear();
    boundaries_.clear();
    running_ = false;
}

bool FileEventStream::openInstance() {
    inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotify_ >= 0) return true;
    const int refused = errno;
    // EMFILE is also the process's own limit of open files: then no limit of inotify's is to blame.
    bool instances = refused == EMFILE || refused == ENFILE || refused == ENOMEM;
    if (refused == EMFILE) {
        const int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (probe < 0) instances = false;
        else ::close(probe);
    }
    if (instances) limitReached(InotifyLimit::Kind::instances);
    return false;
}

void FileEventStream::watchRoots(Batch& out) {
    mounts_ = mountPoints();
    if (mountInfo_ < 0) mountInfo_ = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    for (const auto& root : roots_) {
        if (watchTree(root, root, false, out) == Tree::missing) waiting_.insert(root);
    }
    awaitRoots(out);
    nextRootCheck_ = monotonicSeconds() + rootCheckEvery_;
}

bool FileEventStream::excluded(const std::string& path) const {
    for (const auto& e : exclusions_) {
        if (within(path, e)) return true;
    }
    return false;
}

std::string FileEventStream::rootOf(const std::string& path) const {
    const std::string* found = nullptr;
    for (const auto& r : roots_) {
        if (within(path, r) && (!found || r.size() > found->size())) found = &r;
    }
    if (found) return *found;
    return roots_.empty() ? path : roots_.front();
}

void FileEventStream::dropped(const std::string& root, Batch& out) {
    out.add({root, EventFlag::mustScanSubDirs | EventFlag::kernelDropped, nextEventId()});
}

void FileEventStream::limitReached(InotifyLimit::Kind kind) {
    if (!said_.insert(kind).second) return;
    InotifyLimit limit = InotifyLimit::inForce(kind);
    if (const std::size_t own = watchLimit_.load(); own != 0 && kind == InotifyLimit::Kind::watches) limit.value = own;
    if (limitSaid_) limitSaid_(limit);
}

int FileEventStream::addWatch(const std::string& dir, std::uint32_t mask) {
    // The test limit refuses new watches as the kernel does; a folder watched already is no new watch.
    const std::size_t limit = watchLimit_.load();
    const auto names = [&](const auto& entry) { return entry.second == dir; };
    if (limit != 0 && folders_.size() + anchors_.size() >= limit &&
        std::none_of(folders_.begin(), folders_.end(), names) &&
        std::none_of(anchors_.begin(), anchors_.end(), names)) {
        limitReached(InotifyLimit::Kind::watches);
        errno = ENOSPC;
        return -1;
    }
    const int wd = ::inotify_add_watch(inotify_, dir.c_str(), mask);
    if (wd < 0 && errno == ENOSPC) limitReached(InotifyLimit::Kind::watches);
    return wd;
}

FileEventStream::Tree FileEventStream::watchTree(const std::string& top, const std::string& root, bool report,
                                                 Batch& out, std::set<int>* seen) {
    const bool isRoot = top == root;
    struct stat topStat {};
    if (isRoot ? !rootFolder(root, &topStat) : (::lstat(top.c_str(), &topStat) != 0 || !S_ISDIR(topStat.st_mode))) {
        return Tree::missing;
    }
    if (isRoot || boundaries_.count(root) == 0) {
        auto boundary = TreeBoundary::of(root);
        if (!boundary) return isRoot ? Tree::missing : Tree::watched;
        boundaries_.insert_or_assign(root, *boundary);
    }
    const TreeBoundary& boundary = boundaries_.at(root);
    // A volume of another file system is no part of the tree (a root of its own when listed).
    if (!isRoot && !boundary.contains(topStat.st_dev, top)) return Tree::watched;
    std::vector<std::string> pending{top};
    while (!pending.empty()) {
        std::string dir = std::move(pending.back());
        pending.pop_back();
        if (excluded(dir)) continue;
        const bool atRoot = dir == root;
        // Watch before listing, so nothing created meanwhile is missed.
        const int wd = addWatch(dir, atRoot ? rootMask : watchMask);
        if (wd < 0) {
            if (errno == ENOSPC || errno == ENOMEM) {
                dropped(root, out);
                if (!shortSince_) shortSince_ = monotonicSeconds();
                return Tree::full;
            }
            if (dir == top) return Tree::missing;
            continue;  // vanished or unreadable: nothing to watch
        }
        folders_[wd] = dir;
        if (atRoot) rootIds_[root] = {topStat.st_dev, topStat.st_ino};
        if (seen) seen->insert(wd);
        listFolder(dir, atRoot, [&](const std::string& path, const struct stat& st) {
            if (S_ISDIR(st.st_mode)) {
                if (boundary.contains(st.st_dev, path)) pending.push_back(path);
            } else if (report && S_ISREG(st.st_mode) && !excluded(path)) {
                out.add({path, EventFlag::itemCreated | EventFlag::itemIsFile, nextEventId()});
            }
        });
    }
    return Tree::watched;
}

void FileEventStream::awaitRoots(Batch& out) {
    std::map<int, std::string> anchors;
    std::set<int> added;
    for (auto it = waiting_.begin(); it != waiting_.end();) {
        const std::string root = *it;
        bool watched = false;
        // Watch the nearest folder above, then look again: a folder made on the
        // way meanwhile moves the watch one step down. Bounded, as folders may
        // come and go all the time.
        for (int step = 0; step < 256; ++step) {
            if (rootFolder(root)) {
                watched = watchTree(root, root, false, out) != Tree::missing;
                // What it holds already is found by a scan of it, as after lost events.
                if (watched) out.add({root, EventFlag::mustScanSubDirs | EventFlag::rootChanged, nextEventId()});
                // A folder that refuses a watch waits for the next events.
                if (watched || rootFolder(root)) break;
                continue;
            }
            const std::string near = nearestFolder(root);
            const int wd = addWatch(near, anchorMask);
            if (wd < 0) {
                // Tried again with the next events, or later when it is the limit.
                if (errno == ENOSPC && !shortSince_) shortSince_ = monotonicSeconds();
                break;
            }
            added.insert(wd);
            if (!rootFolder(root) && nearestFolder(root) == near) {
                anchors[wd] = near;
                break;
            }
        }
        it = watched ? waiting_.erase(it) : std::next(it);
    }
    // Watches no waiting root needs any more go, unless they watch a folder of the trees.
    for (const auto& [wd, dir] : anchors_) added.insert(wd);
    for (const int wd : added) {
        if (anchors.count(wd) == 0 && folders_.count(wd) == 0) ::inotify_rm_watch(inotify_, wd);
    }
    anchors_ = std::move(anchors);
}

void FileEventStream::lostRoot(const std::string& root) {
    forgetWatchedTree(root);
    rootIds_.erase(root);
    waiting_.insert(root);
}

void FileEventStream::verifyRoots(Batch& out) {
    for (const auto& root : roots_) {
        const auto known = rootIds_.find(root);
        if (known == rootIds_.end() || waiting_.count(root) != 0) continue;
        struct stat st {};
        if (rootFolder(root, &st) && std::pair<std::uint64_t, std::uint64_t>{st.st_dev, st.st_ino} == known->second) {
            continue;
        }
        // Another folder, or none: the old one is out of the trees now.
        out.add({root, EventFlag::rootChanged, nextEventId()});
        lostRoot(root);
    }
    if (!waiting_.empty()) awaitRoots(out);
}

void FileEventStream::mountsChanged(Batch& out) {
    auto now = mountPoints();
    std::set<std::string> changed;
    for (const auto& mount : now)
        if (mounts_.count(mount) == 0) changed.insert(mount.first);
    for (const auto& mount : mounts_)
        if (now.count(mount) == 0) changed.insert(mount.first);
    mounts_ = std::move(now);
    verifyRoots(out);
    // A volume mounted or unmounted inside a watched tree: the tree is
    // watched as it is now, and what came into it scanned.
    std::set<std::string> trees;
    std::vector<std::pair<std::string, std::string>> arrived;  // (folder, root)
    for (const auto& point : changed) {
        const std::string root = rootOf(point);
        if (point == root || !within(point, root) || rootIds_.count(root) == 0) continue;
        trees.insert(root);
        arrived.emplace_back(point, root);
    }
    if (trees.empty()) return;
    repairWatches(out, trees);
    for (const auto& [point, root] : arrived) {
        struct stat st {};
        const auto boundary = boundaries_.find(root);
        if (::lstat(point.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && boundary != boundaries_.end() &&
            boundary->second.contains(st.st_dev, point)) {
            out.add({point, EventFlag::mustScanSubDirs | EventFlag::rootChanged, nextEventId()});
        }
    }
}

void FileEventStream::repairWatches(Batch& out, const std::set<std::string>& only) {
    if (only.empty()) shortSince_.reset();
    std::set<int> seen;
    bool complete = true;
    for (const auto& root : roots_) {
        if (waiting_.count(root) != 0 || (!only.empty() && only.count(root) == 0)) continue;
        const Tree tree = watchTree(root, root, false, out, &seen);
        if (tree == Tree::missing) lostRoot(root);
        if (tree == Tree::full) complete = false;
    }
    // Folders that are gone, or whose path now names another folder. When the
    // limit cut the walk short, only the folders known to be gone.
    for (auto it = folders_.begin(); it != folders_.end();) {
        const bool repaired = only.empty() || only.count(rootOf(it->second)) != 0;
        if (!repaired || seen.count(it->first) != 0 || (!complete && isFolder(it->second))) {
            ++it;
            continue;
        }
        if (anchors_.count(it->first) == 0) ::inotify_rm_watch(inotify_, it->first);
        it = folders_.erase(it);
    }
}

void FileEventStream::replayHistory(Batch& out) {
    // Linux keeps no event history: what changed since the stored identifier
    // is what has a newer change time.
    const std::uint64_t since = *since_;
    for (const auto& root : roots_) {
        const auto boundary = TreeBoundary::of(root);
        if (!boundary) continue;
        std::vector<std::string> pending{root};
        while (!pending.empty()) {
            std::string dir = std::move(pending.back());
            pending.pop_back();
            if (excluded(dir)) continue;
            listFolder(dir, dir == root, [&](const std::string& path, const struct stat& st) {
                if (S_ISDIR(st.st_mode)) {
                    if (boundary->contains(st.st_dev, path)) pending.push_back(path);
                    return;
                }
                if (!S_ISREG(st.st_mode) || excluded(path)) return;
                const std::uint64_t changed = static_cast<std::uint64_t>(st.st_ctim.tv_sec) * 1'000'000ULL +
                                              static_cast<std::uint64_t>(st.st_ctim.tv_nsec) / 1000ULL;
                if (changed > since) out.add({path, EventFlag::itemModified | EventFlag::itemIsFile, nextEventId()});
            });
        }
    }
    out.add({"", EventFlag::historyDone, nextEventId()});
}

void FileEventStream::renameWatchedTree(const std::string& from, const std::string& to) {
    for (auto& [wd, dir] : folders_) {
        if (within(dir, from)) dir = to + dir.substr(from.size());
    }
}

void FileEventStream::forgetWatchedTree(const std::string& dir) {
    // Another root inside keeps its own watches: it is verified on its own.
    std::vector<std::string> inner;
    for (const auto& [root, id] : rootIds_) {
        if (root != dir && within(root, dir)) inner.push_back(root);
    }
    for (auto it = folders_.begin(); it != folders_.end();) {
        const bool ours = within(it->second, dir) &&
                          std::none_of(inner.begin(), inner.end(), [&](const auto& r) { return within(it->second, r); });
        if (ours) {
            if (anchors_.count(it->first) == 0) ::inotify_rm_watch(inotify_, it->first);
            it = folders_.erase(it);
        } else {
            ++it;
        }
    }
}

void FileEventStream::readEvents(Batch& out) {
    alignas(inotify_event) char buffer[64 * 1024];
    // cookie -> what was moved away: its path, whether a folder, its flags
    struct MovedAway {
        std::string path;
        bool folder = false;
        std::uint32_t flags = 0;
    };
    std::map<std::uint32_t, MovedAway> movedFrom;
    bool lost = false;
    bool unmounted = false;
    for (;;) {
        const ssize_t n = ::read(inotify_, buffer, sizeof buffer);
        if (n <= 0) break;
        for (char* p = buffer; p < buffer + n;) {
            const auto* ev = reinterpret_cast<const inotify_event*>(p);
            p += sizeof(inotify_event) + ev->len;
            if (ev->mask & IN_Q_OVERFLOW) {
                for (const auto& root : roots_) dropped(root, out);
                lost = true;
                continue;
            }
            auto folder = folders_.find(ev->wd);
            if (folder == folders_.end()) continue;
            if (ev->mask & IN_UNMOUNT) unmounted = true;
            if (ev->mask & IN_IGNORED) {
                const std::string dir = folder->second;
                folders_.erase(folder);
                for (const auto& root : roots_) {
                    if (root == dir) lostRoot(root);
                }
                continue;
            }
            const std::string dir = folder->second;
            const std::string path = ev->len > 0 && ev->name[0] ? join(dir, ev->name) : dir;
            if (ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
                for (const auto& root : roots_) {
                    if (root != path) continue;
                    out.add({root, EventFlag::rootChanged, nextEventId()});
                    // Its path is what is watched: the tree's watches go until a folder is there again.
                    lostRoot(root);
                }
                continue;
            }
            if (excluded(path)) continue;
            const bool folderEvent = (ev->mask & IN_ISDIR) != 0;
            if (ev->mask & IN_MOVED_FROM) {
                // Said with its other half, when that comes: one move inside the trees.
                movedFrom[ev->cookie] = {path, folderEvent, flagsForInotifyMask(ev->mask)};
                continue;
            }
            std::string renamedFrom;
            if (ev->mask & IN_MOVED_TO) {
                auto from = movedFrom.find(ev->cookie);
                if (from != movedFrom.end()) {
                    renamedFrom = std::move(from->second.path);
                    movedFrom.erase(from);
                }
            }
            if (folderEvent) {
                if (!renamedFrom.empty()) {
                    renameWatchedTree(renamedFrom, path);
                } else if (ev->mask & (IN_MOVED_TO | IN_CREATE)) {
                    watchTree(path, rootOf(path), true, out);
                }
            }
            if (const std::uint32_t flags = flagsForInotifyMask(ev->mask)) {
                out.add({path, flags, nextEventId(), std::move(renamedFrom)});
            }
        }
    }
    // Moved out of the watched trees: gone from them. A folder's watches
    // would report stale paths.
    for (const auto& [cookie, away] : movedFrom) {
        if (away.folder) forgetWatchedTree(away.path);
        if (away.flags != 0) out.add({away.path, away.flags | EventFlag::itemRemoved, nextEventId()});
    }
    if (lost) repairWatches(out);
    if (unmounted) mountsChanged(out);
    if (!waiting_.empty()) awaitRoots(out);
}

void FileEventStream::run(Batch& pending) {
    if (since_) replayHistory(pending);

    double lastDelivery = -1e300;
    auto flush = [&] {
        if (pending.empty()) return;
        auto events = pending.take();
        for (const auto& e : events) latest_ = std::max(latest_.load(), e.id);
        deliver_(std::move(events));
        lastDelivery = monotonicSeconds();
    };
    flush();

    for (;;) {
        int timeout = -1;
        const auto atMost = [&](double seconds) {
            const int wait = timeoutFor(seconds);
            timeout = timeout < 0 ? wait : std::min(timeout, wait);
        };
        if (!pending.empty()) atMost(lastDelivery + latency_ - monotonicSeconds());
        if (shortSince_) atMost(secondsUntil(*shortSince_ + watchRetry_));
        if (inotify_ >= 0) atMost(secondsUntil(nextRootCheck_));
        pollfd fds[3] = {{inotify_, POLLIN, 0}, {wake_, POLLIN, 0}, {mountInfo_, POLLPRI, 0}};
        const int ready = ::poll(fds, 3, timeout);
        if (ready < 0 && errno != EINTR) break;
        if (fds[1].revents & POLLIN) break;
        const bool quiet = pending.empty() && monotonicSeconds() - lastDelivery >= latency_;
        if (fds[0].revents & POLLIN) readEvents(pending);
        if (inotify_ >= 0 && (fds[2].revents & (POLLPRI | POLLERR))) mountsChanged(pending);
        if (inotify_ >= 0 && monotonicSeconds() >= nextRootCheck_) {
            verifyRoots(pending);
            nextRootCheck_ = monotonicSeconds() + rootCheckEvery_;
        }
        // The first event after a quiet period goes out at once; later ones wait for the latency.
        if (quiet) flush();
        if (shortSince_ && monotonicSeconds() >= *shortSince_ + watchRetry_) {
            // Folders without a watch change unseen: rescans find their changes
            // while the watches, or an instance, are tried again.
            for (const auto& root : roots_) dropped(root, pending);
            if (inotify_ < 0) {
                if (openInstance()) {
                    shortSince_.reset();
                    watchRoots(pending);
                } else {
                    shortSince_ = monotonicSeconds();
                }
            } else {
                repairWatches(pending);
                if (!waiting_.empty()) awaitRoots(pending);
            }
        }
        if (!pending.empty() && monotonicSeconds() - lastDelivery >= latency_) flush();
    }
}

}  // namespace tarnwick::sys
