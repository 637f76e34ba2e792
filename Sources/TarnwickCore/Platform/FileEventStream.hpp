#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Platform/InotifyLimit.hpp"
#include "Platform/TreeBoundary.hpp"

namespace tarnwick::sys {

// Flag words of the macOS file-event stream, which the engine decodes.
namespace EventFlag {
constexpr std::uint32_t mustScanSubDirs = 0x1;
constexpr std::uint32_t userDropped = 0x2;
constexpr std::uint32_t kernelDropped = 0x4;
constexpr std::uint32_t historyDone = 0x10;
constexpr std::uint32_t rootChanged = 0x20;
constexpr std::uint32_t itemCreated = 0x100;
constexpr std::uint32_t itemRemoved = 0x200;
constexpr std::uint32_t itemInodeMetaMod = 0x400;
constexpr std::uint32_t itemRenamed = 0x800;
constexpr std::uint32_t itemModified = 0x1000;
constexpr std::uint32_t itemXattrMod = 0x8000;
constexpr std::uint32_t itemIsFile = 0x10000;
constexpr std::uint32_t itemIsDir = 0x20000;
}  // namespace EventFlag

struct StreamEvent {
    std::string path;
    std::uint32_t flags = 0;
    std::uint64_t id = 0;
    // For a move inside the watched trees: the path it had before (the
    // event's path is the new one); empty otherwise.
    std::string renamedFrom{};

    bool operator==(const StreamEvent&) const = default;
};

// The flag word for one inotify event mask (IN_* bits). Pure, so the whole
// translation is tested from a table.
std::uint32_t flagsForInotifyMask(std::uint32_t mask);

// A recursive inotify watcher that behaves like the macOS file-event stream:
// file-level events for every folder below the roots, new and moved-in
// folders watched at once with their files reported, lost events reported as
// "must scan" for the roots, batches delivered after a latency (the first
// event of a quiet period at once). A root's tree ends where the walks' trees
// end (TreeBoundary): its btrfs subvolumes are in it, another mounted file
// system is not. Like a path-based stream it keeps to the roots' paths: a
// root that is missing, deleted or moved away is watched through the nearest
// folder above it, and a root whose path comes to name another folder (its
// parent renamed, a volume mounted or unmounted there, a linked root pointed
// elsewhere) becomes a watched tree again, reported as "must scan", as soon as
// a folder is there. Such changes are seen by events: the folders each root's
// path goes through are watched for a change of that path's names, and the
// mount table tells of a change; a rare look at the roots' paths catches what
// sends no event (a subvolume flipped read-only or writable, a root that stops
// answering). After lost events the watches are repaired: one for every folder
// of the trees, none for folders that are gone. When the kernel refuses
// watches or an instance, the limit is said once and the roots are reported
// as "must scan" at each retry, so that rescans find what changed. Events
// carry monotonic identifiers based on the wall clock (microseconds), so a
// later start can resume: with `since`, every regular file changed after that
// identifier is reported first.
class FileEventStream {
public:
    using Deliver = std::function<void(std::vector<StreamEvent>)>;

    FileEventStream(std::vector<std::string> roots, std::optional<std::uint64_t> since, double latencySeconds,
                    std::vector<std::string> exclusions, Deliver deliver);
    ~FileEventStream();  // stops
    FileEventStream(const FileEventStream&) = delete;
    FileEventStream& operator=(const FileEventStream&) = delete;

    // False only when the stream cannot run at all; a refused inotify
    // instance is said through onLimit and tried again at each retry.
    bool start();
    // Stops reading and joins the reader thread; nothing is delivered after it returns.
    void stop();

    std::uint64_t latestEventId() const { return latest_.load(); }

    // A new identifier: the wall clock in microseconds, never below the last one given.
    static std::uint64_t nextEventId();

    // Called once for each kind of limit, when a folder gets no watch because
    // the kernel's limit of watches is reached or the kernel refuses an
    // inotify instance; given the limit in force. Set before start.
    void onLimit(std::function<void(const InotifyLimit&)> said) { limitSaid_ = std::move(said); }

    // Called when folders left without a watch for the limit all have one
    // again: room came back (the limit raised, another program's watches
    // gone). Set before start.
    void onWatchesPlaced(std::function<void()> said) { placedSaid_ = std::move(said); }

    // Called once for a root whose folder has not answered a look for the
    // time limit (a network or FUSE file system that hangs), given its path.
    // Roots are looked at off the reader, so such a root holds up no event.
    // Set before start.
    void onSlowRoot(std::function<void(const std::string&)> said) { slowSaid_ = std::move(said); }

