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

namespace tarnwick::sys {

namespace {

constexpr std::uint32_t watchMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVED_FROM |
                                    IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW |
                                    IN_EXCL_UNLINK;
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

std::size_t kernelWatchLimit() {
    const int fd = ::open("/proc/sys/fs/inotify/max_user_watches", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char text[32] = {};
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    return n > 0 ? static_cast<std::size_t>(std::strtoull(text, nullptr, 10)) : 0;
}

// Lists one folder without following links: calls `visit` with each entry's
// path and status. False when the folder cannot be opened.
template <class Visit>
bool listFolder(const std::string& dir, Visit visit) {
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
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

namespace {

}  // namespace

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
    inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotify_ < 0) return false;
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) {
        ::close(inotify_);
        inotify_ = -1;
        return false;
    }
    latest_ = nextEventId();
    running_ = true;
    // Watches are in place when start returns, so no change made after it is missed.
    auto initial = std::make_shared<Batch>();
    for (const auto& root : roots_) {
        if (watchTree(root, root, false, *initial) == Tree::missing) waiting_.insert(root);
    }
    awaitRoots(*initial);
    reader_ = std::thread([this, initial] { run(*initial); });
    return true;
}

void FileEventStream::stop() {
    std::lock_guard<std::mutex> hold(stopLock_);
    if (!running_) return;
    const std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    if (reader_.joinable()) reader_.join();
    ::close(inotify_);
    ::close(wake_);
    inotify_ = wake_ = -1;
    folders_.clear();
    waiting_.clear();
    anchors_.clear();
    running_ = false;
}

bool FileEventStream::excluded(const std::string& path) const {
    for (const auto& e : exclusions_) {
        if (within(path, e)) return true;
    }
    return false;
}

std::string FileEventStream::rootOf(const std::string& path) const {
    for (const auto& r : roots_) {
        if (within(path, r)) return r;
    }
    return roots_.empty() ? path : roots_.front();
}

void FileEventStream::dropped(const std::string& root, Batch& out) {
    out.add({root, EventFlag::mustScanSubDirs | EventFlag::kernelDropped, nextEventId()});
}

void FileEventStream::watchLimitReached() {
    if (limitSaid_) return;
    limitSaid_ = true;
    const std::size_t limit = watchLimit_.load();
    if (watchLimitSaid_) watchLimitSaid_(limit != 0 ? limit : kernelWatchLimit());
}

int FileEventStream::addWatch(const std::string& dir, std::uint32_t mask) {
    // The test limit refuses new watches as the kernel does; a folder watched already is no new watch.
    const std::size_t limit = watchLimit_.load();
    const auto names = [&](const auto& entry) { return entry.second == dir; };
    if (limit != 0 && folders_.size() + anchors_.size() >= limit &&
        std::none_of(folders_.begin(), folders_.end(), names) &&
        std::none_of(anchors_.begin(), anchors_.end(), names)) {
        watchLimitReached();
        errno = ENOSPC;
        return -1;
    }
    const int wd = ::inotify_add_watch(inotify_, dir.c_str(), mask);
    if (wd < 0 && errno == ENOSPC) watchLimitReached();
    return wd;
}

FileEventStream::Tree FileEventStream::watchTree(const std::string& top, const std::string& root, bool report,
                                                 Batch& out, std::set<int>* seen) {
    struct stat rootStat {};
    if (::lstat(top.c_str(), &rootStat) != 0 || !S_ISDIR(rootStat.st_mode)) return Tree::missing;
    std::vector<std::string> pending{top};
    while (!pending.empty()) {
        std::string dir = std::move(pending.back());
        pending.pop_back();
        if (excluded(dir)) continue;
        // Watch before listing, so nothing created meanwhile is missed.
        const int wd = addWatch(dir, watchMask);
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
        if (seen) seen->insert(wd);
        listFolder(dir, [&](const std::string& path, const struct stat& st) {
            if (S_ISDIR(st.st_mode)) {
                // Another volume mounted inside is not entered.
                if (st.st_dev == rootStat.st_dev) pending.push_back(path);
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
            if (isFolder(root)) {
                watched = watchTree(root, root, false, out) != Tree::missing;
                // What it holds already is found by a scan of it, as after lost events.
                if (watched) out.add({root, EventFlag::mustScanSubDirs | EventFlag::rootChanged, nextEventId()});
                // A folder that refuses a watch waits for the next events.
                if (watched || isFolder(root)) break;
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
            if (!isFolder(root) && nearestFolder(root) == near) {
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
    waiting_.insert(root);
}

void FileEventStream::repairWatches(Batch& out) {
    shortSince_.reset();
    std::set<int> seen;
    bool complete = true;
    for (const auto& root : roots_) {
        if (waiting_.count(root) != 0) continue;
        const Tree tree = watchTree(root, root, false, out, &seen);
        if (tree == Tree::missing) lostRoot(root);
        if (tree == Tree::full) complete = false;
    }
    // Folders that are gone, or whose path now names another folder. When the
    // limit cut the walk short, only the folders known to be gone.
    for (auto it = folders_.begin(); it != folders_.end();) {
        if (seen.count(it->first) != 0 || (!complete && isFolder(it->second))) {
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
        struct stat rootStat {};
        if (::lstat(root.c_str(), &rootStat) != 0 || !S_ISDIR(rootStat.st_mode)) continue;
        std::vector<std::string> pending{root};
        while (!pending.empty()) {
            std::string dir = std::move(pending.back());
            pending.pop_back();
            if (excluded(dir)) continue;
            listFolder(dir, [&](const std::string& path, const struct stat& st) {
                if (S_ISDIR(st.st_mode)) {
                    if (st.st_dev == rootStat.st_dev) pending.push_back(path);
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
    for (auto it = folders_.begin(); it != folders_.end();) {
        if (within(it->second, dir)) {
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
        if (!pending.empty()) {
            const double wait = lastDelivery + latency_ - monotonicSeconds();
            timeout = wait <= 0 ? 0 : static_cast<int>(wait * 1000) + 1;
        }
        if (shortSince_) {
            const double wait = *shortSince_ + watchRetry_ - monotonicSeconds();
            const int retry = wait <= 0 ? 0 : static_cast<int>(wait * 1000) + 1;
            timeout = timeout < 0 ? retry : std::min(timeout, retry);
        }
        pollfd fds[2] = {{inotify_, POLLIN, 0}, {wake_, POLLIN, 0}};
        const int ready = ::poll(fds, 2, timeout);
        if (ready < 0 && errno != EINTR) break;
        if (fds[1].revents & POLLIN) break;
        if (fds[0].revents & POLLIN) {
            const bool quiet = pending.empty() && monotonicSeconds() - lastDelivery >= latency_;
            readEvents(pending);
            // The first event after a quiet period goes out at once; later ones wait for the latency.
            if (quiet) flush();
        }
        if (shortSince_ && monotonicSeconds() >= *shortSince_ + watchRetry_) {
            // Folders without a watch change unseen: rescans find their changes
            // while the watches are tried again.
            for (const auto& root : roots_) dropped(root, pending);
            repairWatches(pending);
            if (!waiting_.empty()) awaitRoots(pending);
        }
        if (!pending.empty() && monotonicSeconds() - lastDelivery >= latency_) flush();
    }
}

}  // namespace tarnwick::sys
