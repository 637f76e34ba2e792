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
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "Platform/FaultInjection.hpp"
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
// A folder a root's path goes through tells when a name in it comes, goes,
// moves or changes its mode, or it goes itself: the path may name another
// folder then. It follows a link, as the path does.
constexpr std::uint32_t pathMask = IN_CREATE | IN_DELETE | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF |
                                   IN_MOVE_SELF | IN_ONLYDIR | IN_MASK_ADD;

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

double secondsUntil(double when) { return when - monotonicSeconds(); }

// A poll timeout in milliseconds for a wait of that many seconds.
int timeoutFor(double seconds) { return seconds <= 0 ? 0 : static_cast<int>(seconds * 1000) + 1; }

// Lists the open folder `dfd` (and closes it): calls `visit` with each
// entry's path below `dir` and status. False when the listing failed before
// its end: what it visited is only part of the folder.
template <class Visit>
bool listFolder(int dfd, const std::string& dir, Visit visit) {
    DIR* d = ::fdopendir(dfd);
    if (!d) {
        ::close(dfd);
        return false;
    }
    int error = 0;
    for (;;) {
        // readdir tells its end from its failure only by errno.
        errno = 0;
        dirent* e = detail::injectedFault(FaultKind::folderRead) ? nullptr : ::readdir(d);
        if (!e) {
            error = errno;
            break;
        }
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        struct stat st {};
        if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        visit(join(dir, e->d_name), st);
    }
    ::closedir(d);
    return error == 0;
}

// Lists one folder, without following a link unless `follow` (a linked
// root): calls `visit` with each entry's path and status. False when the
// folder cannot be opened or listed to its end.
template <class Visit>
bool listFolder(const std::string& dir, bool follow, Visit visit) {
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
    if (dfd < 0) return false;
    return listFolder(dfd, dir, std::move(visit));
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
        // The batch lives as long as the stream: cleared, the index would keep
        // the buckets of the largest burst for good.
        index_ = {};
        return std::exchange(events_, {});
    }

private:
    std::vector<StreamEvent> events_;
    std::unordered_map<std::string, std::size_t> index_;
};

// The looks at the roots under way and their answers.
struct FileEventStream::Looks {
    struct Look {
        bool underWay = false;
        // Asked for while under way: the path may change after the look read
        // it, so the look answers and then reads it again.
        bool again = false;
        double askedAt = 0;
        bool answered = false;
        RootAnswer answer;
    };
    std::mutex lock;
    std::condition_variable answered;  // a look answered
    int wake = -1;  // the reader's eventfd, a descriptor of its own
    std::map<std::string, Look> byRoot;
    std::function<void(const std::string&)> readHook;