    // Test hooks: the kernel's watch limit as this stream sees it (0: no limit
    // of ours); how long folders left without a watch, or a stream without an
    // instance, wait for the next try.
    void setWatchLimitForTesting(std::size_t limit) { watchLimit_ = limit; }
    void setWatchRetryForTesting(double seconds) { watchRetry_ = seconds; }
    // Test hook: how often a folder the limit refused is tried, to see whether room came back.
    void setRoomCheckForTesting(double seconds) { roomCheckEvery_ = seconds; }
    // Test hook: how often the roots' paths are looked at without an event. Set before start.
    void setRootCheckForTesting(double seconds) { rootCheckEvery_ = seconds; }
    // Test hook: how long a look at a root may take before it is said to hang.
    void setSlowAfterForTesting(double seconds) { slowAfter_ = seconds; }
    // Test hook: while held, the reader reads no events, so that changes made
    // meanwhile reach it in one go when released. False when the hold did not
    // take (no reader, or it did not come round within 30 s).
    bool holdReadingForTesting(bool held);
    // Test hook: called with each folder walked, once its watch is in place
    // and before it is listed, on the thread that walks (the reader, or the
    // caller of start for the first walk). Set before start.
    void onWalkForTesting(std::function<void(const std::string&)> hook) { walkHook_ = std::move(hook); }
    // Test hooks, given the root: called when a look at a root's path is
    // asked for, on the thread that asks, once the request is noted (also when
    // a look is under way); and on a look's thread once it read the path,
    // before it answers. The second may outlive the stream. Set before start.
    void onLookAskedForTesting(std::function<void(const std::string&)> hook) { askedHook_ = std::move(hook); }
    void onLookReadForTesting(std::function<void(const std::string&)> hook) { readHook_ = std::move(hook); }

private:
    class Batch;
    struct Looks;
    enum class Tree { watched, missing, full };
    // One tree's name for a watched folder. A folder in several trees (two
    // spellings of one folder, a root inside another, a bind mount) has one
    // watch with a name for each tree that uses it; the watch goes with the
    // last of them. Events are named by the first.
    struct Use {
        std::string path;
        std::string root;
        auto operator<=>(const Use&) const = default;
    };
    using Seen = std::set<std::pair<int, Use>>;

    void run(Batch& pending);
    void replayHistory(Batch& out);
    // A new inotify instance; false, with the limit said once, when the kernel refuses it.
    bool openInstance();
    // Watches every root, or waits for it; notes the mounts as they are.
    void watchRoots(Batch& out);
    // A watch on one folder, named `dir`, or -1 with errno (ENOSPC: the watch
    // limit is reached); on the folder open as `fd` when given.
    int addWatch(const std::string& dir, std::uint32_t mask, int fd = -1);
    // Watches `dir` and every folder below it that belongs to the root's tree;
    // reports its files as created when `report`; notes each watch in `seen` when given.
    Tree watchTree(const std::string& dir, const std::string& root, bool report, Batch& out, Seen* seen = nullptr);
    // The roots, outer folders first: a folder shared by trees is named by
    // the outermost. The unanswered ones, not looked at, last.
    std::vector<std::string> walkOrder(const std::set<std::string>& unanswered) const;
    void addUse(int wd, Use use);
    // Drops the names for which `drop(wd, use)` holds; a watch left with none goes.
    template <class Drop>
    void dropUses(Drop drop);
    // What a look at a root found: its folder's device and inode, or, when
    // it names no folder, the nearest folder above it.
    struct RootAnswer {
        std::optional<std::pair<std::uint64_t, std::uint64_t>> folder;
        std::string near;
        // The folder's path without links, when there is a folder.
        std::string real;
    };
    using Answers = std::map<std::string, RootAnswer>;
    static RootAnswer answerOf(const std::string& root);
    // Watches the waiting roots answered for through the nearest folder
    // above each; a root that is there again becomes a watched tree to be
    // scanned. Touches no path of a root without an answer (one below a
    // folder that hangs would hold up the reader). Returns the roots to look
    // at again: a watch moved, so a folder made meanwhile may move it again.
    std::set<std::string> awaitRoots(Batch& out, const Answers& answers);
    // The roots waiting to appear, each looked at again.
    void awaitRoots();
    void lostRoot(const std::string& root);
    // Watches the folders that the answered roots' paths go through, as
    // written and without links, for a change of the names the paths take
    // there; lets go of those no root's path goes through any more. Touches
    // no path of a root without an answer.
    void watchPaths(const Answers& answers);
    // Whether a watch is held for a tree, a waiting root or a root's path.
    bool watchHeld(int wd) const;
    // Roots whose path no longer names the folder watched are lost, and
    // watched again when a folder is there; given what looks at the roots found.
    void verifyRoots(Batch& out, const Answers& answers);
    // Has each root looked at by a thread of its own, which wakes the reader
    // with the answer; a root whose look is still under way is looked at
    // again by it once it answered, so no change after its read is missed.
    void lookAtRoots();
    void lookAt(const std::set<std::string>& roots);
    // The answers come in since the last call; a look over the time limit is said once.
    Answers takeAnswers();
    // The answers of the looks at these roots that come within the time limit.
    Answers awaitAnswers(const std::set<std::string>& roots);
    // The roots whose look has taken longer than the time limit.
    std::set<std::string> hangingRoots();
    // When the reader must wake next to say a look that takes too long.
    std::optional<double> nextSlowCheck();
    // After a change of the mount table: the roots verified, and a tree with
    // a volume mounted or unmounted inside it watched as it is now.
    void mountsChanged(Batch& out);
    // After lost events: a watch for every folder of the roots' trees (all
    // roots when none are named), none for folders that are gone.
    void repairWatches(Batch& out, const std::set<std::string>& only = {});
    // Watches the trees again whose btrfs subvolumes were flipped read-only
    // or writable, and has those made writable scanned.
    void followFlippedSubvolumes(Batch& out);
    void limitReached(InotifyLimit::Kind kind);
    // Whether the kernel takes a watch again: tried on the last folder it
    // refused, and let go at once. One call, not a walk of the trees.
    bool roomForWatches();
    // Watches every folder, with what changed unseen meanwhile rescanned;
    // says so when none is left without a watch.
    void retryWatches(Batch& out);
    bool excluded(const std::string& path) const;
    void dropped(const std::string& root, Batch& out);
    void readEvents(Batch& out);
    // The names in `root`'s tree of the folders below `from` now start with `to`.
    void renameWatchedTree(const std::string& root, const std::string& from, const std::string& to);

