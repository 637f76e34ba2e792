#include <gtest/gtest.h>

#include <climits>

#include <sys/inotify.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "Engine/Scanner.hpp"
#include "Engine/Watcher.hpp"
#include "Platform/FaultInjection.hpp"
#include "Support/FuseFolder.hpp"
#include "Support/InotifyWatches.hpp"
#include "Support/SubvolumeTree.hpp"
#include "Support/TestMounts.hpp"
#include "Support/TestVolumes.hpp"
#include "Support/UserNamespace.hpp"

namespace tarnwick {
namespace {

namespace Flag = sys::EventFlag;
using test::makeFile;
using test::folderInodes;
using test::TempDir;
using test::watchedInodes;

TEST(FileEventStream, InotifyMasksBecomeStreamFlagWords) {
    struct Case {
        std::uint32_t mask;
        std::uint32_t flags;
    };
    const Case cases[] = {
        {IN_CREATE, Flag::itemCreated | Flag::itemIsFile},
        {IN_CREATE | IN_ISDIR, Flag::itemCreated | Flag::itemIsDir},
        {IN_DELETE, Flag::itemRemoved | Flag::itemIsFile},
        {IN_MOVED_FROM, Flag::itemRenamed | Flag::itemIsFile},
        {IN_MOVED_TO | IN_ISDIR, Flag::itemRenamed | Flag::itemIsDir},
        {IN_MODIFY, Flag::itemModified | Flag::itemIsFile},
        {IN_CLOSE_WRITE, Flag::itemModified | Flag::itemIsFile},
        {IN_ATTRIB, Flag::itemInodeMetaMod | Flag::itemIsFile},
        {IN_Q_OVERFLOW, Flag::mustScanSubDirs | Flag::kernelDropped},
        {IN_IGNORED, 0},
        {IN_CLOSE_NOWRITE, 0},
        {IN_OPEN, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(sys::flagsForInotifyMask(c.mask), c.flags) << std::hex << c.mask;
}

TEST(Watcher, DecodesBatchesIntoDroppedFoldersAndFileEvents) {
    using E = sys::StreamEvent;
    const std::string tooLong = "/" + std::string(PATH_MAX, 'd');
    const std::string justWithin = "/" + std::string(PATH_MAX - 2, 'd');
    struct Case {
        const char* name;
        std::vector<E> batch;
        std::vector<std::string> dropped;
        std::vector<FileEvent> events;
    };
    const Case cases[] = {
        {"only folder events give one marker with the last id",
         {{"/a", Flag::itemCreated | Flag::itemIsDir, 7}, {"/b", Flag::itemRemoved | Flag::itemIsDir, 9}},
         {},
         {{"", false, 9}}},
        {"dropped folder and file events",
         {{"/x", Flag::userDropped, 1}, {"/y/f", Flag::itemModified | Flag::itemIsFile, 2}},
         {"/x"},
         {{"/y/f", false, 2}}},
        {"removed file", {{"/f", Flag::itemIsFile | Flag::itemRemoved, 3}}, {}, {{"/f", true, 3}}},
        {"renamed without removal", {{"/f", Flag::itemIsFile | Flag::itemRenamed, 4}}, {}, {{"/f", false, 4}}},
        {"a file moved from another path",
         {{"/d/g", Flag::itemIsFile | Flag::itemRenamed, 10, "/d/f"}},
         {},
         {{"/d/g", false, 10, "/d/f"}}},
        {"a folder moved from another path",
         {{"/e", Flag::itemIsDir | Flag::itemRenamed, 11, "/d"}},
         {},
         {{"/e", false, 11, "/d"}}},
        {"a folder moved out of the trees is removed",
         {{"/d", Flag::itemIsDir | Flag::itemRenamed | Flag::itemRemoved, 12}},
         {},
         {{"/d", true, 12}}},
        {"metadata alone is no file event",
         {{"/f", Flag::itemIsFile | Flag::itemInodeMetaMod, 5}},
         {},
         {{"", false, 5}}},
        {"one event in both lists",
         {{"/f", Flag::mustScanSubDirs | Flag::itemIsFile | Flag::itemCreated, 6}},
         {"/f"},
         {{"/f", false, 6}}},
        {"kernel dropped", {{"/r", Flag::kernelDropped | Flag::mustScanSubDirs, 8}}, {"/r"}, {{"", false, 8}}},
        {"a folder made beyond the path limit is said",
         {{tooLong, Flag::itemCreated | Flag::itemIsDir, 13}},
         {},
         {{tooLong, false, 13}}},
        {"a folder made just within it is not",
         {{justWithin, Flag::itemCreated | Flag::itemIsDir, 14}},
         {},
         {{"", false, 14}}},
    };
    for (const auto& c : cases) {
        auto decoded = Watcher::decode(c.batch);
        EXPECT_EQ(decoded.dropped, c.dropped) << c.name;
        EXPECT_EQ(decoded.events, c.events) << c.name;
    }
}

TEST(Watcher, KeepsOnlyTheFirstEightExclusions) {
    std::vector<std::string> twelve;
    for (int i = 0; i < 12; ++i) twelve.push_back("/ex" + std::to_string(i));
    Watcher w({"/"}, std::nullopt, twelve, nullptr, nullptr);
    ASSERT_EQ(w.excluding().size(), 8u);
    EXPECT_EQ(w.excluding().back(), "/ex7");
}

TEST(Watcher, StopTwiceOrWithoutStartDoesNothing) {
    Watcher w({"/nonexistent-root"}, std::nullopt, {}, nullptr, nullptr);
    w.stop();
    EXPECT_EQ(w.latestEventID(), 0u);
    w.start();
    w.stop();
    w.stop();
    EXPECT_EQ(w.latestEventID(), 0u);
}

// Collects what a watcher delivers, for waiting on in tests.
class Recorder {
public:
    void events(std::vector<FileEvent> batch) {
        std::lock_guard<std::mutex> hold(lock_);
        batches_.push_back(std::move(batch));
        changed_.notify_all();
    }
    void dropped(std::vector<std::string> folders) {
        std::lock_guard<std::mutex> hold(lock_);
        for (auto& f : folders) dropped_.push_back(std::move(f));
        changed_.notify_all();
    }
    // Waits until some delivered file event satisfies pred.
    template <class Pred>
    bool waitFor(Pred pred, std::chrono::seconds limit = std::chrono::seconds(20)) {
        std::unique_lock<std::mutex> hold(lock_);
        return changed_.wait_for(hold, limit * test::patience(), [&] {
            for (const auto& b : batches_) {
                for (const auto& e : b) {
                    if (pred(e)) return true;
                }
            }
            return false;
        });
    }
    bool waitForDropped(const std::string& folder) {
        std::unique_lock<std::mutex> hold(lock_);
        return changed_.wait_for(hold, std::chrono::seconds(20), [&] {
            return std::find(dropped_.begin(), dropped_.end(), folder) != dropped_.end();
        });
    }
    std::size_t batchCount() {
        std::lock_guard<std::mutex> hold(lock_);
        return batches_.size();
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<std::vector<FileEvent>> batches_;
    std::vector<std::string> dropped_;
};

std::unique_ptr<Watcher> watch(const std::string& root, Recorder& rec, std::optional<std::uint64_t> since = {},
                               std::vector<std::string> excluding = {}) {
    auto w = std::make_unique<Watcher>(
        std::vector<std::string>{root}, since, std::move(excluding),
        [&rec](std::vector<std::string> d) { rec.dropped(std::move(d)); },
        [&rec](std::vector<FileEvent> e) { rec.events(std::move(e)); });
    w->setLatencyForTesting(0.2);
    w->start();
    return w;
}

TEST(Watcher, ReportsChangesInNewNestedFolders) {
    TempDir root;
    Recorder rec;
    auto w = watch(root.path(), rec);
    ASSERT_TRUE(w->running());

    std::filesystem::create_directories(root / "a/b");
    makeFile(root / "a/b", "new.txt", "hello");
    const std::string file = root / "a/b/new.txt";
    EXPECT_TRUE(rec.waitFor([&](const FileEvent& e) { return e.path == file && !e.removed; }));

    makeFile(root / "a/b", "new.txt", "changed");
    std::filesystem::rename(file, root / "a/b/renamed.txt");
    EXPECT_TRUE(rec.waitFor([&](const FileEvent& e) { return e.path == root / "a/b/renamed.txt"; }));

    // A moved folder keeps being watched under its new name.
    std::filesystem::rename(root / "a", root / "moved");
    makeFile(root / "moved/b", "late.txt", "x");
    EXPECT_TRUE(rec.waitFor([&](const FileEvent& e) { return e.path == root / "moved/b/late.txt"; }));

    std::filesystem::remove(root / "moved/b/late.txt");
    EXPECT_TRUE(rec.waitFor([&](const FileEvent& e) { return e.path == root / "moved/b/late.txt" && e.removed; }));
    w->stop();
}

// A folder "pack" with a folder holding a file, to move into a watched root.
void makePack(const TempDir& outside) {
    std::filesystem::create_directories(outside / "pack/inner");
    makeFile(outside / "pack/inner", "f.bin", "data");
}

TEST(Watcher, FilesOfAFolderMovedInAreReported) {
    TempDir outside;
    TempDir root;
    makePack(outside);
    Recorder rec;
    auto w = watch(root.path(), rec);
    std::filesystem::rename(outside / "pack", root / "pack");
    EXPECT_TRUE(rec.waitFor([&](const FileEvent& e) { return e.path == root / "pack/inner/f.bin"; }));
}

// A folder whose listing fails while it is taken in is rescanned, not left
// half seen: its files would otherwise never be reported nor watched.
TEST(Watcher, AFolderWhoseListingFailsIsRescanned) {
    TempDir outside;
    TempDir root;
    makePack(outside);
    Recorder rec;
    auto w = watch(root.path(), rec);
    // The first walk is over once a file made after it is reported.
    makeFile(root.path(), "first", "x");
    ASSERT_TRUE(rec.waitFor([&](const FileEvent& e) { return e.path == root / "first"; }));
    sys::testing::ScopedFault fault(sys::FaultKind::folderRead, 1, EIO);
    std::filesystem::rename(outside / "pack", root / "pack");
    EXPECT_TRUE(rec.waitForDropped(root / "pack"));
}

TEST(Watcher, ExcludedFoldersStaySilent) {
    TempDir root;
    std::filesystem::create_directories(root / "skip");
    Recorder rec;
    auto w = watch(root.path(), rec, std::nullopt, {root / "skip"});
    makeFile(root / "skip", "hidden.txt", "x");
    makeFile(root.path(), "seen.txt", "x");
    EXPECT_TRUE(rec.waitFor([&](const FileEvent& e) { return e.path == root / "seen.txt"; }));
    EXPECT_FALSE(rec.waitFor([&](const FileEvent& e) { return e.path == root / "skip/hidden.txt"; },
                             std::chrono::seconds(1)));
}

// Also every file of a folder moved in meanwhile: its files keep their older change times.
TEST(Watcher, ResumingReportsFilesChangedSinceTheStoredIdentifier) {
    TempDir outside;
    TempDir root;
    makeFile(root.path(), "old.txt", "before");
    std::filesystem::create_directories(root / "kept/deep");
    makeFile(root / "kept/deep", "old.txt", "before");
    std::filesystem::create_directories(outside / "pack/inner");
    makeFile(outside / "pack/inner", "f.bin", "before");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::uint64_t since = sys::FileEventStream::nextEventId();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    makeFile(root.path(), "new.txt", "after");
    std::filesystem::rename(outside / "pack", root / "pack");

    Recorder rec;
    auto w = watch(root.path(), rec, since);
    EXPECT_TRUE(rec.waitFor([&](const FileEvent& e) { return e.path == root / "new.txt"; }));
    EXPECT_TRUE(rec.waitFor([&](const FileEvent& e) { return e.path == root / "pack/inner/f.bin"; }));
    EXPECT_FALSE(rec.waitFor([&](const FileEvent& e) { return e.path == root / "old.txt" || e.path == root / "kept/deep/old.txt"; },
                             std::chrono::seconds(1)));
    EXPECT_GT(w->latestEventID(), since);
}

// Collects what a stream delivers directly, for tests of the stream itself.
class StreamEvents {
public:
    sys::FileEventStream::Deliver deliver() {
        return [this](std::vector<sys::StreamEvent> batch) {
            std::lock_guard<std::mutex> hold(lock_);
            for (auto& e : batch) seen_.push_back(std::move(e));
            changed_.notify_all();
        };
    }
    // Waits until what was delivered satisfies test.
    template <class Test>
    bool waitFor(Test test) {
        std::unique_lock<std::mutex> hold(lock_);
        return changed_.wait_for(hold, std::chrono::seconds(20) * test::patience(), [&] { return test(seen_); });
    }
    std::vector<sys::StreamEvent> seen() {
        std::lock_guard<std::mutex> hold(lock_);
        return seen_;
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<sys::StreamEvent> seen_;
};

// A move inside the watched trees is one event at the new path that names
// the old one, for a file and for a folder; a move out of the trees is a
// removal and a move in a creation, without an old path.
TEST(FileEventStream, AMoveInsideTheTreesIsOneEventThatCarriesTheOldPath) {
    TempDir outside;
    TempDir root;
    std::filesystem::create_directories(root / "x/deep");
    std::filesystem::create_directories(root / "y");
    makeFile(root / "x", "a.bin", "a");
    makeFile(root / "x/deep", "b.bin", "b");
    makeFile(root / "x", "leaving.bin", "l");
    makeFile(outside.path(), "arriving.bin", "r");
    StreamEvents events;
    sys::FileEventStream stream({root.path()}, std::nullopt, 0.05, {}, events.deliver());
    ASSERT_TRUE(stream.start());
    const auto find = [&](const std::string& path) {
        std::optional<sys::StreamEvent> found;
        events.waitFor([&](const std::vector<sys::StreamEvent>& seen) {
            for (const auto& e : seen)
                if (e.path == path) found = e;
            return found.has_value();
        });
        return found;
    };

    std::filesystem::rename(root / "x/a.bin", root / "y/a-moved.bin");
    std::filesystem::rename(root / "x", root / "y/x-moved");
    std::filesystem::rename(root / "y/x-moved/leaving.bin", outside / "left.bin");
    std::filesystem::rename(outside / "arriving.bin", root / "y/arrived.bin");

    struct Expected {
        std::string path;
        std::uint32_t flags;
        std::string renamedFrom;
    };
    const Expected expected[] = {
        {root / "y/a-moved.bin", Flag::itemRenamed | Flag::itemIsFile, root / "x/a.bin"},
        {root / "y/x-moved", Flag::itemRenamed | Flag::itemIsDir, root / "x"},
        {root / "y/x-moved/leaving.bin", Flag::itemRenamed | Flag::itemRemoved | Flag::itemIsFile, ""},
        {root / "y/arrived.bin", Flag::itemRenamed | Flag::itemIsFile, ""},
    };
    for (const auto& want : expected) {
        const auto got = find(want.path);
        ASSERT_TRUE(got.has_value()) << want.path;
        EXPECT_EQ(got->flags, want.flags) << want.path;
        EXPECT_EQ(got->renamedFrom, want.renamedFrom) << want.path;
    }
    // The old paths of the paired moves get no event of their own.
    for (const auto& e : events.seen()) {
        EXPECT_NE(e.path, root / "x/a.bin");
        EXPECT_NE(e.path, root / "x");
    }
    // The moved folder's watches follow it: a change deep inside is reported at its new path.
    makeFile(root / "y/x-moved/deep", "b.bin", "changed");
    EXPECT_TRUE(find(root / "y/x-moved/deep/b.bin").has_value());
    const auto decoded = Watcher::decode(events.seen());
    const auto folderMove = std::find_if(decoded.events.begin(), decoded.events.end(),
                                         [&](const FileEvent& e) { return e.path == root / "y/x-moved"; });
    ASSERT_NE(folderMove, decoded.events.end()) << "the folder's move reaches the engine";
    EXPECT_EQ(folderMove->renamedFrom, root / "x");
    EXPECT_FALSE(folderMove->removed);
}

TEST(Watcher, AFullWatchTableReportsTheRootAsDropped) {
    TempDir root;
    for (int i = 0; i < 5; ++i) std::filesystem::create_directories(root / ("d" + std::to_string(i)));
    // The limit is a hook of the stream, so this goes through a stream directly.
    StreamEvents events;
    sys::FileEventStream stream({root.path()}, std::nullopt, 0.2, {}, events.deliver());
    stream.setWatchLimitForTesting(2);
    ASSERT_TRUE(stream.start());
    ASSERT_TRUE(events.waitFor([](const std::vector<sys::StreamEvent>& seen) { return !seen.empty(); }));
    const auto seen = events.seen();
    EXPECT_EQ(seen.front().path, root.path());
    EXPECT_EQ(seen.front().flags, Flag::mustScanSubDirs | Flag::kernelDropped);
    EXPECT_EQ(Watcher::decode(seen).dropped, std::vector<std::string>{root.path()});
}

TEST(Watcher, AtTheWatchLimitItSaysSoOnceAndKeepsWorkingByRescans) {
    TempDir root;
    for (int i = 0; i < 5; ++i) std::filesystem::create_directories(root / ("d" + std::to_string(i)));
    std::mutex lock;
    std::condition_variable cv;
    std::size_t drops = 0;
    std::vector<std::string> files;
    std::vector<std::size_t> said;
    sys::FileEventStream stream({root.path()}, std::nullopt, 0.05, {}, [&](std::vector<sys::StreamEvent> b) {
        std::lock_guard<std::mutex> hold(lock);
        const auto decoded = Watcher::decode(b);
        drops += std::count(decoded.dropped.begin(), decoded.dropped.end(), root.path());
        for (const auto& e : decoded.events) files.push_back(e.path);
        cv.notify_all();
    });
    stream.onLimit([&](const sys::InotifyLimit& limit) {
        std::lock_guard<std::mutex> hold(lock);
        said.push_back(limit.value);
        EXPECT_EQ(Watcher::limitMessage(limit), Watcher::watchLimitMessage(3));
    });
    stream.setWatchLimitForTesting(3);
    stream.setWatchRetryForTesting(0.2);
    ASSERT_TRUE(stream.start());
    const auto waitUntil = [&](auto test) {
        std::unique_lock<std::mutex> hold(lock);
        return cv.wait_for(hold, std::chrono::seconds(20), test);
    };
    // The first walk and two later tries each have the root rescanned.
    EXPECT_TRUE(waitUntil([&] { return drops >= 3; }));
    EXPECT_EQ(watchedInodes().size(), 3u);
    {
        std::lock_guard<std::mutex> hold(lock);
        EXPECT_EQ(said, std::vector<std::size_t>{3});
    }
    EXPECT_EQ(Watcher::watchLimitMessage(3),
              "file-event watch limit reached (fs.inotify.max_user_watches = 3): folders beyond it send no change "
              "events; their changes are found by rescans, later. Raise the limit to watch every folder");

    // With room again, the next try watches every folder, once.
    stream.setWatchLimitForTesting(0);
    const auto start = std::chrono::steady_clock::now();
    while (watchedInodes() != folderInodes(root.path()) &&
           std::chrono::steady_clock::now() - start < std::chrono::seconds(20)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(watchedInodes(), folderInodes(root.path()));
    for (int i = 0; i < 5; ++i) {
        const std::string file = makeFile(root / ("d" + std::to_string(i)), "late.txt", "x");
        EXPECT_TRUE(waitUntil([&] { return std::count(files.begin(), files.end(), file) > 0; })) << file;
    }
    std::lock_guard<std::mutex> hold(lock);
    EXPECT_EQ(said.size(), 1u);
}

// Polls until the test holds or 20 seconds have passed; the test's last answer.
template <class Test>
bool eventually(Test test) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20) * test::patience();
    while (!test() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return test();
}

// The subvolumes of the root's btrfs file system are part of its tree: each
// folder is watched once, whatever its device number. A root that is a
// symbolic link, or lies below one, is watched through it, and its events
// name paths under the root as given.
TEST(FileEventStream, WatchesSubvolumesAndLinkedRootsUnderTheRootsOwnName) {
    TARNWICK_REQUIRE_BTRFS(volume);
    const auto tree = test::SubvolumeTree::make(volume.path());
    ASSERT_FALSE(tree.real.empty());
    for (const auto& [what, root] : tree.roots()) {
        SCOPED_TRACE(what);
        StreamEvents events;
        sys::FileEventStream stream({root}, std::nullopt, 0.05, {}, events.deliver());
        ASSERT_TRUE(stream.start());
        EXPECT_EQ(watchedInodes(), folderInodes(tree.real));
        const std::string name = "new-" + std::to_string(events.seen().size()) + ".txt";
        makeFile(tree.real + "/sub/nested/deep", name, "x");
        const std::string expected = root + "/sub/nested/deep/" + name;
        EXPECT_TRUE(events.waitFor([&](const std::vector<sys::StreamEvent>& seen) {
            return std::any_of(seen.begin(), seen.end(), [&](const auto& e) { return e.path == expected; });
        }));
    }
}

// The watch follows the root's path, not the folder that was there: when the
// path comes to name another folder (its parent or a folder further up
// renamed and the root made again, a linked root or a link on the way
// pointed elsewhere), the new folder is watched and scanned, and the old one,
// out of the trees now, says nothing. The change is seen by its event: the
// look at the roots without one is put off beyond the test's wait.
TEST(FileEventStream, WhenTheRootsPathNamesAnotherFolderTheNewOneIsWatched) {
    struct Case {
        const char* what;
        std::string root;
        std::function<void()> prepare;
        std::function<void()> act;
        std::string old;    // where the folder the root named at the start is after the act
        std::string after;  // the folder the root names after the act
    };
    TempDir base;
    const std::string b = base.path();
    const Case cases[] = {
        {"the parent renamed and the root made again", b + "/p/root",
         [&] { std::filesystem::create_directories(b + "/p/root/in"); },
         [&] {
             std::filesystem::rename(b + "/p", b + "/p.old");
             std::filesystem::create_directories(b + "/p/root/in");
         },
         b + "/p.old/root", b + "/p/root"},
        {"a folder two steps up renamed and the root made again", b + "/g/q/root",
         [&] { std::filesystem::create_directories(b + "/g/q/root/in"); },
         [&] {
             std::filesystem::rename(b + "/g", b + "/g.old");
             std::filesystem::create_directories(b + "/g/q/root/in");
         },
         b + "/g.old/q/root", b + "/g/q/root"},
        {"a link on the root's way pointed at another folder", b + "/via/root",
         [&] {
             std::filesystem::create_directories(b + "/C/root/in");
             std::filesystem::create_directories(b + "/D/root/in");
             std::filesystem::create_directory_symlink(b + "/C", b + "/via");
         },
         [&] {
             std::filesystem::create_directory_symlink(b + "/D", b + "/via.new");
             std::filesystem::rename(b + "/via.new", b + "/via");
         },
         b + "/C/root", b + "/D/root"},
        {"a linked root pointed at another folder", b + "/link",
         [&] {
             std::filesystem::create_directories(b + "/A/in");
             std::filesystem::create_directories(b + "/B/in");
             std::filesystem::create_directory_symlink(b + "/A", b + "/link");
         },
         [&] {
             std::filesystem::create_directory_symlink(b + "/B", b + "/link.new");
             std::filesystem::rename(b + "/link.new", b + "/link");
         },
         b + "/A", b + "/B"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.prepare();
        StreamEvents events;
        sys::FileEventStream stream({c.root}, std::nullopt, 0.05, {}, events.deliver());
        stream.setRootCheckForTesting(3600);
        ASSERT_TRUE(stream.start());
        ASSERT_EQ(watchedInodes(), folderInodes(std::filesystem::canonical(c.root)));
        c.act();
        EXPECT_TRUE(eventually([&] { return watchedInodes() == folderInodes(c.after); }))
            << watchedInodes().size() << " watches";
        EXPECT_TRUE(events.waitFor([&](const std::vector<sys::StreamEvent>& seen) {
            return std::any_of(seen.begin(), seen.end(), [&](const auto& e) {
                return e.path == c.root && (e.flags & Flag::mustScanSubDirs);
            });
        })) << "the new folder is scanned";
        makeFile(c.old + "/in", "old-folder.txt", "x");
        makeFile(c.after + "/in", "new-folder.txt", "x");
        EXPECT_TRUE(events.waitFor([&](const std::vector<sys::StreamEvent>& seen) {
            return std::any_of(seen.begin(), seen.end(),
                               [&](const auto& e) { return e.path == c.root + "/in/new-folder.txt"; });
        }));
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        for (const auto& e : events.seen()) EXPECT_EQ(e.path.find("old-folder"), std::string::npos) << e.path;
    }
}

// The inode numbers of every folder of the trees, each once.
std::vector<std::uint64_t> foldersOf(const std::vector<std::string>& tops) {
    std::set<std::uint64_t> all;
    for (const auto& top : tops) {
        for (const auto ino : folderInodes(top)) all.insert(ino);
    }
    return {all.begin(), all.end()};
}

// Whether a file event names the path.
auto namesPath(const std::string& path) {
    return [path](const std::vector<sys::StreamEvent>& seen) {
        return std::any_of(seen.begin(), seen.end(), [&](const auto& e) { return e.path == path; });
    };
}

// A change of the root's path made while a look at it is under way, after
// the look read the path, is looked at too: the request it sends is not lost
// to the look it overtook. The look at the roots without an event is put off
// beyond the test's wait.
TEST(FileEventStream, AChangeMadeWhileALookIsUnderWayIsLookedAtAgain) {
    TempDir base;
    const std::string b = base.path();
    std::filesystem::create_directories(b + "/A/in");
    std::filesystem::create_directories(b + "/B/in");
    std::filesystem::create_directory_symlink(b + "/A", b + "/link");
    const auto point = [b](const std::string& at) {
        std::filesystem::create_directory_symlink(at, b + "/link.new");
        std::filesystem::rename(b + "/link.new", b + "/link");
    };
    // Shared with the looks' threads, which may outlive the stream.
    struct Order {
        std::mutex lock;
        std::condition_variable asking;
        bool armed = false;
        int asked = 0;
        bool askedAgain = false;
    };
    const auto order = std::make_shared<Order>();
    StreamEvents events;
    const std::string root = b + "/link";
    sys::FileEventStream stream({root}, std::nullopt, 0.05, {}, events.deliver());
    stream.setRootCheckForTesting(3600);
    stream.onLookAskedForTesting([order](const std::string&) {
        std::lock_guard<std::mutex> hold(order->lock);
        ++order->asked;
        order->asking.notify_all();
    });
    // The first look after the test's own change points the link elsewhere
    // once it read the path, and answers only after the reader asked for a
    // look at that change.
    stream.onLookReadForTesting([order, point, b](const std::string&) {
        std::unique_lock<std::mutex> hold(order->lock);
        if (!order->armed) return;
        order->armed = false;
        const int before = order->asked;
        point(b + "/B");
        order->askedAgain = order->asking.wait_for(hold, std::chrono::seconds(20) * test::patience(),
                                                   [&] { return order->asked > before; });
    });
    ASSERT_TRUE(stream.start());
    ASSERT_EQ(watchedInodes(), folderInodes(b + "/A"));
    {
        // Pointed at the folder it names already: a look that finds no change.
        std::lock_guard<std::mutex> hold(order->lock);
        point(b + "/A");
        order->armed = true;
    }
    EXPECT_TRUE(eventually([&] { return watchedInodes() == folderInodes(b + "/B"); }))
        << watchedInodes().size() << " watches";
    {
        std::lock_guard<std::mutex> hold(order->lock);
        EXPECT_FALSE(order->armed) << "no look read the path after the change";
        EXPECT_TRUE(order->askedAgain) << "no look was asked for while the first was under way";
    }
    EXPECT_TRUE(events.waitFor([&](const std::vector<sys::StreamEvent>& seen) {
        return std::any_of(seen.begin(), seen.end(),
                           [&](const auto& e) { return e.path == root && (e.flags & Flag::mustScanSubDirs); });
    })) << "the new folder is scanned";
    makeFile(b + "/B/in", "new-folder.txt", "x");
    EXPECT_TRUE(events.waitFor(namesPath(root + "/in/new-folder.txt")));
}

// Two roots that share folders share their watches: when one root's tree
// lets a folder go (its root moved away, re-pointed or covered), the other
// tree keeps watching it, and a file written there afterwards is reported.
TEST(FileEventStream, RootsThatShareFoldersKeepTheirWatchesWhenOneLetsGo) {
    struct Case {
        const char* what;
        std::vector<std::string> roots;  // relative to the base folder
        std::function<void(const std::string&)> prepare;
        std::function<void(const std::string&)> act;
        std::vector<std::string> watched;  // the trees watched after the act
        std::string writeIn;               // a folder written in after the act, as events name it
    };
    const Case cases[] = {
        {"one folder under two spellings, the inner root renamed away",
         {"hl/user/Projects", "vh/user"},
         [](const std::string& b) {
             std::filesystem::create_directories(b + "/vh/user/Projects/src");
             std::filesystem::create_directories(b + "/vh/user/Docs");
             std::filesystem::create_directory_symlink("vh", b + "/hl");
         },
         [](const std::string& b) { std::filesystem::rename(b + "/vh/user/Projects", b + "/vh/user/Work"); },
         {"vh/user"}, "vh/user/Work/src"},
        {"a linked root into another root, pointed elsewhere",
         {"L", "A"},
         [](const std::string& b) {
             std::filesystem::create_directories(b + "/A/sub/inner");
             std::filesystem::create_directories(b + "/B/in");
             std::filesystem::create_directory_symlink(b + "/A/sub", b + "/L");
         },
         [](const std::string& b) {
             std::filesystem::create_directory_symlink(b + "/B", b + "/L.new");
             std::filesystem::rename(b + "/L.new", b + "/L");
         },
         {"A", "B"}, "A/sub/inner"},
    };
    // In either order of the roots.
    for (const auto& [c, reversed] : {std::pair{&cases[0], false}, std::pair{&cases[0], true},
                                      std::pair{&cases[1], false}, std::pair{&cases[1], true}}) {
        SCOPED_TRACE(std::string(c->what) + (reversed ? ", roots listed the other way" : ""));
        TempDir base;
        const std::string b = base.path();
        c->prepare(b);
        std::vector<std::string> roots;
        for (const auto& r : c->roots) roots.push_back(b + "/" + r);
        if (reversed) std::reverse(roots.begin(), roots.end());
        StreamEvents events;
        sys::FileEventStream stream(roots, std::nullopt, 0.05, {}, events.deliver());
        ASSERT_TRUE(stream.start());
        c->act(b);
        std::vector<std::string> trees;
        for (const auto& t : c->watched) trees.push_back(b + "/" + t);
        EXPECT_TRUE(eventually([&] { return watchedInodes() == foldersOf(trees); }))
            << watchedInodes().size() << " watches for " << foldersOf(trees).size() << " folders";
        const std::string file = makeFile(b + "/" + c->writeIn, "late.txt", "x");
        EXPECT_TRUE(events.waitFor(namesPath(file))) << file;
    }
}

// A bind mount of one root onto another root and its unmount leave the first
// root's watches in place (root: mounting).
TEST(FileEventStreamAsRoot, ABindMountOfOneRootOntoAnotherLeavesTheFirstItsWatches) {
    TARNWICK_REQUIRE_ROOT_TO_MOUNT();
    TempDir base;
    const std::string first = base / "first";
    const std::string second = base / "second";
    std::filesystem::create_directories(first + "/a/b");
    std::filesystem::create_directories(second + "/c");
    StreamEvents events;
    sys::FileEventStream stream({first, second}, std::nullopt, 0.05, {}, events.deliver());
    ASSERT_TRUE(stream.start());
    ASSERT_EQ(::mount(first.c_str(), second.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
    struct Unmount {
        std::string folder;
        bool mounted = true;
        ~Unmount() {
            if (mounted) ::umount2(folder.c_str(), MNT_DETACH);
        }
    } bound{second};
    // Both roots name the first folder now: one watch for each of its folders.
    EXPECT_TRUE(eventually([&] { return watchedInodes() == folderInodes(first); }))
        << watchedInodes().size() << " watches";
    ASSERT_EQ(::umount(second.c_str()), 0) << std::strerror(errno);
    bound.mounted = false;
    EXPECT_TRUE(eventually([&] { return watchedInodes() == foldersOf({first, second}); }))
        << watchedInodes().size() << " watches for " << foldersOf({first, second}).size() << " folders";
    const std::string file = makeFile(first + "/a/b", "late.txt", "x");
    EXPECT_TRUE(events.waitFor(namesPath(file))) << file;
}

// A folder moved out of the trees and back, or swapped for another, while
// the reader is busy (both moves reach it in one read) keeps its watches.
TEST(FileEventStream, AFolderMovedOutAndBackInOneGoKeepsItsWatches) {
    struct Case {
        const char* what;
        std::function<void(const std::string& root, const std::string& outside)> act;
    };
    const Case cases[] = {
        {"moved out and straight back",
         [](const std::string& root, const std::string& outside) {
             std::filesystem::rename(root + "/a", outside + "/a");
             std::filesystem::rename(outside + "/a", root + "/a");
         }},
        {"moved out and another folder moved into its place",
         [](const std::string& root, const std::string& outside) {
             std::filesystem::rename(root + "/a", outside + "/old");
             std::filesystem::create_directories(outside + "/a/b");
             std::filesystem::rename(outside + "/a", root + "/a");
         }},
        {"moved out and a folder of the tree renamed into its place",
         [](const std::string& root, const std::string& outside) {
             std::filesystem::rename(root + "/a", outside + "/old");
             std::filesystem::rename(root + "/spare", root + "/a");
         }},
        {"moved out, back under another name",
         [](const std::string& root, const std::string& outside) {
             std::filesystem::rename(root + "/a", outside + "/a");
             std::filesystem::rename(outside + "/a", root + "/c");
             std::filesystem::rename(root + "/c", root + "/a");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir outside;
        TempDir root;
        std::filesystem::create_directories(root / "a/b");
        std::filesystem::create_directories(root / "spare/b");
        StreamEvents events;
        sys::FileEventStream stream({root.path()}, std::nullopt, 0.05, {}, events.deliver());
        ASSERT_TRUE(stream.start());
        ASSERT_TRUE(stream.holdReadingForTesting(true));
        c.act(root.path(), outside.path());
        ASSERT_TRUE(stream.holdReadingForTesting(false));
        // A folder moved out and straight back has the inodes it had: the
        // watches match before the reader took the moves in, and change on
        // the way, so they are compared once the moves are delivered.
        ASSERT_TRUE(events.waitFor(namesPath(root / "a")));
        EXPECT_TRUE(eventually([&] { return watchedInodes() == folderInodes(root.path()); }))
            << watchedInodes().size() << " watches for " << folderInodes(root.path()).size() << " folders";
        const std::string file = makeFile(root / "a/b", "late.txt", "x");
        EXPECT_TRUE(events.waitFor(namesPath(file))) << file;
    }
}

// A folder renamed while the stream walks it, after its watch and before its
// subfolders are watched, still ends with a watch on each of its folders.
TEST(FileEventStream, AFolderRenamedWhileItIsWalkedEndsFullyWatched) {
    struct Case {
        const char* what;
        bool inside;  // renamed while a subfolder of it is walked, not itself
        bool swapped;  // another folder put in its place at once
    };
    const Case cases[] = {
        {"renamed as it is walked", false, false},
        {"renamed while a subfolder is walked", true, false},
        {"swapped for another folder as it is walked", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir outside;
        TempDir root;
        for (const char* sub : {"x/b1/deep", "x/b2", "x/b3"}) std::filesystem::create_directories(outside / sub);
        const std::string walked = root / "c";
        std::atomic<bool> done{false};  // outlives the stream, whose walks use it
        StreamEvents events;
        sys::FileEventStream stream({root.path()}, std::nullopt, 0.05, {}, events.deliver());
        stream.onWalkForTesting([&](const std::string& dir) {
            const bool due = c.inside ? dir.rfind(walked + "/", 0) == 0 : dir == walked;
            if (!due || done.exchange(true)) return;
            std::filesystem::rename(walked, root / "a");
            if (c.swapped) std::filesystem::create_directories(walked + "/other");
        });
        ASSERT_TRUE(stream.start());
        std::filesystem::rename(outside / "x", walked);
        EXPECT_TRUE(eventually([&] { return done && watchedInodes() == folderInodes(root.path()); }))
            << watchedInodes().size() << " watches for " << folderInodes(root.path()).size() << " folders";
        for (const char* sub : {"a/b1/deep", "a/b2", "a/b3"}) {
            const std::string file = makeFile(root / sub, "late.txt", "x");
            EXPECT_TRUE(events.waitFor(namesPath(file))) << file;
        }
    }
}

// Read-only snapshots kept inside a root (a `.snapshots` folder, as snapshot
// tools make) are no part of its tree: their folders get no watch, also when
// a snapshot is taken while the root is watched; a writable subvolume does.
TEST(FileEventStream, ReadOnlySnapshotsInsideARootAreNotWatched) {
    TARNWICK_REQUIRE_BTRFS(volume);
    const std::string home = volume / "home";
    ASSERT_TRUE(test::makeSubvolume(home));
    std::filesystem::create_directories(home + "/docs/deep");
    std::filesystem::create_directories(home + "/.snapshots");
    ASSERT_TRUE(test::makeSubvolume(home + "/work"));
    std::filesystem::create_directories(home + "/work/src");
    test::ReadOnlySnapshot before(home, home + "/.snapshots/1");
    ASSERT_TRUE(before.made());
    // The folders of the tree but those of the snapshots (whose inode numbers repeat the tree's).
    const auto expected = [&] {
        std::multiset<std::uint64_t> all;
        for (const auto ino : folderInodes(home)) all.insert(ino);
        for (const char* snapshot : {"/.snapshots/1", "/.snapshots/2"}) {
            for (const auto ino : folderInodes(home + snapshot)) all.erase(all.find(ino));
        }
        return std::vector<std::uint64_t>(all.begin(), all.end());
    };
    StreamEvents events;
    sys::FileEventStream stream({home}, std::nullopt, 0.05, {}, events.deliver());
    ASSERT_TRUE(stream.start());
    EXPECT_EQ(watchedInodes(), expected());
    test::ReadOnlySnapshot during(home, home + "/.snapshots/2");
    ASSERT_TRUE(during.made());
    const std::string file = makeFile(home + "/docs/deep", "late.txt", "x");
    EXPECT_TRUE(events.waitFor(namesPath(file))) << file;
    EXPECT_EQ(watchedInodes(), expected());
}

// A folder that does not answer in time is called a network or FUSE one
// only where the type of its file system says so, read from the mount table
// along its links without asking a FUSE folder whose daemon stopped: a busy
// local btrfs or XFS folder is called what it is.
TEST(Watcher, ASlowFolderIsCalledNetworkOrFuseOnlyOnSuchAFileSystem) {
    TARNWICK_REQUIRE_BTRFS(btrfs);
    TARNWICK_REQUIRE_XFS(xfs);
    TempDir base;
    const std::string source = base / "source";
    const std::string remote = base / "remote";
    std::filesystem::create_directories(source + "/in");
    std::filesystem::create_directories(remote);
    std::filesystem::create_directories(btrfs / "docs");
    std::filesystem::create_directories(xfs / "docs");
    std::filesystem::create_directory_symlink(xfs / "docs", btrfs / "to-xfs");
    std::filesystem::create_directory_symlink(remote, btrfs / "to-remote");
    test::FuseFolder fuse(source, remote);
    ASSERT_TRUE(eventually([&] { return fuse.mounted(); })) << "bindfs did not mount " << remote;
    ASSERT_TRUE(fuse.stop());
    const std::string far = "a network or FUSE file system?";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {btrfs / "docs", "a busy local btrfs file system?"},
        {xfs / "docs", "a busy local xfs file system?"},
        {btrfs / "to-xfs", "a busy local xfs file system?"},
        {btrfs / "to-xfs/../docs/later", "a busy local xfs file system?"},
        {remote, far},
        {remote + "/in", far},
        {btrfs / "to-remote/in", far},
    };
    for (const auto& [root, cause] : cases) EXPECT_EQ(Scanner::unansweredCause(root), cause) << root;
    EXPECT_EQ(Watcher::slowRootMessage(btrfs / "docs"),
              "watched folder " + (btrfs / "docs") +
                  " does not answer (a busy local btrfs file system?): the other folders' changes are seen "
                  "meanwhile, and it is taken up again as soon as it answers");
}

// A snapshot made writable after it was taken is watched and scanned as any
// writable subvolume, and one flipped read-only leaves the watches again,
// while the stream runs: a flip sends no event of its own, the look at the
// roots without an event finds it.
TEST(FileEventStream, ASnapshotFlippedWritableOrReadOnlyIsFollowedWithoutARestart) {
    TARNWICK_REQUIRE_BTRFS(volume);
    const std::string home = volume / "home";
    ASSERT_TRUE(test::makeSubvolume(home));
    std::filesystem::create_directories(home + "/docs/deep");
    std::filesystem::create_directories(home + "/.snapshots");
    const std::string kept = home + "/.snapshots/1";
    test::ReadOnlySnapshot snapshot(home, kept);
    ASSERT_TRUE(snapshot.made());
    const auto all = [&] { return folderInodes(home); };
    // The tree's folders but the snapshot's, whose inode numbers repeat the tree's.
    const auto withoutSnapshot = [&] {
        std::multiset<std::uint64_t> left;
        for (const auto ino : folderInodes(home)) left.insert(ino);
        for (const auto ino : folderInodes(kept)) left.erase(left.find(ino));
        return std::vector<std::uint64_t>(left.begin(), left.end());
    };
    StreamEvents events;
    sys::FileEventStream stream({home}, std::nullopt, 0.05, {}, events.deliver());
    stream.setRootCheckForTesting(0.5);
    ASSERT_TRUE(stream.start());
    EXPECT_EQ(watchedInodes(), withoutSnapshot());

    ASSERT_TRUE(snapshot.setReadOnly(false));
    EXPECT_TRUE(events.waitFor([&](const std::vector<sys::StreamEvent>& seen) {
        return std::any_of(seen.begin(), seen.end(), [&](const auto& e) {
            return e.path == kept && (e.flags & sys::EventFlag::mustScanSubDirs) != 0;
        });
    })) << "the writable snapshot is not handed over to be scanned";
    EXPECT_TRUE(eventually([&] { return watchedInodes() == all(); })) << watchedInodes().size() << " watches";
    const std::string file = makeFile(kept + "/docs/deep", "late.txt", "x");
    EXPECT_TRUE(events.waitFor(namesPath(file))) << file;

    ASSERT_TRUE(snapshot.setReadOnly(true));
    EXPECT_TRUE(eventually([&] { return watchedInodes() == withoutSnapshot(); }))
        << watchedInodes().size() << " watches";
}

// A root on a FUSE file system whose daemon stops answering, or a root
// waiting to appear below one, holds up no other root's events, nor the
// start when it hangs already: the stream looks at roots off the event path,
// says once that this one does not answer, and a file written in a local root
// is reported meanwhile.
TEST(FileEventStream, ARootThatStopsAnsweringHoldsUpNoOtherRootsEvents) {
    const struct {
        const char* what;
        const char* below;  // the root, below the FUSE folder
        bool stoppedFirst;  // before the stream starts
    } cases[] = {
        {"a watched root", "", false},
        {"a root waiting to appear", "/later/root", false},
        {"a root that hangs when the stream starts", "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir base;
        const std::string local = base / "local";
        const std::string source = base / "source";
        const std::string remote = base / "remote";
        for (const auto& dir : {local, source, remote}) std::filesystem::create_directories(dir);
        std::filesystem::create_directories(source + "/in");
        const std::string slowRoot = remote + c.below;
        std::mutex lock;
        std::vector<std::string> slow;
        StreamEvents events;
        sys::FileEventStream stream({local, slowRoot}, std::nullopt, 0.05, {}, events.deliver());
        std::future<bool> started;
        // Resumed before the stream stops: a reader that waits on it would never end.
        test::FuseFolder fuse(source, remote);
        ASSERT_TRUE(eventually([&] { return fuse.mounted(); })) << "bindfs did not mount " << remote;
        stream.onSlowRoot([&](const std::string& root) {
            std::lock_guard<std::mutex> hold(lock);
            slow.push_back(root);
        });
        stream.setSlowAfterForTesting(0.5);
        // A daemon that stops sends no event: the look at the roots without one finds it.
        stream.setRootCheckForTesting(0.5);
        if (c.stoppedFirst) {
            ASSERT_TRUE(fuse.stop());
        }
        started = std::async(std::launch::async, [&] { return stream.start(); });
        // Not a time the start must keep: it ends only once it gave up waiting for the root.
        ASSERT_EQ(started.wait_for(std::chrono::seconds(120)), std::future_status::ready) << "the start waits";
        ASSERT_TRUE(started.get());
        if (!c.stoppedFirst) {
            ASSERT_TRUE(fuse.stop());
        }
        EXPECT_TRUE(eventually([&] {
            std::lock_guard<std::mutex> hold(lock);
            return !slow.empty();
        })) << "the stopped root is not said to hang";
        const std::string file = makeFile(local, "written.txt", "x");
        EXPECT_TRUE(events.waitFor(namesPath(file))) << file;
        const std::string second = makeFile(local, "second.txt", "x");
        EXPECT_TRUE(events.waitFor(namesPath(second))) << second;
        std::lock_guard<std::mutex> hold(lock);
        EXPECT_EQ(slow, std::vector<std::string>{slowRoot});
    }
}

// Where the kernel refuses an inotify instance (here a user namespace whose
// limit is 0), the stream says so once, naming the limit in force by its
// setting, and has every root rescanned at each retry, so that a file written
// later is found; a watch limit of the namespace is named the same way.
TEST(FileEventStream, InAUserNamespaceTheLimitsInForceAreNamedAndRescansGoOn) {
    TempDir root;
    for (int i = 0; i < 4; ++i) std::filesystem::create_directories(root / ("d" + std::to_string(i)));
    const auto failed = test::inUserNamespace([&]() -> std::string {
        if (!test::writeSetting("/proc/sys/user/max_inotify_instances", "0")) return "cannot set the instance limit";
        std::mutex lock;
        std::vector<std::string> said;
        std::size_t drops = 0;
        sys::FileEventStream stream({root.path()}, std::nullopt, 0.05, {}, [&](std::vector<sys::StreamEvent> batch) {
            std::lock_guard<std::mutex> hold(lock);
            const auto decoded = Watcher::decode(batch);
            drops += std::count(decoded.dropped.begin(), decoded.dropped.end(), root.path());
        });
        stream.onLimit([&](const sys::InotifyLimit& limit) {
            std::lock_guard<std::mutex> hold(lock);
            said.push_back(Watcher::limitMessage(limit));
        });
        stream.setWatchRetryForTesting(0.2);
        if (!stream.start()) return "the stream did not start without an instance";
        // Each retry has the root rescanned: a file written now is found by the next one.
        makeFile(root / "d0", "later.txt", "x");
        const std::size_t atWrite = [&] {
            std::lock_guard<std::mutex> hold(lock);
            return drops;
        }();
        if (!eventually([&] {
                std::lock_guard<std::mutex> hold(lock);
                return drops >= atWrite + 2;
            })) {
            return "no rescans while the instance is refused";
        }
        stream.stop();
        const std::vector<std::string> instance{
            "file-event instance limit reached (user.max_inotify_instances = 0): no folder sends change events; "
            "their changes are found by rescans, hourly. Raise the limit to see changes as they happen"};
        if (said != instance) return "said: " + (said.empty() ? std::string("nothing") : said.front());

        said.clear();
        if (!test::writeSetting("/proc/sys/user/max_inotify_instances", "8") ||
            !test::writeSetting("/proc/sys/user/max_inotify_watches", "4")) {
            return "cannot set the watch limit";
        }
        drops = 0;
        sys::FileEventStream limited({root.path()}, std::nullopt, 0.05, {}, [&](std::vector<sys::StreamEvent> batch) {
            std::lock_guard<std::mutex> hold(lock);
            const auto decoded = Watcher::decode(batch);
            drops += std::count(decoded.dropped.begin(), decoded.dropped.end(), root.path());
        });
        limited.onLimit([&](const sys::InotifyLimit& limit) {
            std::lock_guard<std::mutex> hold(lock);
            said.push_back(Watcher::limitMessage(limit));
            errno = EIO;  // as a log write that failed leaves it
        });
        if (!limited.start()) return "the limited stream did not start";
        // The one folder beyond the limit (the first refused, when the limit
        // is said) is rescanned, whatever saying it did to errno.
        if (!eventually([&] {
                std::lock_guard<std::mutex> hold(lock);
                return drops >= 1;
            })) {
            return "no rescan of the folders beyond the watch limit";
        }
        limited.stop();
        const std::vector<std::string> watches{
            "file-event watch limit reached (user.max_inotify_watches = 4): folders beyond it send no change events; "
            "their changes are found by rescans, later. Raise the limit to watch every folder"};
        if (said != watches) return "said: " + (said.empty() ? std::string("nothing") : said.front());
        return "";
    });
    if (!failed) {
        if (test::runningInCI()) FAIL() << "the kernel grants this user no user namespace";
        GTEST_SKIP() << "the kernel grants this user no user namespace";
    }
    EXPECT_EQ(*failed, "");
}

// Room for watches that comes back (the limit raised, another program's
// watches gone) is used at the next look at the folder the limit refused,
// long before the full try, and said once.
TEST(Watcher, RoomForWatchesThatComesBackIsUsedAtTheNextLookAndSaid) {
    TempDir root;
    for (int i = 0; i < 5; ++i) std::filesystem::create_directories(root / ("d" + std::to_string(i)));
    StreamEvents events;
    std::atomic<int> placed{0};
    sys::FileEventStream stream({root.path()}, std::nullopt, 0.05, {}, events.deliver());
    stream.onWatchesPlaced([&] { ++placed; });
    stream.setWatchLimitForTesting(3);
    stream.setWatchRetryForTesting(3600);  // the full try comes long after the test
    stream.setRoomCheckForTesting(0.05);
    ASSERT_TRUE(stream.start());
    const auto rescans = [&](const std::vector<sys::StreamEvent>& seen) {
        const auto dropped = Watcher::decode(seen).dropped;
        return std::count(dropped.begin(), dropped.end(), root.path());
    };
    ASSERT_TRUE(events.waitFor([&](const auto& seen) { return rescans(seen) >= 1; }));
    EXPECT_EQ(watchedInodes().size(), 3u);
    EXPECT_EQ(placed.load(), 0);

    stream.setWatchLimitForTesting(0);
    EXPECT_TRUE(eventually([&] { return placed.load() == 1; }));
    EXPECT_EQ(watchedInodes(), folderInodes(root.path()));
    // What changed in the folders without a watch meanwhile is found by one rescan.
    EXPECT_TRUE(events.waitFor([&](const auto& seen) { return rescans(seen) == 2; }));
    for (int i = 0; i < 5; ++i) {
        const std::string file = makeFile(root / ("d" + std::to_string(i)), "late.txt", "x");
        EXPECT_TRUE(events.waitFor([&](const auto& seen) {
            return std::any_of(seen.begin(), seen.end(), [&](const sys::StreamEvent& e) { return e.path == file; });
        })) << file;
    }
    EXPECT_EQ(placed.load(), 1);
    EXPECT_EQ(rescans(events.seen()), 2);
    EXPECT_EQ(Watcher::watchesPlacedMessage(),
              "file-event watches placed for every folder again: the watch limit leaves room now");
}

}  // namespace
}  // namespace tarnwick