    Looks() = default;
    Looks(const Looks&) = delete;
    Looks& operator=(const Looks&) = delete;
    ~Looks() {
        if (wake >= 0) ::close(wake);
    }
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
    stopping_ = false;
    running_ = true;
    looks_ = std::make_shared<Looks>();
    looks_->wake = ::fcntl(wake_, F_DUPFD_CLOEXEC, 0);
    looks_->readHook = readHook_;
    saidSlow_.clear();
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
    stopping_ = true;
    const std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    if (reader_.joinable()) reader_.join();
    for (int* fd : {&inotify_, &wake_, &mountInfo_}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
    folders_.clear();
    unfinished_.clear();
    waiting_.clear();
    anchors_.clear();
    anchorOf_.clear();
    pathWatches_.clear();
    onPaths_.clear();
    rootIds_.clear();
    boundaries_.clear();
    looks_.reset();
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

bool FileEventStream::holdReadingForTesting(bool held) {
    {
        std::lock_guard<std::mutex> hold(heldLock_);
        held_ = held;
        readerHeld_ = false;
    }
    {
        std::lock_guard<std::mutex> hold(stopLock_);
        if (!running_ || wake_ < 0) return !held;
        const std::uint64_t two = 2;
        (void)!::write(wake_, &two, sizeof two);
    }
    // Held only once the reader waits without the instance: one already in
    // its wait would read the first of the changes that follow on its own.
    if (!held) return true;
    std::unique_lock<std::mutex> hold(heldLock_);
    return heldSeen_.wait_for(hold, std::chrono::seconds(30), [&] { return readerHeld_; });
}

std::vector<std::string> FileEventStream::walkOrder(const std::set<std::string>& unanswered) const {
    std::vector<std::pair<std::size_t, std::string>> order;
    for (const auto& root : roots_) {
        if (unanswered.count(root) != 0) {
            order.emplace_back(std::string::npos, root);
            continue;
        }
        char* real = ::realpath(root.c_str(), nullptr);
        order.emplace_back(real ? std::strlen(real) : std::string::npos, root);
        std::free(real);
    }
    std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> out;
    for (auto& [length, root] : order) out.push_back(std::move(root));
    return out;
}

void FileEventStream::addUse(int wd, Use use) {
    auto& uses = folders_[wd];
    if (std::find(uses.begin(), uses.end(), use) == uses.end()) uses.push_back(std::move(use));
}

template <class Drop>
void FileEventStream::dropUses(Drop drop) {
    for (auto it = folders_.begin(); it != folders_.end();) {
        const int wd = it->first;
        std::erase_if(it->second, [&](const Use& use) { return drop(wd, use); });
        if (!it->second.empty()) {
            ++it;
            continue;
        }
        if (anchors_.count(wd) == 0 && onPaths_.count(wd) == 0) ::inotify_rm_watch(inotify_, wd);
        unfinished_.erase(wd);
        it = folders_.erase(it);
    }
}

void FileEventStream::watchRoots(Batch& out) {
    mounts_ = mountPoints();
    if (mountInfo_ < 0) mountInfo_ = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    // Each root is looked at off this thread first: one that does not answer
    // within the time limit (a network or FUSE file system that hangs) waits
    // as a missing root does, watched once its look answers.
    const std::set<std::string> all(roots_.begin(), roots_.end());
    lookAt(all);
    Answers answers = awaitAnswers(all);
    std::set<std::string> unanswered;
    for (const auto& root : all) {
        if (answers.count(root) == 0) unanswered.insert(root);
    }
    for (const auto& root : walkOrder(unanswered)) {
        const auto answer = answers.find(root);
        if (answer == answers.end() || !answer->second.folder || watchTree(root, root, false, out) == Tree::missing) {
            waiting_.insert(root);
        }
    }
    // After the trees: the folders of the trees come first where watches are few.
    watchPaths(answers);
    // Before the start returns, the answered ones that wait: watched through
    // the folder above, looked at again while a watch moves.
    std::erase_if(answers, [&](const auto& answer) { return waiting_.count(answer.first) == 0; });
    for (int step = 0; step < 256 && !answers.empty(); ++step) {
        const std::set<std::string> again = awaitRoots(out, answers);
        if (again.empty()) break;
        lookAt(again);
        answers = awaitAnswers(again);
        watchPaths(answers);
    }
    nextRootCheck_ = monotonicSeconds() + rootCheckEvery_;
}

bool FileEventStream::excluded(const std::string& path) const {
    for (const auto& e : exclusions_) {
        if (within(path, e)) return true;
    }
    return false;
}

void FileEventStream::dropped(const std::string& root, Batch& out) {
    out.add({root, EventFlag::mustScanSubDirs | EventFlag::kernelDropped, nextEventId()});
}

bool FileEventStream::roomForWatches() {
    if (refused_.empty()) return true;
    const int wd = addWatch(refused_, watchMask);
    // A folder gone or unreadable since tells nothing: the walk finds out.
    if (wd < 0) return errno != ENOSPC && errno != ENOMEM;
    if (!watchHeld(wd)) ::inotify_rm_watch(inotify_, wd);
    return true;
}

void FileEventStream::retryWatches(Batch& out) {
    // Folders without a watch change unseen: rescans find their changes.
    for (const auto& root : roots_) dropped(root, out);
    repairWatches(out);
    awaitRoots();
    if (shortSince_) return;
    refused_.clear();
    // Their answers watch the roots' paths again.
    lookAtRoots();
    // Reached again later, the limit is said again.
    said_.erase(InotifyLimit::Kind::watches);
    if (placedSaid_) placedSaid_();
}

void FileEventStream::limitReached(InotifyLimit::Kind kind) {
    if (!said_.insert(kind).second) return;
    InotifyLimit limit = InotifyLimit::inForce(kind);
    if (const std::size_t own = watchLimit_.load(); own != 0 && kind == InotifyLimit::Kind::watches) limit.value = own;
    if (limitSaid_) limitSaid_(limit);
}

int FileEventStream::addWatch(const std::string& dir, std::uint32_t mask, int fd) {
    // The test limit refuses new watches as the kernel does; a folder watched already is no new watch.
    const std::size_t limit = watchLimit_.load();
    const auto names = [&](const auto& entry) {
        return std::any_of(entry.second.begin(), entry.second.end(), [&](const Use& use) { return use.path == dir; });
    };
    const auto anchored = [&](const auto& entry) { return entry.second == dir; };
    if (limit != 0 && folders_.size() + anchors_.size() >= limit &&
        std::none_of(folders_.begin(), folders_.end(), names) &&
        std::none_of(anchors_.begin(), anchors_.end(), anchored)) {
        limitReached(InotifyLimit::Kind::watches);
        errno = ENOSPC;
        return -1;
    }
    int wd = -1;
    if (fd >= 0) {
        // The descriptor's folder itself: it was opened without following a link.
        const std::string self = "/proc/self/fd/" + std::to_string(fd);
        wd = ::inotify_add_watch(inotify_, self.c_str(), mask & ~IN_DONT_FOLLOW);
        if (wd < 0 && errno == ENOENT) wd = ::inotify_add_watch(inotify_, dir.c_str(), mask);  // no /proc
    } else {
        wd = ::inotify_add_watch(inotify_, dir.c_str(), mask);
    }
    if (wd < 0 && errno == ENOSPC) {
        // Saying the limit reads /proc and logs: the caller still reads ENOSPC.
        limitReached(InotifyLimit::Kind::watches);
        errno = ENOSPC;
    }
    return wd;
}

FileEventStream::Tree FileEventStream::watchTree(const std::string& top, const std::string& root, bool report,
                                                 Batch& out, Seen* seen) {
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
    // Each folder with its parent's watch and the folder its parent listed.
    struct Walk {
        std::string dir;
        int parent;
        dev_t dev;
        ino_t ino;
    };
    std::vector<Walk> pending{{top, -1, topStat.st_dev, topStat.st_ino}};
    // The folder walked is rescanned, not its whole root (folders made while
    // watches are short would each have it all again), and tried again later.
    const auto cutShort = [&] {
        dropped(top, out);
        if (!shortSince_) shortSince_ = monotonicSeconds();
        // The watches of the roots' paths make room for the next try.
        watchPaths({});
        return Tree::full;
    };
    while (!pending.empty()) {
        const Walk walk = std::move(pending.back());
        pending.pop_back();
        const std::string& dir = walk.dir;
        if (excluded(dir)) continue;
        const bool atRoot = dir == root;
        // Opened first and watched through its descriptor: the folder listed
        // is the folder watched, also when its name moves on meanwhile.
        const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (atRoot ? 0 : O_NOFOLLOW));
        struct stat st {};
        if (dfd < 0 || ::fstat(dfd, &st) != 0 || st.st_dev != walk.dev || st.st_ino != walk.ino) {
            const int failed = dfd < 0 ? errno : ENOENT;
            if (dfd >= 0) ::close(dfd);
            // Out of descriptors or memory for now: tried again as when watches are short.
            if (failed == EMFILE || failed == ENFILE || failed == ENOMEM) return cutShort();
            if (dir == top) return Tree::missing;
            // Beyond the path limit: neither watched nor walked. Said as a
            // folder made, for the engine to name, as a scan names it.
            if (failed == ENAMETOOLONG) {
                if (report) out.add({dir, EventFlag::itemCreated | EventFlag::itemIsDir, nextEventId()});
            } else if (failed == ENOENT || failed == ENOTDIR || failed == ELOOP) {
                // Moved or replaced since its parent was listed, maybe with
                // the parent: walked again when the parent's move is read.
                unfinished_.insert(walk.parent);
            }
            continue;  // vanished or unreadable: nothing to watch
        }
        const int wd = addWatch(dir, atRoot ? rootMask : watchMask, dfd);
        if (wd < 0) {
            const int failed = errno;
            ::close(dfd);
            if (failed == ENOSPC) refused_ = dir;
            if (failed == ENOSPC || failed == ENOMEM) return cutShort();
            if (dir == top) return Tree::missing;
            continue;
        }
        if (walkHook_) walkHook_(dir);
        addUse(wd, {dir, root});
        unfinished_.erase(wd);
        if (atRoot) rootIds_[root] = {st.st_dev, st.st_ino};
        if (seen) seen->insert({wd, Use{dir, root}});
        const bool listed = listFolder(dfd, dir, [&](const std::string& path, const struct stat& entry) {
            if (S_ISDIR(entry.st_mode)) {
                if (boundary.contains(entry.st_dev, path)) pending.push_back({path, wd, entry.st_dev, entry.st_ino});
            } else if (report && S_ISREG(entry.st_mode) && !excluded(path)) {
                out.add({path, EventFlag::itemCreated | EventFlag::itemIsFile, nextEventId()});
            }
        });
        // Watched but only partly seen: a rescan finds the rest.
        if (!listed) dropped(dir, out);
    }
    return Tree::watched;
}

FileEventStream::RootAnswer FileEventStream::answerOf(const std::string& root) {
    RootAnswer answer;
    struct stat st {};
    if (rootFolder(root, &st)) {
        answer.folder = std::pair<std::uint64_t, std::uint64_t>{st.st_dev, st.st_ino};
        if (char* real = ::realpath(root.c_str(), nullptr)) {
            answer.real = real;
            std::free(real);
        }
    } else {
        answer.near = nearestFolder(root);
    }
    return answer;
}

bool FileEventStream::watchHeld(int wd) const {
    return folders_.count(wd) != 0 || anchors_.count(wd) != 0 || onPaths_.count(wd) != 0;
}

void FileEventStream::watchPaths(const Answers& answers) {
    // Where watches are short the folders of the trees have them all: rescans
    // find what changed meanwhile, and the rare look at the roots their paths.
    if (shortSince_) pathWatches_.clear();
    for (const auto& [root, answer] : answers) {
        if (shortSince_) break;
        auto& watches = pathWatches_[root];
        watches.clear();
        // A missing root is watched through the folder above it instead.
        if (!answer.folder) continue;
        for (const std::string& path : {root, answer.real}) {
            std::string dir = "/";
            for (std::size_t at = 1; at < path.size();) {
                const std::size_t end = std::min(path.find('/', at), path.size());
                const std::string name = path.substr(at, end - at);
                at = end + 1;
                if (name.empty() || name == ".") continue;
                if (name != "..") {
                    // A folder refused a watch leaves the change to the rare look at the roots.
                    const int wd = ::inotify_add_watch(inotify_, dir.c_str(), pathMask);
                    if (wd >= 0) watches.emplace(wd, name);
                }
                dir = join(dir, name.c_str());
            }
        }
    }
    std::map<int, std::set<std::string>> now;
    for (const auto& [root, watches] : pathWatches_) {
        for (const auto& [wd, name] : watches) now[wd].insert(name);
    }
    for (const auto& [wd, names] : onPaths_) {
        if (now.count(wd) != 0 || folders_.count(wd) != 0) continue;
        const auto anchor = anchors_.find(wd);
        if (anchor == anchors_.end()) {
            ::inotify_rm_watch(inotify_, wd);
        } else if (const int same = ::inotify_add_watch(inotify_, anchor->second.c_str(), anchorMask & ~IN_MASK_ADD);
                   same >= 0 && same != wd && !watchHeld(same)) {
            // Another folder is there now: the next look moves the anchor.
            ::inotify_rm_watch(inotify_, same);
        }
    }
    onPaths_ = std::move(now);
}

std::set<std::string> FileEventStream::awaitRoots(Batch& out, const Answers& answers) {
    std::set<std::string> again;
    // A folder above no waiting root any more goes, unless it is a folder of the trees.
    const auto release = [&](const std::string& root) {
        const auto held = anchorOf_.find(root);
        if (held == anchorOf_.end()) return;
        const int wd = held->second.first;
        anchorOf_.erase(held);
        const bool used = std::any_of(anchorOf_.begin(), anchorOf_.end(),
                                      [&](const auto& other) { return other.second.first == wd; });
        if (!used && folders_.count(wd) == 0 && onPaths_.count(wd) == 0) ::inotify_rm_watch(inotify_, wd);
    };
    for (const auto& [root, answer] : answers) {
        if (waiting_.count(root) == 0) continue;
        if (answer.folder) {
            // A folder that refuses a watch, or went again, waits for the next look.
            if (watchTree(root, root, false, out) == Tree::missing) continue;
            // What it holds already is found by a scan of it, as after lost events.
            out.add({root, EventFlag::mustScanSubDirs | EventFlag::rootChanged, nextEventId()});
            waiting_.erase(root);
            release(root);
            continue;
        }
        const auto held = anchorOf_.find(root);
        if (held != anchorOf_.end() && held->second.second == answer.near) continue;
        const int wd = addWatch(answer.near, anchorMask);
        if (wd < 0) {
            // Tried again at the next look, or later when it is the limit.
            if (errno == ENOSPC) {
                refused_ = answer.near;
                if (!shortSince_) shortSince_ = monotonicSeconds();
            }
            continue;
        }
        // Reused by the kernel when it watches that folder already: kept, not released.
        const bool same = held != anchorOf_.end() && held->second.first == wd;
        if (!same) release(root);
        anchorOf_[root] = {wd, answer.near};
        // A folder made on the way meanwhile moves the watch one step down.
        again.insert(root);
    }
    anchors_.clear();
    for (const auto& [root, anchor] : anchorOf_) anchors_[anchor.first] = anchor.second;
    return again;
}

void FileEventStream::awaitRoots() {
    if (!waiting_.empty()) lookAt(waiting_);
}

void FileEventStream::lostRoot(const std::string& root) {
    dropUses([&](int, const Use& use) { return use.root == root; });
    rootIds_.erase(root);
    waiting_.insert(root);
}

void FileEventStream::lookAtRoots() { lookAt(std::set<std::string>(roots_.begin(), roots_.end())); }

void FileEventStream::lookAt(const std::set<std::string>& roots) {
    const double now = monotonicSeconds();
    std::lock_guard<std::mutex> hold(looks_->lock);
    for (const auto& root : roots) {
        auto& look = looks_->byRoot[root];
        if (look.underWay) {
            look.again = true;
            if (askedHook_) askedHook_(root);
            continue;
        }
        look.underWay = true;
        look.askedAt = now;
        if (askedHook_) askedHook_(root);
        try {
            std::thread([looks = looks_, root] {
                for (bool again = true; again;) {
                    RootAnswer answer = answerOf(root);
                    if (looks->readHook) looks->readHook(root);
                    std::lock_guard<std::mutex> done(looks->lock);
                    auto& answered = looks->byRoot[root];
                    again = std::exchange(answered.again, false);
                    answered.underWay = again;
                    if (again) answered.askedAt = monotonicSeconds();
                    answered.answered = true;
                    answered.answer = std::move(answer);
                    looks->answered.notify_all();
                    const std::uint64_t one = 1;
                    (void)!::write(looks->wake, &one, sizeof one);
                }
            }).detach();
        } catch (const std::system_error&) {
            look.underWay = false;  // asked again at the next look
        }
    }
}

FileEventStream::Answers FileEventStream::awaitAnswers(const std::set<std::string>& roots) {
    Answers answers;
    const auto until = std::chrono::steady_clock::now() +
                       std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(slowAfter_));
    std::unique_lock<std::mutex> hold(looks_->lock);
    looks_->answered.wait_until(hold, until, [&] {
        return std::all_of(roots.begin(), roots.end(), [&](const std::string& root) {
            const auto look = looks_->byRoot.find(root);
            return look == looks_->byRoot.end() || !look->second.underWay;
        });
    });
    for (const auto& root : roots) {
        const auto look = looks_->byRoot.find(root);
        if (look == looks_->byRoot.end() || !look->second.answered) continue;
        answers[root] = look->second.answer;
        look->second.answered = false;
    }
    return answers;
}

