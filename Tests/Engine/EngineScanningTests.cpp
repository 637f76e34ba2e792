#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "Engine/QuickEstimateRun.hpp"
#include "EngineFixture.hpp"
#include "Foundation/JournalEntry.hpp"
#include "Platform/FileTimes.hpp"
#include "Support/FuseFolder.hpp"
#include "Support/InotifyWatches.hpp"
#include "Support/OtherUser.hpp"

namespace tarnwick::test {
namespace {

std::vector<FileEvent> changed(const std::string& path, std::uint64_t id = 7) { return {FileEvent{path, false, id}}; }

std::vector<std::string> files(const std::vector<ScanProgress>& slices) {
    std::vector<std::string> out;
    for (const auto& slice : slices) out.insert(out.end(), slice.files.begin(), slice.files.end());
    return out;
}

// Six texts, alternately in the root and in a folder below it.
std::vector<std::string> sixFilesInTwoFolders(EngineWorld& world) {
    std::vector<std::string> paths;
    ::mkdir((world.files + "/sub").c_str(), 0700);
    for (int i = 0; i < 6; ++i) {
        paths.push_back(world.textFile((i % 2 ? "sub/f" : "f") + std::to_string(i) + ".txt", 60000));
    }
    return paths;
}

// ---- ingest ----

TEST(EngineIngest, AMarkerOnlyBatchAdvancesTheStoredEventIdAndNothingElse) {
    EngineWorld world;
    Engine& engine = world.make();
    ingest(engine, {FileEvent{"", false, 42}});
    EXPECT_EQ(world.store->meta("last_event_id"), "42");
    EXPECT_EQ(world.store->totals().hot, 0);
    // The largest identifier of a batch, compared unsigned.
    ingest(engine, {FileEvent{"", false, 0xFFFFFFFFFFFFFFF0ull}, FileEvent{"", false, 5}});
    EXPECT_EQ(world.store->meta("last_event_id"), "18446744073709551600");
}

TEST(EngineIngest, AChangedCandidateIsQueuedAtTheIngestTime) {
    EngineWorld world;
    Engine& engine = world.make();
    const std::string text = world.textFile("a.txt");
    const std::string zip = world.textFile("b.ZIP");
    const std::string small = world.textFile("c.txt", 100);
    Settings settings = world.baseSettings();
    settings.dedupMode = DedupMode::off;
    world.update(settings);
    ingest(engine, {FileEvent{text, false, 1}, FileEvent{zip, false, 2}, FileEvent{small, false, 3},
                    FileEvent{"/outside/x.txt", false, 4}});
    EXPECT_EQ(world.store->hotAt(text), world.now());
    EXPECT_FALSE(world.store->hotAt(zip));
    EXPECT_FALSE(world.store->hotAt(small));
    EXPECT_EQ(world.store->meta("last_event_id"), "4");
}

TEST(EngineIngest, ARemovalDropsTheRowsEvenOutsideTheRoots) {
    EngineWorld world;
    Engine& engine = world.make();
    world.store->markHot({"/elsewhere/gone.txt"}, world.now() - 100);
    ASSERT_TRUE(world.store->hotAt("/elsewhere/gone.txt"));
    ingest(engine, {FileEvent{"/elsewhere/gone.txt", true, 9}});
    EXPECT_FALSE(world.store->hotAt("/elsewhere/gone.txt"));
}

TEST(EngineIngest, ASafeSaveOfAnExistingFileIsAChangeNotARemoval) {
    EngineWorld world;
    Engine& engine = world.make();
    // Written to a temporary name, the old file deleted, the new one renamed
    // over it: the stream coalesces it into a removal of a path that exists.
    const std::string path = world.textFile("doc.txt");
    world.store->markHot({path}, world.now() - 5000);
    ingest(engine, {FileEvent{path, true, 11}});
    EXPECT_EQ(world.store->hotAt(path), world.now());
}

TEST(EngineIngest, AFileTheEngineSkippedItselfIsIgnored) {
    EngineWorld world;
    Engine& engine = world.make();
    const std::string path = world.textFile("skipped.txt");
    engine.recentSkips().note(path);
    ingest(engine, changed(path));
    EXPECT_FALSE(world.store->hotAt(path));
}

TEST(EngineIngest, AFileThatCameBackDecompressedIsBackedOffNotQueued) {
    EngineWorld world;
    Engine& engine = world.make();
    const std::string path = world.textFile("churned.txt");
    world.store->markCompressed(path, 1000);
    ingest(engine, changed(path));
    EXPECT_EQ(world.logLinesStartingWith("churn: "),
              std::vector<std::string>{"churn: " + path + " came back decompressed"});
    const auto row = world.store->file(path);
    ASSERT_TRUE(row);
    EXPECT_GT(row->backoffUntil, world.now());
}

TEST(EngineIngest, TheEnginesOwnCompressionUnderWayIsNotChurn) {
    EngineWorld world;
    Engine& engine = world.make();
    const std::string path = world.textFile("busy.txt");
    world.store->markCompressed(path, 1000);
    // Halfway through the engine's own rewrite the file looks plain; the
    // journal names it.
    Engine::FileWork work;
    work.pending = [path] {
        JournalEntry entry;
        entry.id = "E1";
        entry.path = path;
        return std::vector<JournalEntry>{entry};
    };
    engine.setFileWork(work);
    ingest(engine, changed(path));
    EXPECT_TRUE(world.logLinesStartingWith("churn: ").empty());
    EXPECT_TRUE(world.store->isTrackedCompressed(path));
}

// ---- the watcher ----

TEST(EngineWatcher, NoWatcherStartsOnceTheEngineIsStopping) {
    EngineWorld world;
    Engine& engine = world.make();
    engine.start();
    EXPECT_TRUE(engine.watcherRunning());
    EXPECT_EQ(engine.watchedRoots(), std::vector<std::string>{world.files});
    bool drained = false;
    engine.stop([&] { drained = true; });
    EXPECT_FALSE(engine.watcherRunning());
    Settings moved = world.baseSettings();
    ::mkdir((world.base.path() + "/more").c_str(), 0700);
    moved.include = {world.files, world.base.path() + "/more"};
    engine.update(moved);
    engine.replaceWatcher();
    EXPECT_FALSE(engine.watcherRunning());
    // Not even a start that comes after the stop request.
    engine.start();
    EXPECT_FALSE(engine.watcherRunning());
    engine.ingestQueue().sync([] {});
    engine.queue().sync([] {});
    engine.ingestQueue().sync([] {});
    EXPECT_TRUE(drained);
}

TEST(EngineWatcher, ChangingTheRootsReplacesTheWatcherWithOneOverTheNewRoots) {
    EngineWorld world;
    Engine& engine = world.make();
    engine.start();
    const std::string more = world.base.path() + "/more";
    ::mkdir(more.c_str(), 0700);
    Settings settings = world.baseSettings();
    settings.include = {world.files, more};
    // Replacements from two threads at once leave exactly one watcher.
    std::thread other([&] {
        for (int i = 0; i < 5; ++i) engine.replaceWatcher();
    });
    world.update(settings);
    other.join();
    EXPECT_TRUE(engine.watcherRunning());
    EXPECT_EQ(engine.watchedRoots(), (std::vector<std::string>{world.files, more}));
}

TEST(EngineWatcher, AWrittenFileReachesTheHotQueueThroughTheWatcher) {
    EngineWorld world;
    Engine& engine = world.make();
    engine.setWatcherLatency(0.05);
    engine.start();
    ::mkdir((world.files + "/new").c_str(), 0700);
    ::mkdir((world.files + "/new/deeper").c_str(), 0700);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::string path = makeFile(world.files + "/new/deeper", "fresh.txt", std::string(50000, 'x'));
    EXPECT_TRUE(waitFor([&] { return world.store->hotAt(path).has_value(); })) << path;
    EXPECT_TRUE(waitFor([&] { return world.store->lastEventID().has_value(); }));
}

// Sets fs.inotify.max_queued_events for the life of the value. A queue takes
// the limit when it is made, so the old value can come back right after.
class QueuedEventsLimit {
public:
    explicit QueuedEventsLimit(int limit) {
        std::ifstream in(path);
        in >> old_;
        std::ofstream(path) << limit;
    }
    ~QueuedEventsLimit() {
        if (old_ > 0) std::ofstream(path) << old_;
    }
    QueuedEventsLimit(const QueuedEventsLimit&) = delete;
    QueuedEventsLimit& operator=(const QueuedEventsLimit&) = delete;
    int old() const { return old_; }

private:
    static constexpr const char* path = "/proc/sys/fs/inotify/max_queued_events";
    int old_ = 0;
};

// Folders that appear or come back are watched with one watch each; with
// `flood`, the one case that lowers the kernel's event queue limit, which
// only root may set.
void expectFoldersWatchedWithOneWatchEach(bool flood) {
    TARNWICK_REQUIRE_BTRFS(volume);
    struct Case {
        const char* what;
        bool rootAtStart;
        int queueLimit;  // 0: the system's
        // Changes the tree after the start; gives the folders to write into afterwards.
        std::function<std::vector<std::string>(const std::string& root, const std::string& outside)> act;
    };
    const auto waitForWatches = [](const std::string& top) {
        return waitFor([&] { return watchedInodes() == folderInodes(top); });
    };
    const Case cases[] = {
        {"a root created after the start", false, 0,
         [](const std::string& root, const std::string&) {
             std::filesystem::create_directories(root);
             return std::vector<std::string>{root};
         }},
        {"a root deleted and made again", true, 0,
         [&](const std::string& root, const std::string&) {
             std::filesystem::remove_all(root);
             // Its watches go; what is left watches the folder above for its return.
             EXPECT_TRUE(waitForWatches(std::filesystem::path(root).parent_path()));
             std::filesystem::create_directories(root + "/b");
             return std::vector<std::string>{root, root + "/b"};
         }},
        {"a root moved away and made again", true, 0,
         [](const std::string& root, const std::string& outside) {
             std::filesystem::rename(root, outside + "/gone");
             std::filesystem::create_directories(root);
             return std::vector<std::string>{root};
         }},
        {"a folder renamed into a root", false, 0,
         [](const std::string& root, const std::string& outside) {
             std::filesystem::create_directories(outside + "/pack/inner");
             makeFile(outside + "/pack/inner", "old.txt", std::string(8000, 'o'));
             std::filesystem::create_directories(std::filesystem::path(root).parent_path());
             std::filesystem::rename(outside + "/pack", root);
             return std::vector<std::string>{root + "/inner"};
         }},
        {"subfolders created in a flood", true, 64,
         [](const std::string& root, const std::string&) {
             // Changes of mode alternate between two files, so that the kernel merges none of them.
             const std::string pair[] = {makeFile(root, "x", "x"), makeFile(root, "y", "y")};
             std::vector<std::string> made;
             for (int i = 0; i < 100; ++i) {
                 made.push_back(root + "/d" + std::to_string(i));
                 std::filesystem::create_directories(made.back());
                 makeFile(made.back(), "f", "f");
                 for (int j = 0; j < 40; ++j) ::chmod(pair[j % 2].c_str(), j % 4 < 2 ? 0600 : 0644);
             }
             return made;
         }},
    };
    for (const auto& c : cases) {
        if ((c.queueLimit > 0) != flood) continue;
        SCOPED_TRACE(c.what);
        EngineWorld world(volume.path());
        const std::string root = world.files + "/later/root";
        const std::string outside = world.base.path() + "/outside";
        std::filesystem::create_directories(outside);
        if (c.rootAtStart) std::filesystem::create_directories(root + "/a");
        Settings settings = world.baseSettings();
        settings.include = {root};
        Engine& engine = world.make(settings);
        engine.setWatcherLatency(0.05);
        {
            std::optional<QueuedEventsLimit> limit;
            if (c.queueLimit > 0) limit.emplace(c.queueLimit);
            engine.start();
        }
        ASSERT_TRUE(engine.watcherRunning());
        const auto folders = c.act(root, outside);
        // A root that appears is scanned; so is one whose events were lost in the flood.
        EXPECT_TRUE(waitFor([&] {
            const auto lines = world.logLinesStartingWith("rescan after dropped events: ");
            return !lines.empty() && std::all_of(lines.begin(), lines.end(), [&](const std::string& line) {
                return line == "rescan after dropped events: " + root;
            });
        })) << (c.queueLimit > 0 ? "the flood did not overflow the queue" : "the root was not scanned");
        EXPECT_TRUE(waitForWatches(root)) << watchedInodes().size() << " watches, " << folderInodes(root).size()
                                          << " folders";
        for (const auto& folder : folders) {
            const std::string path = makeFile(folder, "late.txt", std::string(8000, 'x'));
            EXPECT_TRUE(waitFor([&] { return world.store->hotAt(path).has_value(); })) << path;
        }
        EXPECT_EQ(watchedInodes(), folderInodes(root));
    }
}

TEST(EngineWatchedFolders, FoldersThatAppearOrComeBackAreWatchedWithOneWatchEach) {
    expectFoldersWatchedWithOneWatchEach(false);
}

// Lowering the kernel's inotify queue limit needs root.
TEST(EngineWatchedFoldersAsRoot, FoldersFloodedPastTheEventQueueAreScannedAndWatched) {
    TARNWICK_REQUIRE_ROOT("lowering the kernel's inotify queue limit");
    expectFoldersWatchedWithOneWatchEach(true);
}

// ---- scan passes ----

class EngineScan : public ::testing::Test {
protected:
    void SetUp() override {
        for (char c = 'a'; c <= 'j'; ++c) paths.push_back(world.textFile(std::string(1, c) + ".txt", 8000));
    }
    Engine& fresh() {
        if (world.engine) world.engine->shutdown();
        world.engine.reset();
        return world.make();
    }
    std::vector<ScanProgress> pull(Engine& engine, std::int64_t limit) {
        return engine.pullScans(limit, LLONG_MAX, world.now());
    }
    EngineWorld world;
    std::vector<std::string> paths;
};

TEST_F(EngineScan, AFirstStartBeginsAPassOverTheRootsWithTheCountersReset) {
    Engine& engine = world.make();
    world.store->addEstimates(3, 300, 1);
    engine.activateScan();
    EXPECT_EQ(world.logLinesStartingWith("scan started"),
              std::vector<std::string>{"scan started (dry-run): " + world.files});
    EXPECT_EQ(world.store->meta("scan_active"), "1");
    EXPECT_EQ(world.store->meta("scan_mode"), "dry");
    EXPECT_EQ(world.store->meta("scan_roots"), world.files);
    EXPECT_EQ(world.store->meta("scan_fingerprint"), engine.scanFingerprint());
    EXPECT_FALSE(world.store->meta("estimate_count"));
    EXPECT_EQ(files(pull(engine, 100)), paths);
}

// Mounting or unmounting a volume adds or drops its Trash folder from the
// built-in list; the scope did not change, so no pass may start over.
TEST_F(EngineScan, PerVolumeTrashFoldersStayOutOfTheFingerprint) {
    Engine& engine = world.make();
    const PathPolicy policy = engine.policy();
    std::vector<std::string> trash, kept;
    for (const auto& prefix : policy.exclude) (PathPolicy::isVolumeTrash(prefix) ? trash : kept).push_back(prefix);
    // The root file system is always mounted and real: its Trash is listed.
    ASSERT_FALSE(trash.empty());
    const auto fingerprint = nlohmann::json::parse(engine.scanFingerprint());
    std::vector<std::string> stored = fingerprint.at("exclude").get<std::vector<std::string>>();
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(stored, kept);
    for (const auto& prefix : trash) {
        EXPECT_EQ(std::find(stored.begin(), stored.end(), prefix), stored.end()) << prefix;
    }
}

TEST_F(EngineScan, ARestartResumesAfterTheCommittedFileAndExaminesNoEarlierOne) {
    Engine& engine = world.make();
    engine.activateScan();
    auto slices = pull(engine, 4);
    ASSERT_EQ(files(slices), std::vector<std::string>(paths.begin(), paths.begin() + 4));
    engine.settleScans(slices, false);
    EXPECT_EQ(world.store->meta("scan_cursor"), paths[3]);

    Engine& again = fresh();
    again.activateScan();
    EXPECT_EQ(world.logLinesStartingWith("scan resumed after "),
              std::vector<std::string>{"scan resumed after " + paths[3]});
    EXPECT_EQ(world.logLinesStartingWith("scan started").size(), 1u);
    EXPECT_EQ(files(pull(again, 100)), std::vector<std::string>(paths.begin() + 4, paths.end()));
}

TEST_F(EngineScan, TheLastSliceEndsThePassAndAWeekLaterItRepeats) {
    Engine& engine = world.make();
    engine.activateScan();
    auto slices = pull(engine, 100);
    ASSERT_TRUE(slices.at(0).finished);
    engine.settleScans(slices, false);
    EXPECT_FALSE(engine.passScanner());
    EXPECT_FALSE(world.store->meta("scan_active"));
    EXPECT_FALSE(world.store->meta("scan_cursor"));
    EXPECT_EQ(world.store->meta("initial_scan_done"), std::to_string(world.now()));
    // The closing line says what the pass found.
    const auto finished = world.logLinesStartingWith("scan finished");
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_EQ(finished[0].rfind("scan finished: ", 0), 0u) << finished[0];
    const std::string counts = ", 10 files old enough to handle, 0 recently changed files queued until cold";
    ASSERT_GT(finished[0].size(), counts.size());
    EXPECT_EQ(finished[0].substr(finished[0].size() - counts.size()), counts) << finished[0];

    // A restart with nothing changed starts nothing.
    fresh().activateScan();
    EXPECT_FALSE(world.engine->passScanner());

    world.engine->refreshScanIfDue(world.clock->now() + 604799);
    EXPECT_FALSE(world.engine->passScanner());
    world.engine->refreshScanIfDue(world.clock->now() + 604800);
    EXPECT_TRUE(world.engine->passScanner());
    EXPECT_EQ(world.logLinesStartingWith("scan repeated: ").size(), 1u);
    EXPECT_EQ(world.logLinesStartingWith("scan repeated: ").front(),
              "scan repeated: the last pass finished more than 7 days ago");
}

TEST_F(EngineScan, AStopDuringABatchCommitsUpToTheLastHandledFile) {
    Engine& engine = world.make();
    engine.activateScan();
    auto slices = pull(engine, 5);
    ASSERT_EQ(files(slices).size(), 5u);
    // 3 due files, then the slice's 5; the stop came after 5 handled entries.
    engine.settleStopped(slices, 5, 8);
    EXPECT_EQ(world.store->meta("scan_cursor"), paths[1]);
    // Nothing handled of the slice: nothing committed.
    world.store->removeMeta({"scan_cursor"});
    engine.settleStopped(slices, 3, 8);
    EXPECT_FALSE(world.store->meta("scan_cursor"));
}

TEST_F(EngineScan, ABatchCutShortRewindsThePassToTheStoredCursor) {
    Engine& engine = world.make();
    engine.activateScan();
    auto first = pull(engine, 3);
    engine.settleScans(first, false);
    auto second = pull(engine, 3);
    ASSERT_EQ(files(second), std::vector<std::string>(paths.begin() + 3, paths.begin() + 6));
    engine.settleScans(second, true);
    EXPECT_EQ(world.store->meta("scan_cursor"), paths[2]);
    EXPECT_EQ(files(pull(engine, 3)), files(second));
}

TEST_F(EngineScan, ChangedRulesWhileNotRunningStartANewPassAtTheNextStart) {
    Engine& engine = world.make();
    engine.activateScan();
    engine.settleScans(pull(engine, 3), false);
    Settings settings = world.baseSettings();
    settings.rules = {SettingsRule::skip("**/*.log")};
    world.engine->shutdown();
    world.engine.reset();
    world.make(settings).activateScan();
    EXPECT_EQ(world.logLinesStartingWith("scan started").size(), 2u);
    EXPECT_TRUE(world.logLinesStartingWith("scan resumed").empty());
}

// A file in churn back-off whose queue entry went (the queue is trimmed
// oldest first) is queued again by the walk that finds it, to come due when
// its back-off ends; the walk does not hand it to the batch before.
TEST_F(EngineScan, AWalkQueuesABackedOffFileWithoutAQueueEntryUntilItsBackOffEnds) {
    Engine& engine = world.make();
    const std::string& churned = paths[0];
    const std::int64_t written = world.now() - 30 * 86400;
    struct timespec times[2] = {{written, 0}, {written, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, churned.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    world.store->markCompressed(churned, 1000);
    world.store->noteDecompressed(churned, world.now(), ChurnPolicy{});
    const auto row = world.store->file(churned);
    ASSERT_TRUE(row);
    const std::int64_t until = row->backoffUntil;
    ASSERT_GT(until, world.now());
    world.store->forget(churned);
    ASSERT_FALSE(world.store->hotAt(churned));

    engine.activateScan();
    ASSERT_TRUE(engine.passScanner());
    for (int i = 0; i < 20 && engine.passScanner(); ++i) {
        const auto slices = pull(engine, 100);
        const auto found = files(slices);
        EXPECT_EQ(std::count(found.begin(), found.end(), churned), 0);
        engine.settleScans(slices, false);
    }
    ASSERT_FALSE(engine.passScanner());
    EXPECT_TRUE(world.store->due(until - 1, 0, 100).empty());
    const auto due = world.store->due(until, 0, 100);
    ASSERT_EQ(due.size(), 1u);
    EXPECT_EQ(due[0].path, churned);
}

// A root on a FUSE file system whose daemon stops answering holds up no
// batch, whether a pass or a rescan walks it (also one that starts while it
// hangs): the walk waits on a thread of its own, the log says so once, and
// hot files of a local root are handled meanwhile, batch after batch.
TEST(EngineBatch, GoesAheadWhileTheWalkOfARootThatStopsAnsweringWaits) {
    enum class Walk { pass, rescan, rescanStartedWhileItHangs };
    const struct {
        const char* what;
        Walk walk;
    } cases[] = {
        {"a pass", Walk::pass},
        {"a rescan", Walk::rescan},
        {"a rescan started while it hangs", Walk::rescanStartedWhileItHangs},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EngineWorld world;
        const std::string source = world.base / "source";
        const std::string remote = world.base / "remote";
        std::filesystem::create_directories(source + "/in");
        std::filesystem::create_directories(remote);
        makeFile(source + "/in", "far.txt", std::string(20000, 'a'));
        std::future<std::vector<BatchSummary>> batches;
        // Resumed before the batches are waited for: a walk that waits on it would never end.
        FuseFolder fuse(source, remote);
        const auto mounted = [&] {
            for (int i = 0; i < 1000 && !fuse.mounted(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            return fuse.mounted();
        };
        ASSERT_TRUE(mounted()) << "bindfs did not mount " << remote;
        Settings settings = world.baseSettings();
        settings.include = {world.files, remote};
        Engine& engine = world.make(settings);
        engine.setWalkTimeLimitForTesting(0.5);
        engine.activateScan();
        if (c.walk == Walk::rescan) {
            engine.noteDropped({remote});
            engine.queue().sync([] {});
            ASSERT_TRUE(engine.rescanner());
        }
        ASSERT_TRUE(fuse.stop());
        batches = std::async(std::launch::async, [&] {
            if (c.walk == Walk::rescanStartedWhileItHangs) {
                engine.noteDropped({world.files, remote});
                engine.queue().sync([] {});
            }
            std::vector<BatchSummary> done;
            for (const char* name : {"hot1.txt", "hot2.txt"}) {
                world.markHot({world.textFile(name)}, world.now() - 7200);
                done.push_back(engine.processDue(10, std::nullopt, std::nullopt, false));
            }
            return done;
        });
        // Not a time the batch must keep: it ends only once the walk gave up waiting.
        ASSERT_EQ(batches.wait_for(std::chrono::seconds(120)), std::future_status::ready)
            << "the batch waits on the walk of " << remote;
        const auto summaries = batches.get();
        ASSERT_EQ(summaries.size(), 2u);
        for (const auto& summary : summaries) EXPECT_EQ(summary.estimated, 1);
        EXPECT_EQ(world.logLinesStartingWith("watched folder " + remote + " does not answer").size(), 1u);
    }
}

// ---- rescans ----

TEST(EngineRescan, DroppedFoldersAreNarrowedToTheRoots) {
    EngineWorld world;
    Engine& engine = world.make();
    const std::string sub = world.files + "/sub";
    struct Case {
        std::string dropped;
        std::optional<std::vector<std::string>> roots;
    };
    const Case cases[] = {{"", std::vector<std::string>{world.files}},
                          {world.base.path(), std::vector<std::string>{world.files}},
                          {sub, std::vector<std::string>{sub}},
                          {"/elsewhere", std::nullopt}};
    for (const auto& c : cases) {
        engine.noteDropped({c.dropped});
        engine.queue().sync([] {});
        auto re = engine.rescanner();
        if (c.roots) {
            ASSERT_TRUE(re) << c.dropped;
            EXPECT_EQ(re->roots(), *c.roots) << c.dropped;
        } else {
            EXPECT_FALSE(re) << c.dropped;
        }
        engine.dropRescan();
        EXPECT_FALSE(world.store->meta("rescan_roots"));
    }
}

// A rescan that follows a finished one over the same folders examines only
// the files changed since that one began, and every file of a folder moved in
// since (its files keep their older change times), also after a restart (a
// file changed or a folder moved in while nothing ran included); one over
// other folders, or after a beginning that lies ahead of the clock (the clock
// set back), all.
TEST(EngineRescan, ARescanAfterAnotherExaminesOnlyWhatChangedSinceThatOneBegan) {
    EngineWorld world;
    world.make();
    ::mkdir((world.files + "/sub").c_str(), 0700);
    ::mkdir((world.files + "/other").c_str(), 0700);
    const std::string kept = world.textFile("kept.txt", 8000);
    const std::string changed = world.textFile("sub/changed.txt", 8000);
    const std::string elsewhere = world.textFile("other/elsewhere.txt", 8000);
    // Folders made outside the root before the first rescan, moved in later.
    const std::string outside = world.base.path() + "/outside";
    const auto folderOutside = [&](const std::string& name) {
        ::mkdir(outside.c_str(), 0700);
        ::mkdir((outside + "/" + name).c_str(), 0700);
        ::mkdir((outside + "/" + name + "/deep").c_str(), 0700);
        makeFile(outside + "/" + name + "/deep", "cold.txt", std::string(8000, 'c'));
        return outside + "/" + name;
    };
    const std::string movedFrom = folderOutside("moved");
    const std::string stoppedFrom = folderOutside("stopped");
    const std::string moved = world.files + "/moved";
    const std::string movedWhileStopped = world.files + "/stopped";
    const std::string movedCold = moved + "/deep/cold.txt";
    const std::string stoppedCold = movedWhileStopped + "/deep/cold.txt";
    // Change times tick with a coarse clock: a rescan begins once it has
    // moved past the last change, as it would on any but a fast machine.
    const auto changeClockPastTheFiles = [&] {
        std::int64_t last = 0;
        for (const auto& path : {kept, changed, elsewhere, movedFrom + "/deep/cold.txt", stoppedFrom + "/deep/cold.txt",
                                 moved, movedWhileStopped}) {
            struct stat st {};
            if (::stat(path.c_str(), &st) != 0) continue;  // a folder not moved in yet
            last = std::max<std::int64_t>(last, st.st_ctim.tv_sec * 1'000'000'000LL + st.st_ctim.tv_nsec);
        }
        return sys::fileChangeClockNow() > last;
    };
    const auto rescan = [&](const std::string& dropped) {
        while (!changeClockPastTheFiles()) std::this_thread::yield();
        Engine& engine = *world.engine;
        engine.noteDropped({dropped});
        engine.queue().sync([] {});
        std::vector<std::string> examined;
        for (int i = 0; i < 20 && engine.rescanner(); ++i) {
            const auto slices = engine.pullScans(100, LLONG_MAX, world.now());
            for (const auto& slice : slices) {
                if (slice.isRescan) examined.insert(examined.end(), slice.files.begin(), slice.files.end());
            }
            engine.settleScans(slices, false);
        }
        std::sort(examined.begin(), examined.end());
        return examined;
    };
    struct Step {
        const char* what;
        std::string dropped;
        std::function<void()> before;
        std::vector<std::string> examined;
    };
    // Stopped, with `meanwhile` done while nothing runs, and started again.
    const auto restart = [&](const std::function<void()>& meanwhile) {
        world.engine->shutdown();
        world.engine.reset();
        meanwhile();
        world.make();
    };
    const Step steps[] = {
        {"the first", world.files, [] {}, {elsewhere, kept, changed}},
        {"after a file changed", world.files, [&] { world.textFile("sub/changed.txt", 9000); }, {changed}},
        {"after a folder moved in", world.files, [&] { ASSERT_EQ(::rename(movedFrom.c_str(), moved.c_str()), 0); },
         {movedCold}},
        {"after a restart with a folder moved in while stopped", world.files,
         [&] { restart([&] { ASSERT_EQ(::rename(stoppedFrom.c_str(), movedWhileStopped.c_str()), 0); }); },
         {stoppedCold}},
        {"after a restart with a file changed while stopped", world.files,
         [&] { restart([&] { world.textFile("other/elsewhere.txt", 9000); }); }, {elsewhere}},
        {"after a restart with nothing changed", world.files, [&] { restart([] {}); }, {}},
        {"after a restart with the last beginning ahead of the clock", world.files,
         [&] {
             const std::string settings = world.engine->rescanSettings();
             restart([&] {
                 world.store->saveFinishedRescan(
                     {{world.files}, sys::fileChangeClockNow() + 3600'000'000'000LL, settings});
             });
         },
         {elsewhere, kept, changed, movedCold, stoppedCold}},
        {"with nothing changed", world.files + "/sub", [] {}, {}},
        // A rescan of one folder adds to what the root's said, never narrows it.
        {"of another folder after one folder's", world.files + "/other", [] {}, {}},
        {"of the root after folders'", world.files, [] {}, {}},
    };
    for (const auto& step : steps) {
        step.before();
        auto expected = step.examined;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(rescan(step.dropped), expected) << step.what;
    }
}

// However a rescan is interrupted, once taken up again it still examines only
// what changed since the last finished one began.
TEST(EngineRescan, AnInterruptedRescanTakenUpAgainExaminesOnlyWhatChangedSinceTheLastFinishedOne) {
    EngineWorld world;
    world.make();
    ::mkdir((world.files + "/sub").c_str(), 0700);
    world.textFile("kept.txt", 8000);
    world.textFile("sub/kept.txt", 8000);
    const std::string changed = world.textFile("changed.txt", 8000);
    const auto changeClockPast = [&](const std::string& path) {
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        while (sys::fileChangeClockNow() <= st.st_ctim.tv_sec * 1'000'000'000LL + st.st_ctim.tv_nsec) {
            std::this_thread::yield();
        }
    };
    const auto pull = [&] { return world.engine->pullScans(100, LLONG_MAX, world.now()); };
    const auto rescanned = [](const std::vector<ScanProgress>& slices) {
        std::vector<std::string> out;
        for (const auto& slice : slices) {
            if (slice.isRescan) out.insert(out.end(), slice.files.begin(), slice.files.end());
        }
        return out;
    };
    const auto runOut = [&] {
        std::vector<std::string> examined;
        for (int i = 0; i < 20 && world.engine->rescanner(); ++i) {
            const auto slices = pull();
            const auto some = rescanned(slices);
            examined.insert(examined.end(), some.begin(), some.end());
            world.engine->settleScans(slices, false);
        }
        std::sort(examined.begin(), examined.end());
        return examined;
    };
    const auto dropRoot = [&] {
        world.engine->noteDropped({world.files});
        world.engine->queue().sync([] {});
    };
    changeClockPast(changed);
    dropRoot();
    ASSERT_EQ(runOut().size(), 3u);  // the first examines every file

    struct Case {
        const char* what;
        std::function<void()> interrupt;
    };
    const Case cases[] = {
        {"a batch cut short", [&] { world.engine->settleScans(pull(), true); }},
        {"a stop and a start",
         [&] {
             const auto slices = pull();
             world.engine->settleStopped(slices, 0, files(slices).size());
             world.engine->shutdown();
             world.engine.reset();
             world.make();
             world.engine->resumeRescan();
         }},
        {"a newer request",
         [&] {
             world.engine->noteDropped({world.files + "/sub"});
             world.engine->queue().sync([] {});
         }},
    };
    for (const auto& c : cases) {
        world.textFile("changed.txt", 9000);
        changeClockPast(changed);
        dropRoot();
        c.interrupt();
        ASSERT_TRUE(world.engine->rescanner()) << c.what;
        EXPECT_EQ(runOut(), std::vector<std::string>{changed}) << c.what;
    }
}

TEST(EngineRescan, DropsWhileOneIsScheduledMakeOneRescanThatIsPulledFirstAndFinishes) {
    EngineWorld world;
    Engine& engine = world.make();
    const std::string path = world.textFile("a.txt", 8000);
    ::mkdir((world.files + "/x").c_str(), 0700);
    ::mkdir((world.files + "/y").c_str(), 0700);
    engine.activateScan();  // a pass is open as well
    std::mutex gate;
    gate.lock();
    engine.queue().async([&] { std::lock_guard hold(gate); });  // holds the engine queue
    engine.noteDropped({world.files + "/x"});
    engine.noteDropped({world.files + "/y"});
    engine.noteDropped({world.files});
    gate.unlock();
    engine.queue().sync([] {});
    EXPECT_EQ(world.logLinesStartingWith("rescan after dropped events: "),
              std::vector<std::string>{"rescan after dropped events: " + world.files + ", " + world.files + "/x, " +
                                       world.files + "/y"});
    ASSERT_TRUE(engine.rescanner());
    EXPECT_EQ(engine.rescanner()->roots(), std::vector<std::string>{world.files});
    EXPECT_EQ(world.store->meta("rescan_roots"), world.files);

    // Kept across a restart, walked again from its beginning.
    world.engine->shutdown();
    world.engine.reset();
    Engine& again = world.make();
    again.activateScan();
    ASSERT_TRUE(again.rescanner());
    const auto slices = again.pullScans(100, LLONG_MAX, world.now());
    ASSERT_GE(slices.size(), 1u);
    EXPECT_TRUE(slices[0].isRescan);
    EXPECT_EQ(slices[0].files, std::vector<std::string>{path});
    EXPECT_EQ(world.logLinesStartingWith("scan resumed after ").size(), 1u);
    again.settleScans(slices, false);
    EXPECT_FALSE(again.rescanner());
    EXPECT_FALSE(world.store->meta("rescan_roots"));
    EXPECT_EQ(world.logLinesStartingWith("rescan finished").size(), 1u);
    EXPECT_TRUE(world.logLinesStartingWith("rescan after dropped events: ").size() == 1u);
}

TEST(EngineRescan, RescansAfterOverflowsLeaveTheDryRunTotalsAsTheyWere) {
    EngineWorld world;
    Engine& engine = world.make();
    const std::vector<std::string> paths = sixFilesInTwoFolders(world);
    const std::int64_t old = world.now() - 30 * 86400;
    for (const auto& path : paths) {
        struct timespec times[2] = {{old, 0}, {old, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    }
    const auto runOut = [&] {
        for (int i = 0; i < 20 && (engine.passScanner() || engine.rescanner()); ++i) {
            engine.processDue(100, std::nullopt, std::nullopt, false);
        }
        return !engine.passScanner() && !engine.rescanner();
    };
    engine.activateScan();
    ASSERT_TRUE(engine.passScanner());
    ASSERT_TRUE(runOut());
    const Totals first = world.store->totals();
    ASSERT_EQ(first.queued, static_cast<int>(paths.size()));
    ASSERT_GT(first.estimatedBytes, 0);

    // Two overflows name the root (and a folder below it): each rescan walks every file again.
    for (const std::string& dropped : {world.files, world.files + "/sub"}) {
        engine.noteDropped({dropped});
        engine.queue().sync([] {});
        ASSERT_TRUE(engine.rescanner()) << dropped;
        ASSERT_TRUE(runOut()) << dropped;
        EXPECT_EQ(world.store->totals().queued, first.queued) << dropped;
        EXPECT_EQ(world.store->totals().estimatedBytes, first.estimatedBytes) << dropped;
    }
    // An event for an unchanged file brings it back through the hot queue: still counted once.
    world.markHot(paths, world.now() - 7200);
    engine.processDue(100, std::nullopt, std::nullopt, false);
    EXPECT_EQ(world.store->totals().queued, first.queued);
    EXPECT_EQ(world.store->totals().estimatedBytes, first.estimatedBytes);
    EXPECT_EQ(world.logLinesStartingWith("rescan finished").size(), 2u);
}

// The hourly rescan of folders without full watches judges again only what
// may have a new verdict: the files changed since the last walk that examined
// them all (a rescan or a pass), a file whose cool-down ended (through the hot
// queue), and every file once the settings that judge them changed.
TEST(EngineRescan, AnHourlyRescanExaminesOnlyFilesWhoseVerdictMayHaveChanged) {
    EngineWorld world;
    Engine& engine = world.make();
    const std::vector<std::string> paths = sixFilesInTwoFolders(world);
    const std::string young = world.textFile("young.txt", 60000);
    const auto setModified = [&](const std::string& path, std::int64_t at) {
        struct timespec times[2] = {{at, 0}, {at, 0}};
        return ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
    };
    for (const auto& path : paths) ASSERT_TRUE(setModified(path, world.now() - 30 * 86400));
    ASSERT_TRUE(setModified(young, world.now() - 600));
    // Change times tick with a coarse clock: a walk begins once it has moved past the last change.
    const auto changeClockPastTheFiles = [&] {
        std::int64_t last = 0;
        for (const auto& path : {paths.back(), young}) {
            struct stat st {};
            if (::stat(path.c_str(), &st) != 0) return true;
            last = std::max<std::int64_t>(last, st.st_ctim.tv_sec * 1'000'000'000LL + st.st_ctim.tv_nsec);
        }
        return sys::fileChangeClockNow() > last;
    };
    const auto runOut = [&] {
        while (!changeClockPastTheFiles()) std::this_thread::yield();
        std::int64_t examined = 0;
        for (int i = 0; i < 20; ++i) {
            const BatchSummary summary = engine.processDue(100, std::nullopt, std::nullopt, false);
            examined += summary.examined;
            if (!engine.passScanner() && !engine.rescanner() && summary.examined == 0) break;
        }
        return examined;
    };
    const auto hourly = [&] {
        engine.noteDropped({world.files});
        engine.queue().sync([] {});
        return runOut();
    };
    // The first start with the watch budget spent: the first pass and a rescan together.
    engine.activateScan();
    ASSERT_EQ(hourly(), static_cast<std::int64_t>(paths.size()));
    struct Step {
        const char* what;
        std::function<std::int64_t()> before;  // what it examined itself
        std::int64_t before_examined;
        std::int64_t examined;  // by the hourly rescan after it
    };
    const Step steps[] = {
        {"nothing changed", [] { return std::int64_t{0}; }, 0, 0},
        {"the young file's cool-down ended",
         [&] {
             world.clock->advance(3600);
             return runOut();
         },
         1, 0},
        {"a file changed",
         [&] {
             world.textFile("sub/f1.txt", 70000);
             return std::int64_t{setModified(paths[1], world.now() - 30 * 86400) ? 0 : -1};
         },
         0, 1},
        {"the weekly pass walked every file",
         [&] {
             engine.refreshScanIfDue(world.clock->now() + 604800);
             return runOut();
         },
         static_cast<std::int64_t>(paths.size()) + 1, 0},
        {"the ratio threshold changed",
         [&] {
             Settings settings = world.baseSettings();
             settings.ratioThreshold = 0.5;
             world.update(settings);
             return std::int64_t{0};
         },
         0, static_cast<std::int64_t>(paths.size()) + 1},
        {"the minimum size changed",
         [&] {
             Settings settings = world.baseSettings();
             settings.ratioThreshold = 0.5;
             settings.minSizeKiB = 8;
             world.update(settings);
             return std::int64_t{0};
         },
         0, static_cast<std::int64_t>(paths.size()) + 1},
    };
    for (const auto& step : steps) {
        EXPECT_EQ(step.before(), step.before_examined) << step.what;
        EXPECT_EQ(hourly(), step.examined) << step.what;
    }
}

// ---- the quick estimate ----

TEST(EngineQuickEstimate, OutsideDryRunNothingStarts) {
    EngineWorld world;
    Settings settings = world.baseSettings();
    settings.dryRun = false;
    Engine& engine = world.make(settings);
    engine.maybeStepQuickEstimate();
    EXPECT_FALSE(engine.quickEstimateBusy());
    EXPECT_TRUE(world.logLinesStartingWith("quick estimate").empty());
}

TEST(EngineQuickEstimate, AFinishedEstimateIsCurrentForAnHourAfterItFinished) {
    EngineWorld world;
    world.textFile("old.txt", 100000);
    Engine& engine = world.make();
    // The walk takes two hours of the engine's clock.
    world.power->onSnapshot([&](int call) {
        if (call == 1) world.clock->advance(7200);
    });
    const std::int64_t started = world.now();
    engine.maybeStepQuickEstimate();
    ASSERT_TRUE(waitFor([&] { return !engine.quickEstimateBusy(); }));
    engine.estimateQueue().sync([] {});
    const std::int64_t finished = started + 7200;
    ASSERT_EQ(world.now(), finished);
    auto report = engine.quickEstimate();
    ASSERT_TRUE(report);
    EXPECT_TRUE(report->done);
    EXPECT_EQ(report->startedAt, started);
    EXPECT_EQ(world.logLinesStartingWith("quick estimate done: ").size(), 1u);

    world.clock->advance(3599);
    EXPECT_TRUE(engine.quickEstimate());
    engine.maybeStepQuickEstimate();
    EXPECT_EQ(world.logLinesStartingWith("quick estimate started").size(), 1u);
    world.clock->advance(1);
    EXPECT_FALSE(engine.quickEstimate());
    engine.maybeStepQuickEstimate();
    ASSERT_TRUE(waitFor([&] { return !engine.quickEstimateBusy(); }));
    EXPECT_EQ(world.logLinesStartingWith("quick estimate started").size(), 2u);
}

TEST(EngineQuickEstimate, AStoredReportOfAnotherVersionOrScopeReadsAsAbsent) {
    EngineWorld world;
    Engine& engine = world.make();
    QuickEstimateReport report;
    report.scope = QuickEstimateScope(engine.policy());
    report.roots = report.scope->roots;
    world.store->setMeta("quick_estimate", report.encode());
    EXPECT_TRUE(engine.quickEstimate());
    report.version = 2;
    world.store->setMeta("quick_estimate", report.encode());
    EXPECT_FALSE(engine.quickEstimate());
    report.version = 3;
    report.scope->roots = {"/other"};
    world.store->setMeta("quick_estimate", report.encode());
    EXPECT_FALSE(engine.quickEstimate());
}

TEST(EngineQuickEstimate, TheDryBatchLeavesTheDatabaseAsItWasAndRemovesItsCopy) {
    EngineWorld world;
    world.textFile("old.txt", 100000);
    const std::string tmp = world.base.path() + "/tmp";
    ::mkdir(tmp.c_str(), 0700);
    ScopedEnv tmpEnv("TMPDIR", tmp);
    world.store->setMeta("marker", "1");
    const std::string statePath = world.support + "/state.sqlite";
    const auto before = readRaw(statePath);
    const BatchSummary summary = EstimateRun::run(world.baseSettings(), statePath, world.ops, 10, 0);
    EXPECT_GE(summary.examined, 1);
    EXPECT_EQ(readRaw(statePath), before);
    DIR* dir = ::opendir(tmp.c_str());
    ASSERT_NE(dir, nullptr);
    int entries = 0;
    while (auto* entry = ::readdir(dir)) {
        if (std::string(entry->d_name) != "." && std::string(entry->d_name) != "..") ++entries;
    }
    ::closedir(dir);
    EXPECT_EQ(entries, 0);
}

// ---- end to end ----

TEST(EngineEndToEnd, AWatchedFolderIsScannedAndCompressedAndARewriteIsBackedOff) {
    TARNWICK_REQUIRE_XFS(volume);
    // Fifteen hundred files in thirty folders: the emulated form keeps this
    // about scanning, not the kernel, and each file's flushes keep it short.
    // The walk over many more files is the scanner benchmark's.
    ::tarnwick::test::ScopedEmulatedCompression emulated;
    EngineWorld world(volume.path());
    constexpr int folders = 30;
    constexpr int count = 1500;
    Settings settings = world.baseSettings();
    settings.dryRun = false;
    // A pass of several ticks, each resuming after the cursor the last one committed.
    settings.filesPerMinute = 400;
    // Just above the smallest size the settings compress: the files stay quick to write and to compress.
    const auto size = static_cast<std::size_t>(settings.minSizeKiB) * 1024 + 512;
    std::string body;
    while (body.size() < size) body += "line " + std::to_string(body.size() % 89) + " of a small text file\n";
    std::vector<std::string> paths;
    paths.reserve(count);
    for (int d = 0; d < folders; ++d) ::mkdir((world.files + "/d" + std::to_string(d)).c_str(), 0700);
    for (int i = 0; i < count; ++i) {
        std::string text = "file " + std::to_string(i) + "\n" + body;
        text.resize(size);
        paths.push_back(makeFile(world.files + "/d" + std::to_string(i % folders), "f" + std::to_string(i) + ".txt", text));
    }
    // The engine's clock two hours past the files' writes: their cool-down is over.
    const double real = static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(
                                                std::chrono::system_clock::now().time_since_epoch())
                                                .count());
    world.clock->advance(real + 7200 - world.clock->now());
    Engine& engine = world.make(settings);
    engine.setWatcherLatency(0.05);
    engine.start();
    // The clock stands still during a tick, so no slice runs out of its time
    // budget: each tick takes filesPerMinute files of the pass.
    const auto passFinished = [&] { return !world.logLinesStartingWith("scan finished").empty(); };
    // The scan's slices reach the hot queue through the ingest queue, which
    // may trail a tick behind on a busy machine: tick on until both are done.
    const auto allCompressed = [&] { return world.store->totals().compressed >= count; };
    // A loaded machine may need more ticks than the pass's count; the bound
    // only keeps a stalled engine from ticking for ever.
    const std::int64_t ticks = 2 * count / settings.filesPerMinute + 2;
    for (std::int64_t tick = 0; tick < 10 * ticks && !(passFinished() && allCompressed()); ++tick) {
        world.advance(60);
        engine.ingestQueue().sync([] {});
    }
    // A record the store refused would be missing from the count: the log says which.
    EXPECT_EQ(world.logLinesStartingWith("state write failed"), std::vector<std::string>{});
    EXPECT_EQ(world.store->totals().compressed, count);
    EXPECT_EQ(world.logLinesStartingWith("scan finished").size(), 1u);

    // A rewrite of a compressed file, after every event of the engine's own
    // compressions: the stream keeps their order, so once its churn line is
    // there, every earlier event was ingested, and none of them was churn.
    makeFile(world.files + "/d3", "f3.txt", std::string(30000, 'z'));
    EXPECT_TRUE(waitFor([&] { return !world.logLinesStartingWith("churn: ").empty(); }, 60));
    engine.ingestQueue().sync([] {});
    EXPECT_EQ(world.logLinesStartingWith("churn: "),
              std::vector<std::string>{"churn: " + paths[3] + " came back decompressed"});
    const auto row = world.store->file(paths[3]);
    ASSERT_TRUE(row);
    EXPECT_GT(row->backoffUntil, world.now());
}

}  // namespace
}  // namespace tarnwick::test