    std::vector<std::string> roots_;
    std::optional<std::uint64_t> since_;
    double latency_;
    std::vector<std::string> exclusions_;
    Deliver deliver_;

    int inotify_ = -1;
    int wake_ = -1;        // eventfd that ends the reader's wait
    int mountInfo_ = -1;   // the mount table, which tells of a change by POLLPRI
    std::thread reader_;
    std::atomic<std::uint64_t> latest_{0};
    std::atomic<std::size_t> watchLimit_{0};
    std::function<void(const InotifyLimit&)> limitSaid_;
    std::function<void(const std::string&)> slowSaid_;
    std::function<void()> placedSaid_;
    std::function<void(const std::string&)> walkHook_;
    std::function<void(const std::string&)> askedHook_;
    std::function<void(const std::string&)> readHook_;
    double slowAfter_ = 10;
    // Shared with the looks at the roots, which may outlive the stream while a root hangs.
    std::shared_ptr<Looks> looks_;
    std::set<std::string> saidSlow_;
    std::set<InotifyLimit::Kind> said_;
    // While folders have no watch for the limit, or there is no instance:
    // since when, and how often they are tried again.
    std::optional<double> shortSince_;
    double watchRetry_ = 3600;
    // Meanwhile the last folder refused a watch, tried this often: room that
    // comes back is used long before the next full try.
    std::string refused_;
    double roomCheckEvery_ = 300;
    std::optional<double> roomCheckAt_;
    // How often the roots' paths are looked at again (off the reader) without
    // an event: a flipped subvolume or a root that stops answering sends none.
    double rootCheckEvery_ = 60;
    double nextRootCheck_ = 0;
    // The test hold, and whether the reader waits held.
    std::mutex heldLock_;
    std::condition_variable heldSeen_;
    bool held_ = false;
    bool readerHeld_ = false;
    std::atomic<bool> stopping_{false};
    // Reader thread only: watch descriptor -> names of a folder of the trees; roots waiting
    // to appear; watch descriptor -> folder above a waiting root, and the other way; each watched
    // root's folder (device, inode) and boundary; the mount points, with
    // their devices, as last seen.
    std::map<int, std::vector<Use>> folders_;
    // Watches of folders whose walk a move cut short: a subfolder went before it was watched.
    std::set<int> unfinished_;
    std::set<std::string> waiting_;
    std::map<int, std::string> anchors_;
    std::map<std::string, std::pair<int, std::string>> anchorOf_;  // waiting root -> its watch and folder
    // Root -> the watches of the folders its path goes through, each with the name the path takes there.
    std::map<std::string, std::set<std::pair<int, std::string>>> pathWatches_;
    std::map<int, std::set<std::string>> onPaths_;  // the same by watch: the names that matter in it
    std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> rootIds_;
    std::map<std::string, TreeBoundary> boundaries_;
    std::set<std::pair<std::string, std::uint64_t>> mounts_;
    std::mutex stopLock_;
    bool running_ = false;
};

}  // namespace tarnwick::sys