std::set<std::string> FileEventStream::hangingRoots() {
    std::set<std::string> hanging;
    const double now = monotonicSeconds();
    std::lock_guard<std::mutex> hold(looks_->lock);
    for (const auto& [root, look] : looks_->byRoot) {
        if (look.underWay && now - look.askedAt >= slowAfter_) hanging.insert(root);
    }
    return hanging;
}

FileEventStream::Answers FileEventStream::takeAnswers() {
    Answers answers;
    std::vector<std::string> slow;
    {
        const double now = monotonicSeconds();
        std::lock_guard<std::mutex> hold(looks_->lock);
        for (auto& [root, look] : looks_->byRoot) {
            if (look.answered) {
                answers[root] = look.answer;
                look.answered = false;
            }
            if (look.underWay && now - look.askedAt >= slowAfter_ && saidSlow_.insert(root).second) {
                slow.push_back(root);
            }
        }
    }
    if (slowSaid_) {
        for (const auto& root : slow) slowSaid_(root);
    }
    return answers;
}

std::optional<double> FileEventStream::nextSlowCheck() {
    std::optional<double> next;
    std::lock_guard<std::mutex> hold(looks_->lock);
    for (const auto& [root, look] : looks_->byRoot) {
        if (!look.underWay || saidSlow_.count(root) != 0) continue;
        const double due = look.askedAt + slowAfter_;
        if (!next || due < *next) next = due;
    }
    return next;
}

void FileEventStream::verifyRoots(Batch& out, const Answers& answers) {
    for (const auto& [root, answer] : answers) {
        const auto known = rootIds_.find(root);
        if (known == rootIds_.end() || waiting_.count(root) != 0) continue;
        if (answer.folder && *answer.folder == known->second) continue;
        // Another folder, or none: the old one is out of the trees now.
        out.add({root, EventFlag::rootChanged, nextEventId()});
        lostRoot(root);
    }
    if (!waiting_.empty()) lookAt(awaitRoots(out, answers));
}

void FileEventStream::mountsChanged(Batch& out) {
    auto now = mountPoints();
    std::set<std::string> changed;
    for (const auto& mount : now)
        if (mounts_.count(mount) == 0) changed.insert(mount.first);
    for (const auto& mount : mounts_)
        if (now.count(mount) == 0) changed.insert(mount.first);
    mounts_ = std::move(now);
    // The roots are looked at again at once; their answers are taken as they come.
    lookAtRoots();
    // A volume mounted or unmounted inside a watched tree: the tree is
    // watched as it is now, and what came into it scanned.
    std::set<std::string> trees;
    std::vector<std::pair<std::string, std::string>> arrived;  // (folder, root)
    // Every tree that holds the point: an outer root keeps its own watches
    // of what lies there, also when the point is another root.
    for (const auto& point : changed) {
        for (const auto& root : roots_) {
            if (point == root || !within(point, root) || rootIds_.count(root) == 0) continue;
            trees.insert(root);
            arrived.emplace_back(point, root);
        }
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

void FileEventStream::followFlippedSubvolumes(Batch& out) {
    // A flip sends no event: each tree's subvolumes are asked at every look at the roots.
    std::set<std::string> trees;
    for (const auto& [root, boundary] : boundaries_) {
        if (rootIds_.count(root) == 0) continue;
        for (const auto& [top, readOnly] : boundary.flippedSubvolumes()) {
            trees.insert(root);
            // Made writable: its files are as new to the trees as a folder moved in.
            if (!readOnly) out.add({top, EventFlag::mustScanSubDirs, nextEventId()});
        }
    }
    if (!trees.empty()) repairWatches(out, trees);
}

void FileEventStream::repairWatches(Batch& out, const std::set<std::string>& only) {
    if (only.empty()) shortSince_.reset();
    Seen seen;
    bool complete = true;
    // A root known to hang keeps its watches as they are: walked, it would hold up the reader.
    const std::set<std::string> hanging = hangingRoots();
    for (const auto& root : walkOrder(hanging)) {
        if (waiting_.count(root) != 0 || hanging.count(root) != 0 || (!only.empty() && only.count(root) == 0)) continue;
        const Tree tree = watchTree(root, root, false, out, &seen);
        if (tree == Tree::missing) lostRoot(root);
        if (tree == Tree::full) complete = false;
    }
    // Folders that are gone, or whose path now names another folder. When the
    // limit cut the walk short, only the folders known to be gone.
    dropUses([&](int wd, const Use& use) {
        const bool repaired = (only.empty() || only.count(use.root) != 0) && hanging.count(use.root) == 0;
        return repaired && seen.count({wd, use}) == 0 && (complete || !isFolder(use.path));
    });
}

void FileEventStream::replayHistory(Batch& out) {
    // Linux keeps no event history: what changed since the stored identifier
    // is what has a newer change time, and every file below a folder that has
    // one (moved in, its files keep their older times; a watched root's own
    // time says only that names were made in it).
    const std::uint64_t since = *since_;
    const auto changedSince = [since](const struct stat& st) {
        return static_cast<std::uint64_t>(st.st_ctim.tv_sec) * 1'000'000ULL +
                   static_cast<std::uint64_t>(st.st_ctim.tv_nsec) / 1000ULL >
               since;
    };
    for (const auto& root : roots_) {
        // One that waits (also one that did not answer at the start) is scanned whole when it is watched.
        if (waiting_.count(root) != 0) continue;
        const auto boundary = TreeBoundary::of(root);
        if (!boundary) continue;
        // Each folder with whether it lies in one moved in.
        std::vector<std::pair<std::string, bool>> pending{{root, false}};
        while (!pending.empty()) {
            const std::string dir = std::move(pending.back().first);
            const bool movedIn = pending.back().second;
            pending.pop_back();
            if (excluded(dir)) continue;
            listFolder(dir, dir == root, [&](const std::string& path, const struct stat& st) {
                if (S_ISDIR(st.st_mode)) {
                    if (boundary->contains(st.st_dev, path)) pending.emplace_back(path, movedIn || changedSince(st));
                    return;
                }
                if (!S_ISREG(st.st_mode) || excluded(path)) return;
                if (movedIn || changedSince(st)) {
                    out.add({path, EventFlag::itemModified | EventFlag::itemIsFile, nextEventId()});
                }
            });
        }
    }
    out.add({"", EventFlag::historyDone, nextEventId()});
}

void FileEventStream::renameWatchedTree(const std::string& root, const std::string& from, const std::string& to) {
    for (auto& [wd, uses] : folders_) {
        std::vector<Use> renamed;
        for (auto& use : uses) {
            if (use.root == root && within(use.path, from)) use.path = to + use.path.substr(from.size());
            if (std::find(renamed.begin(), renamed.end(), use) == renamed.end()) renamed.push_back(std::move(use));
        }
        uses = std::move(renamed);
    }
}

void FileEventStream::readEvents(Batch& out) {
    alignas(inotify_event) char buffer[64 * 1024];
    // cookie -> what was moved away: its name in events, whether a folder, its
    // flags, its name in each tree, the watches' names of its folders then,
    // and whether those are let go already.
    struct MovedAway {
        std::string path;
        bool folder = false;
        std::uint32_t flags = 0;
        std::vector<Use> names;
        std::vector<std::pair<int, Use>> below;
        bool settled = false;
    };
    std::map<std::uint32_t, MovedAway> movedFrom;
    // Folders moved away and not (yet) back by their own move let go of the
    // names they had: before a folder is walked (it may be the same one,
    // moved out and straight back, or another in its place) and at the end.
    const auto settle = [&] {
        for (auto& [cookie, away] : movedFrom) {
            if (away.settled) continue;
            away.settled = true;
            // Named, not the binding itself: clang 14 cannot capture a structured binding.
            const auto& below = away.below;
            dropUses([&below](int wd, const Use& use) {
                return std::find(below.begin(), below.end(), std::pair<int, Use>{wd, use}) != below.end();
            });
        }
    };
    bool lost = false;
    bool unmounted = false;
    // Something came into a folder above a waiting root, or a root was lost.
    bool awaited = false;
    // A name changed that a root's path takes, or a folder on the way went.
    bool onPath = false;
    const std::size_t waitingBefore = waiting_.size();
    const auto namesIn = [](const std::vector<Use>& uses, const char* name) {
        std::vector<Use> named;
        for (const auto& use : uses) named.push_back({join(use.path, name), use.root});
        return named;
    };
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
            if (anchors_.count(ev->wd) != 0) awaited = true;
            if (const auto names = onPaths_.find(ev->wd); names != onPaths_.end()) {
                if (ev->len == 0 || !ev->name[0] || names->second.count(ev->name) != 0) onPath = true;
                if (ev->mask & IN_IGNORED) {
                    onPaths_.erase(names);
                    for (auto& [root, watches] : pathWatches_) {
                        std::erase_if(watches, [&](const auto& watch) { return watch.first == ev->wd; });
                    }
                }
            }
            auto folder = folders_.find(ev->wd);
            if (folder == folders_.end() || folder->second.empty()) continue;
            if (ev->mask & IN_UNMOUNT) unmounted = true;
            const std::vector<Use> uses = folder->second;
            if (ev->mask & IN_IGNORED) {
                folders_.erase(folder);
                unfinished_.erase(ev->wd);
                for (const auto& use : uses) {
                    if (use.path == use.root) lostRoot(use.root);
                }
                continue;
            }
            const bool named = ev->len > 0 && ev->name[0];
            const std::string path = named ? join(uses.front().path, ev->name) : uses.front().path;
            if (ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
                for (const auto& use : uses) {
                    if (use.path != use.root) continue;
                    out.add({use.root, EventFlag::rootChanged, nextEventId()});
                    // Its path is what is watched: the tree's watches go until a folder is there again.
                    lostRoot(use.root);
                }
                continue;
            }
            if (excluded(path)) continue;
            const bool folderEvent = (ev->mask & IN_ISDIR) != 0;
            const std::vector<Use> names = named ? namesIn(uses, ev->name) : uses;
            if (ev->mask & IN_MOVED_FROM) {
                // Said with its other half, when that comes: one move inside the trees.
                MovedAway away{path, folderEvent, flagsForInotifyMask(ev->mask), names, {}};
                if (folderEvent) {
                    for (const auto& [wd, held] : folders_) {
                        for (const auto& use : held) {
                            const bool inside = std::any_of(names.begin(), names.end(), [&](const Use& name) {
                                return name.root == use.root && within(use.path, name.path);
                            });
                            if (inside) away.below.emplace_back(wd, use);
                        }
                    }
                }
                movedFrom[ev->cookie] = std::move(away);
                continue;
            }
            std::string renamedFrom;
            std::optional<MovedAway> pair;
            if (ev->mask & IN_MOVED_TO) {
                auto from = movedFrom.find(ev->cookie);
                if (from != movedFrom.end()) {
                    renamedFrom = from->second.path;
                    // One let go already comes in as a new folder.
                    if (!from->second.settled) pair = std::move(from->second);
                    movedFrom.erase(from);
                }
            }
            if (folderEvent && (ev->mask & (IN_MOVED_TO | IN_CREATE))) {
                // In each tree: renamed where it was in that tree before,
                // gone from a tree it left.
                std::set<std::string> moved;
                if (pair) {
                    for (const auto& old : pair->names) {
                        const auto now = std::find_if(names.begin(), names.end(),
                                                      [&](const Use& name) { return name.root == old.root; });
                        if (now != names.end()) {
                            renameWatchedTree(old.root, old.path, now->path);
                            moved.insert(old.root);
                        }
                    }
                    dropUses([&](int wd, const Use& use) {
                        return moved.count(use.root) == 0 &&
                               std::find(pair->below.begin(), pair->below.end(), std::pair<int, Use>{wd, use}) !=
                                   pair->below.end();
                    });
                }
                // A walk the move cut short has the folder walked again.
                const bool walked = pair && std::none_of(pair->below.begin(), pair->below.end(), [&](const auto& below) {
                    return unfinished_.count(below.first) != 0;
                });
                // A folder that came in, or a name no watch has yet after a
                // move (a tree it is new to, or a folder moved on before its
                // first walk), has the folder walked; its files are reported
                // under the name events use.
                std::vector<const Use*> unwatched;
                for (const auto& name : names) {
                    const bool held = walked && std::any_of(folders_.begin(), folders_.end(), [&](const auto& entry) {
                        return std::find(entry.second.begin(), entry.second.end(), name) != entry.second.end();
                    });
                    if (!held) unwatched.push_back(&name);
                }
                if (!unwatched.empty()) settle();
                for (const Use* name : unwatched) watchTree(name->path, name->root, name == &names.front(), out);
            }
            if (const std::uint32_t flags = flagsForInotifyMask(ev->mask)) {
                out.add({path, flags, nextEventId(), std::move(renamedFrom)});
            }
        }
    }
    // Moved out of the watched trees: gone from them. A folder's watches
    // would report stale paths.
    settle();
    for (const auto& [cookie, away] : movedFrom) {
        if (away.flags != 0) out.add({away.path, away.flags | EventFlag::itemRemoved, nextEventId()});
    }
    if (lost) repairWatches(out);
    if (unmounted) mountsChanged(out);
    if (awaited || waiting_.size() != waitingBefore) awaitRoots();
    // The answers verify the roots and watch their paths again.
    if (onPath) lookAtRoots();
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
        if (shortSince_ && inotify_ >= 0) {
            if (!roomCheckAt_) roomCheckAt_ = monotonicSeconds() + roomCheckEvery_;
            atMost(secondsUntil(*roomCheckAt_));
        } else {
            roomCheckAt_.reset();
        }
        if (inotify_ >= 0) atMost(secondsUntil(nextRootCheck_));
        if (const auto slow = nextSlowCheck()) atMost(secondsUntil(*slow));
        bool held = false;
        {
            std::lock_guard<std::mutex> hold(heldLock_);
            held = readerHeld_ = held_;
        }
        if (held) heldSeen_.notify_all();
        pollfd fds[3] = {{held ? -1 : inotify_, POLLIN, 0}, {wake_, POLLIN, 0}, {mountInfo_, POLLPRI, 0}};
        const int ready = ::poll(fds, 3, timeout);
        if (ready < 0 && errno != EINTR) break;
        if (fds[1].revents & POLLIN) {
            if (stopping_) break;
            // An answer of a look at the roots, or the test hook.
            std::uint64_t count = 0;
            (void)!::read(wake_, &count, sizeof count);
        }
        const bool quiet = pending.empty() && monotonicSeconds() - lastDelivery >= latency_;
        if (fds[0].revents & POLLIN) readEvents(pending);
        if (inotify_ >= 0 && (fds[2].revents & (POLLPRI | POLLERR))) mountsChanged(pending);
        if (inotify_ >= 0 && monotonicSeconds() >= nextRootCheck_) {
            lookAtRoots();
            followFlippedSubvolumes(pending);
            nextRootCheck_ = monotonicSeconds() + rootCheckEvery_;
        }
        if (const auto answers = takeAnswers(); inotify_ >= 0 && !answers.empty()) {
            verifyRoots(pending, answers);
            watchPaths(answers);
        }
        // The first event after a quiet period goes out at once; later ones wait for the latency.
        if (quiet) flush();
        if (shortSince_ && monotonicSeconds() >= *shortSince_ + watchRetry_) {
            if (inotify_ < 0) {
                // No folder sends events: rescans find their changes while an instance is tried again.
                for (const auto& root : roots_) dropped(root, pending);
                if (openInstance()) {
                    shortSince_.reset();
                    watchRoots(pending);
                } else {
                    shortSince_ = monotonicSeconds();
                }
            } else {
                retryWatches(pending);
            }
        } else if (shortSince_ && inotify_ >= 0 && roomCheckAt_ && monotonicSeconds() >= *roomCheckAt_) {
            roomCheckAt_ = monotonicSeconds() + roomCheckEvery_;
            if (roomForWatches()) retryWatches(pending);
        }
        if (!pending.empty() && monotonicSeconds() - lastDelivery >= latency_) flush();
    }
}

}  // namespace tarnwick::sys
