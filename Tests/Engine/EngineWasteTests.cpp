/*
 * Runs the engine's cleanup suggestions on a small real folder tree, from measuring items to
 * moving them away. A scan pass goes in slices: each is pulled and then settled, finished items
 * wait in a stored stage, and the last slice merges them into the stored snapshot. A targeted walk
 * on the waste queue measures places outside the scan and stores them under a root of its own, so
 * tests sync that queue before they read its result. A move takes items out of the snapshot, the
 * stage and a running walk alike. Calling make() again keeps the store and files, which is how a
 * restart is played.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "EngineFixture.hpp"
#include "Engine/Scanner.hpp"
#include "Platform/FileStatus.hpp"
#include "Platform/FileTimes.hpp"
#include "Support/DiskUsage.hpp"
#include "Waste/StaticWasteCatalog.hpp"
#include "Waste/TargetedWasteRun.hpp"
#include "Waste/WasteReportItem.hpp"

namespace tarnwick::test {
namespace engine_waste_tests {

constexpr std::int64_t day = 86400;

// Moves an item into a folder beside the test's tree and remembers it.
class FolderTrash final : public TrashPort {
public:
    // The result is not checked here: a folder that could not be made shows up as the throw in
    // trash().
    explicit FolderTrash(std::string folder) : folder_(std::move(folder)) { ::mkdir(folder_.c_str(), 0700); }
    void trash(const std::string& path) override {
        // The name is the number of items moved so far, "0" and then "1", so two items with the
        // same last name do not collide.
        const std::string target = folder_ + "/" + std::to_string(moved.size());
        // A rename works only within one file system, which is why the tests put this folder under
        // the world's base.
        if (::rename(path.c_str(), target.c_str()) != 0) throw std::runtime_error("rename " + path);
        // Recorded after the rename has succeeded, so the list holds real moves only.
        moved.push_back(path);
    }
    std::vector<std::string> moved;

private:
    std::string folder_;
};

// A watched folder with an old project's node_modules and two old cache
// folders, and a tool cache in the home folder that only the targeted walk
// reaches. Every file is older than the engine's (virtual) clock by 10 days.
class EngineWaste : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdir makes one level at a time, so each parent stands before its children in this list.
        for (const auto& folder : {app(), modules(), files() + "/caches", cacheOne(), cacheTwo()})
            ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0) << folder;
        // The catalog's "modules" entry asks for a node_modules folder next to a package.json;
        // without this file it would not match.
        makeFile(app(), "package.json", "{}");
        makeFile(modules(), "x.js", std::string(8000, 'x'));
        makeFile(modules(), "y.js", std::string(8000, 'y'));
        makeFile(cacheOne(), "f", std::string(8000, 'f'));
        makeFile(cacheTwo(), "g", std::string(8000, 'g'));
        // Ageing comes after all files are made, because a new entry renews its folder's
        // modification time. Done earlier, the folders would look young.
        for (const auto& path : {app() + "/package.json", modules() + "/x.js", modules() + "/y.js", cacheOne() + "/f",
                                 cacheTwo() + "/g", modules(), cacheOne(), cacheTwo(), files() + "/caches", app()})
            age(path);
    }

    std::string files() const { return world.files; }
    std::string app() const { return files() + "/app"; }
    std::string modules() const { return app() + "/node_modules"; }
    std::string cacheOne() const { return files() + "/caches/one"; }
    std::string cacheTwo() const { return files() + "/caches/two"; }
    std::string toolCache() const { return world.home + "/.cache/tool"; }

    // Sets the modification and the access time on the engine's virtual clock. With 0 days a file
    // counts as just written, which makes a folder only partly old.
    void age(const std::string& path, std::int64_t daysOld = 10) {
        const std::int64_t then = world.now() - daysOld * day;
        ASSERT_EQ(sys::setModifiedAndAccessed(path, {then, 0}, {then, 0}), 0) << path;
    }

    // Two pairs of entries overlap on purpose: "logs" lies inside what "caches" matches, and
    // "tool-index" inside what "tool" matches. Tests use them to check that an inner item is
    // counted apart from the outer one.
    std::vector<WasteEntry> catalog() const {
        return {{"caches", "user-caches", WasteEntry::Kind::path, files() + "/caches/*", 1, WasteEntry::Risk::low, "r",
                 "l", std::nullopt, "catalog"},
                {"modules", "dev-build-output", WasteEntry::Kind::name, "node_modules (folder next to package.json)", 1,
                 WasteEntry::Risk::medium, "r", "l", std::nullopt, "catalog"},
                {"tool", "app-caches", WasteEntry::Kind::path, "~/.cache/tool/*", 1, WasteEntry::Risk::low, "r", "l",
                 std::nullopt, "catalog"},
                {"logs", "logs", WasteEntry::Kind::glob, files() + "/caches/*/logs", 1, WasteEntry::Risk::low, "r", "l",
                 std::nullopt, "catalog"},
                {"tool-index", "app-caches", WasteEntry::Kind::glob, "~/.cache/tool/*/index", 1, WasteEntry::Risk::low,
                 "r", "l", std::nullopt, "catalog"}};
    }

    // Replaces the engine but keeps the store, the clock and the files, so a second call acts as a
    // restart. A reference from an earlier call is dangling after it.
    Engine& make(bool targeted = true, std::optional<Settings> settings = std::nullopt) {
        if (world.engine) world.engine->shutdown();
        world.engine.reset();
        // A probe has to be placed in openProbe before make() is called, since the ports take it
        // here.
        PlatformPorts ports(std::make_shared<DirectScope>(), openProbe ? openProbe : world.openFiles,
                            std::make_shared<StaticWasteCatalog>(catalog()), targeted);
        world.engine = std::make_unique<Engine>(settings.value_or(world.baseSettings()), world.store, world.ops, ports,
                                                world.clock);
        world.engine->setPower(world.power);
        return *world.engine;
    }

    // The other limit is at its maximum, so the number of candidates alone ends a slice. On the
    // fixture's tree the first three are x.js, y.js and the file f of cache one.
    std::vector<ScanProgress> pull(Engine& engine, std::int64_t limit) {
        return engine.pullScans(limit, LLONG_MAX, world.now());
    }

    // Decodes from the store and not from the engine's memory, so it shows what a restarted engine
    // would find.
    std::optional<WasteSnapshot> stored(const char* key = WasteSnapshot::storedKey) {
        return WasteSnapshot::stored(*world.store, key);
    }

    static std::vector<std::string> paths(const WasteEntryTotal& total) {
        std::vector<std::string> out;
        for (const auto& item : total.items) out.push_back(item.path);
        return out;
    }

    // Sorts by path, because the report's order depends on its categories. Expected lists have to
    // be in path order as well.
    static std::vector<std::string> listed(const WasteReport& report) {
        std::vector<std::string> out;
        for (const auto& category : report.categories)
            for (const auto& item : category.top) out.push_back(item.path);
        std::sort(out.begin(), out.end());
        return out;
    }

    // The report's items at a path, as a window offers them for a move.
    static std::vector<WasteReportItem> shown(const WasteReport& report, const std::string& path) {
        std::vector<WasteReportItem> out;
        for (const auto& category : report.categories)
            for (const auto& item : category.top)
                if (item.path == path) out.push_back(item);
        return out;
    }

    // The whole pass, slice by slice, committed as the batch would.
    void finishPass(Engine& engine) {
        // The bound of 100 rounds turns a pass that makes no progress into a failed assertion
        // instead of an endless loop.
        for (int i = 0; i < 100 && engine.passScanner(); ++i) engine.settleScans(pull(engine, 100), false);
        ASSERT_FALSE(engine.passScanner());
    }

    EngineWorld world;
    // The engine's open-file probe, when not the world's.
    std::shared_ptr<const OpenFileProbe> openProbe;
};

// Answers which files are open only once the test lets it.
class HeldOpenFiles final : public OpenFileProbe {
public:
    // Tells the test that the question has come, then blocks its caller. The wait gives up the
    // lock, so waitUntilAsked() and release() can still take it.
    std::unordered_set<std::string> snapshot() const override {
        std::unique_lock hold(lock_);
        asked_ = true;
        changed_.notify_all();
        // The predicate also covers a release that came before the question: the call then returns
        // without sleeping.
        changed_.wait(hold, [this] { return released_; });
        return {"/open/one"};
    }
    // Gives up after a bounded time and returns false, so a walk that never asks fails the test
    // and does not hang it.
    bool waitUntilAsked() const {
        std::unique_lock hold(lock_);
        return changed_.wait_for(hold, std::chrono::seconds(20) * patience(), [this] { return asked_; });
    }
    void release() {
        // The flag changes under the lock. Otherwise a waiter could test it, miss the notification
        // and sleep on.
        std::lock_guard hold(lock_);
        released_ = true;
        changed_.notify_all();
    }

private:
    mutable std::mutex lock_;
    mutable std::condition_variable changed_;
    mutable bool asked_ = false;
    bool released_ = false;
};

// Linux lists one entry here for each live thread of the process. That makes the end of a thread
// visible even when the test has no handle to join.
std::size_t threadCount() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++count;
    return count;
}

TEST_F(EngineWaste, APassStagesWhatLiesBeforeTheResumePointAndMergesItsRootsAtTheEnd) {
    // An earlier measurement: an inner root, another root and the targeted one.
    WasteSnapshot earlier;
    earlier.version = 1;
    // This root lies inside the watched folder, so the pass measures it anew as part of the whole
    // and must remove it. The two roots below are not covered by the pass and must survive.
    earlier.roots[files() + "/inner"] = WasteRootData{5, {}};
    earlier.roots["/elsewhere"] = WasteRootData{6, {}};
    earlier.roots["targeted"] = WasteRootData{7, {}};
    WasteSnapshot::save(*world.store, earlier, "waste");

    Engine& engine = make();
    engine.activateScan();
    // The first candidate lies inside node_modules: nothing is finished yet.
    engine.settleScans(pull(engine, 1), false);
    EXPECT_EQ(world.store->meta("scan_cursor"), modules() + "/x.js");
    auto stage = stored("waste_stage");
    ASSERT_TRUE(stage);
    // A stage without roots is stored as well, so a resumed pass can tell that nothing was
    // finished from a stage that was lost.
    EXPECT_TRUE(stage->roots.empty());

    // Up to the first file of cache one: node_modules is finished and staged;
    // cache one is still open.
    auto slices = pull(engine, 2);
    // The two candidates y.js and f come back as one slice, whose resume point is the last of
    // them.
    ASSERT_EQ(slices.size(), 1u);
    EXPECT_EQ(slices[0].resumeAfter, cacheOne() + "/f");
    engine.settleScans(slices, false);
    stage = stored("waste_stage");
    ASSERT_TRUE(stage);
    ASSERT_EQ(stage->roots.count(files()), 1u);
    EXPECT_EQ(paths(stage->roots.at(files()).entries.at("modules")), std::vector<std::string>{modules()});
    EXPECT_EQ(stage->roots.at(files()).entries.count("caches"), 0u);
    EXPECT_EQ(stored()->roots, earlier.roots);  // nothing merged before the end

    finishPass(engine);
    // The stage goes once it is merged. Left behind, it would offer a later pass items that are
    // already stored.
    EXPECT_FALSE(world.store->meta("waste_stage"));
    const auto waste = stored();
    ASSERT_TRUE(waste);
    // A pass over every include root writes the current format.
    EXPECT_EQ(waste->version, 2);
    std::set<std::string> roots;
    for (const auto& [key, _] : waste->roots) roots.insert(key);
    EXPECT_EQ(roots, (std::set<std::string>{files(), "/elsewhere", "targeted"}));
    const auto& measured = waste->roots.at(files());
    // The virtual clock stands still during the test, so the time of measuring can be compared
    // exactly.
    EXPECT_EQ(measured.at, world.now());
    EXPECT_EQ(paths(measured.entries.at("modules")), std::vector<std::string>{modules()});
    EXPECT_EQ(measured.entries.at("caches").count, 2);
    // x.js and y.js were met in different slices, the first with a limit of 1 and the second with
    // a limit of 2; the folder still counts both.
    EXPECT_EQ(measured.entries.at("modules").items.at(0).files, 2);

    const auto report = engine.wasteReport(10);
    EXPECT_EQ(listed(report), (std::vector<std::string>{modules(), cacheOne(), cacheTwo()}));
    EXPECT_EQ(report.scanAt, world.now());
    EXPECT_FALSE(report.collecting);
    // The summary and the report must agree on the movable bytes, since both describe the same
    // stored snapshot.
    EXPECT_EQ(engine.summary().wasteMovable, report.movableBytes());
}

TEST_F(EngineWaste, APassInterruptedByAQuitResumesWithItsStageAndMeasuresTheOpenFolderOnce) {
    Engine& engine = make();
    engine.activateScan();
    // The three candidates are x.js, y.js and f. node_modules is then complete and staged, while
    // cache one has been entered but not left.
    engine.settleScans(pull(engine, 3), false);  // ends inside cache one
    ASSERT_EQ(world.store->meta("scan_cursor"), cacheOne() + "/f");
    ASSERT_TRUE(stored("waste_stage"));

    // The second engine knows the first one's work only through the cursor and the stage in the
    // store.
    Engine& again = make();
    again.activateScan();
    EXPECT_EQ(world.logLinesStartingWith("scan resumed after ").size(), 1u);
    // The staged item is known: met again, it is not counted twice.
    EXPECT_EQ(again.wasteState().seen.size(), 1u);
    finishPass(again);
    const auto waste = stored();
    ASSERT_TRUE(waste);
    const auto& measured = waste->roots.at(files());
    EXPECT_EQ(measured.entries.at("modules").count, 1);
    EXPECT_EQ(measured.entries.at("caches").count, 2);
    std::vector<std::string> caches = paths(measured.entries.at("caches"));
    std::sort(caches.begin(), caches.end());
    EXPECT_EQ(caches, (std::vector<std::string>{cacheOne(), cacheTwo()}));
    // Each cache folder holds one file. Resuming inside cache one must neither lose f nor count it
    // twice.
    EXPECT_EQ(measured.entries.at("caches").items.at(0).files, 1);

    // Without a readable stage the resumed pass stores no suggestions.
    world.store->removeMeta({"waste"});
    Engine& third = make(false);
    third.refreshWaste();
    third.settleScans(pull(third, 3), false);
    // Spoils the stage while the cursor stays, so the next engine resumes in the middle without
    // knowing what was measured before that point.
    world.store->setMeta("waste_stage", "not json");
    Engine& fourth = make(false);
    fourth.activateScan();
    // The pass still runs to its end, but its result lacks the part before the cursor. Stored, it
    // would pass for a complete measurement.
    EXPECT_FALSE(fourth.wasteState().usable);
    finishPass(fourth);
    EXPECT_FALSE(stored());
}

// A walk waits in the background while a folder does not answer, and may
// outlive the engine that started it: what its cleanup collector asks for
// then (the time, the open files) must not be the engine's.
TEST_F(EngineWaste, AWalkThatOutlivesItsEngineMeasuresWithoutIt) {
    // The test keeps its own share of the probe, so it can release the walk after the engine is
    // gone.
    auto held = std::make_shared<HeldOpenFiles>();
    openProbe = held;
    Engine& engine = make(false);
    // Makes the pull below give up after 0.2 seconds, long before the probe is released.
    engine.setWalkTimeLimitForTesting(0.2);
    engine.activateScan();
    // The walk stops at the first cache folder, asking which files are open;
    // the batch stops waiting for it.
    EXPECT_TRUE(pull(engine, 100).empty());
    // Waits until the walk is really inside the probe. Otherwise the engine could be gone before
    // the walk reaches the point this test is about.
    ASSERT_TRUE(held->waitUntilAsked());
    world.engine->shutdown();
    world.engine.reset();
    // Counted after the engine is destroyed, so the end of its own threads cannot pass for the end
    // of the walk.
    const std::size_t withWalk = threadCount();
    held->release();
    // The walk goes on to its slice's end, and its thread ends.
    EXPECT_TRUE(waitFor([&] { return threadCount() < withWalk; }, 20));
}

TEST_F(EngineWaste, AMovedItemLeavesTheReportTheStageAndARunningWalksResult) {
    Engine& engine = make();
    engine.activateScan();
    finishPass(engine);
    // A second pass is under way, and a targeted walk holds the item too.
    engine.refreshWaste();
    // An empty task gets its turn after the work queued before it, so nothing of the refresh still
    // changes the state prepared below.
    engine.wasteQueue().sync([] {});
    engine.settleScans(pull(engine, 3), false);
    WasteItem shared = stored()->roots.at(files()).entries.at("caches").items.at(0);
    {
        std::lock_guard hold(engine.wasteState().lock);
        // Three candidates leave cache one open, so the stage does not hold it yet. The test adds
        // the item by hand to give the move something to remove there.
        engine.wasteState().stage->add(shared, files(), 1);
        // A run without entries, with the item put into its result, takes the place of a walk that
        // has already measured it.
        auto run = std::make_shared<TargetedWasteRun>(std::vector<WasteEntry>{}, engine.policy(), nullptr);
        run->result.add(shared, "targeted", 1);
        engine.wasteState().targeted = run;
    }
    const auto before = stored()->roots.at(files()).entries.at("caches");

    std::vector<WasteReportItem> chosen = shown(engine.wasteReport(10), shared.path);
    ASSERT_EQ(chosen.size(), 1u);
    FolderTrash trash(world.base.path() + "/trash");
    const auto result = engine.moveWaste(chosen, false, trash);
    // On failure the message gives the reason of the first skipped item, which the bare count
    // would not tell.
    ASSERT_EQ(result.moved.size(), 1u) << (result.skipped.empty() ? "" : result.skipped[0].reason);
    EXPECT_EQ(trash.moved, std::vector<std::string>{shared.path});

    const auto after = stored()->roots.at(files()).entries.at("caches");
    // Count and bytes fall by exactly the moved item, so the totals are adjusted along with the
    // list.
    EXPECT_EQ(after.count, before.count - 1);
    EXPECT_EQ(after.bytes, before.bytes - shared.bytes);
    const auto report = listed(engine.wasteReport(10));
    EXPECT_EQ(std::count(report.begin(), report.end(), shared.path), 0);
    // Taken after the last call into the engine and held to the end, because the checks read the
    // shared state in place.
    std::lock_guard hold(engine.wasteState().lock);
    const auto& state = engine.wasteState();
    // Removing the item once is not enough: a pass and a walk under way may deliver it again. Each
    // has a set of moved paths to leave out.
    EXPECT_TRUE(state.trashed.count(shared.path));
    EXPECT_TRUE(state.scanTrashed.count(shared.path));
    EXPECT_TRUE(state.targeted->result.roots.at("targeted").entries.at("caches").items.empty());
    EXPECT_TRUE(state.stage->roots.at(files()).entries.at("caches").items.empty());
    // The stored stage follows the one in memory.
    const auto stage = stored("waste_stage");
    ASSERT_TRUE(stage);
    EXPECT_EQ(*stage, *state.stage);
}

TEST_F(EngineWaste, AMovedFolderTakesTheItemsInsideItOutOfTheReport) {
    const std::string logs = cacheOne() + "/logs";
    ASSERT_EQ(::mkdir(logs.c_str(), 0755), 0);
    // The file is aged before its folder, and cache one last, because making the log folder
    // renewed cache one's own time.
    age(makeFile(logs, "old.log", std::string(12000, 'l')));
    age(logs);
    age(cacheOne());
    Engine& engine = make();
    engine.activateScan();
    finishPass(engine);
    const auto before = stored()->roots.at(files());
    ASSERT_EQ(paths(before.entries.at("logs")), std::vector<std::string>{logs});
    const std::int64_t logBytes = before.entries.at("logs").bytes;
    // The measured bytes exceed the file's 12000, since the log folder itself takes space too.
    ASSERT_GT(logBytes, 12000);
    // The folder's own count leaves the log folder to its own entry.
    std::int64_t oneBytes = 0;
    for (const auto& item : before.entries.at("caches").items)
        if (item.path == cacheOne()) oneBytes = item.bytes;
    EXPECT_GT(oneBytes, 8000);
    // f has 8000 bytes and old.log 12000. Had cache one counted the log folder as well, its bytes
    // would be logBytes plus its own and this check would fail.
    EXPECT_LT(oneBytes, logBytes);

    std::vector<WasteReportItem> chosen = shown(engine.wasteReport(10), cacheOne());
    ASSERT_EQ(chosen.size(), 1u);
    FolderTrash trash(world.base.path() + "/trash");
    const auto result = engine.moveWaste(chosen, false, trash);
    ASSERT_EQ(result.moved.size(), 1u) << (result.skipped.empty() ? "" : result.skipped[0].reason);

    const auto after = stored()->roots.at(files());
    EXPECT_TRUE(after.entries.at("logs").items.empty());
    // The entry stays in the snapshot with zeros; only its item goes. A lookup by the entry's name
    // therefore still works after the move.
    EXPECT_EQ(after.entries.at("logs").count, 0);
    EXPECT_EQ(after.entries.at("logs").bytes, 0);
    // Only cache one's own bytes leave this total. The log folder's bytes were never part of it
    // and are taken from their own entry.
    EXPECT_EQ(after.entries.at("caches").bytes, before.entries.at("caches").bytes - oneBytes);
    const auto report = listed(engine.wasteReport(10));
    EXPECT_EQ(report, (std::vector<std::string>{modules(), cacheTwo()}));
}

// An item another process moved away is skipped as gone and leaves the
// report at once, as one moved to the Trash does.
TEST_F(EngineWaste, AnItemMovedAwayElsewhereLeavesTheReport) {
    Engine& engine = make();
    engine.activateScan();
    finishPass(engine);
    std::vector<WasteReportItem> chosen = shown(engine.wasteReport(10), cacheOne());
    ASSERT_EQ(chosen.size(), 1u);
    // Renamed after the report was taken, so the chosen item now names a path that no longer
    // exists.
    ASSERT_EQ(::rename(cacheOne().c_str(), (files() + "/moved away").c_str()), 0);
    FolderTrash trash(world.base.path() + "/trash");
    const auto result = engine.moveWaste(chosen, false, trash);
    ASSERT_EQ(result.skipped.size(), 1u);
    EXPECT_EQ(result.skipped[0].reason, "it no longer exists");
    EXPECT_TRUE(result.moved.empty());
    // The item must be recognised as gone before anything is handed to the trash.
    EXPECT_TRUE(trash.moved.empty());
    const auto report = listed(engine.wasteReport(10));
    EXPECT_EQ(std::count(report.begin(), report.end(), cacheOne()), 0);
    EXPECT_EQ(std::count(report.begin(), report.end(), cacheTwo()), 1) << "the other items stay";
}

// A folder offered for its old files takes none of the items inside it,
// also when every old file of its own went: they stay in the report.
TEST_F(EngineWaste, AFolderWhoseOldFilesAllMovedKeepsTheItemsInsideItInTheReport) {
    const std::string logs = cacheOne() + "/logs";
    ASSERT_EQ(::mkdir(logs.c_str(), 0755), 0);
    age(makeFile(logs, "old.log", std::string(12000, 'l')));
    // One file with the age 0 is enough to keep the folder from being offered whole; only its old
    // files are.
    age(makeFile(cacheOne(), "young", std::string(100, 'y')), 0);
    age(logs);
    age(cacheOne());
    Engine& engine = make();
    engine.activateScan();
    finishPass(engine);
    std::vector<WasteReportItem> chosen = shown(engine.wasteReport(10), cacheOne());
    ASSERT_EQ(chosen.size(), 1u);
    ASSERT_TRUE(chosen[0].oldFilesOnly);
    FolderTrash trash(world.base.path() + "/trash");
    const auto result = engine.moveWaste(chosen, false, trash);
    ASSERT_EQ(result.moved.size(), 1u) << (result.skipped.empty() ? "" : result.skipped[0].reason);
    // The trash receives the single old file and not the folder, although the result counts one
    // moved item.
    EXPECT_EQ(trash.moved, std::vector<std::string>{cacheOne() + "/f"});

    // cache one is missing here because only its young file is left. The log folder inside it is
    // an item of its own and stays.
    std::vector<std::string> expected{modules(), logs, cacheTwo()};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(listed(engine.wasteReport(10)), expected);
    // A later slice of a pass and a running walk keep it too.
    std::lock_guard hold(engine.wasteState().lock);
    // If one of these sets held cache one itself, the log folder would lie within it and be
    // dropped although it was not moved.
    EXPECT_FALSE(WasteSnapshot::within(engine.wasteState().scanTrashed, logs));
    EXPECT_FALSE(WasteSnapshot::within(engine.wasteState().trashed, logs));
}

TEST_F(EngineWaste, ACommitSkipsTrashedItemsStoresPartlyTrashedOnesAsMeasuredAgainAndEachItemOnce) {
    Engine& engine = make();
    // Starts without a stored snapshot, so the merged one holds nothing but what this commit adds.
    world.store->removeMeta({"waste"});
    // The slice takes its roots from this scanner, and that decides that "/elsewhere/e" below is
    // not part of the pass.
    auto scanner = std::make_shared<Scanner>(engine.policy(), world.store, std::vector<std::string>{files()});
    // Sets up the stage that the commit merges; the last check of this test sees it gone again.
    engine.wasteState().beginPass(*world.store);
    const auto item = [&](const std::string& path, std::uint64_t ino) {
        WasteItem out;
        out.entry = "caches";
        out.path = path;
        out.bytes = 4096;
        out.files = 1;
        out.isDirectory = true;
        // The inode number identifies the folder, so two paths with the number 4 are one item.
        out.ino = ino;
        return out;
    };
    const WasteItem trashed = item(files() + "/caches/a", 1);
    WasteItem partly = item(files() + "/caches/b", 2);
    partly.oldFilesOnly = true;
    const WasteItem gone = item(files() + "/caches/c", 3);
    const WasteItem kept = item(files() + "/caches/d", 4);
    const WasteItem again = item(files() + "/caches/d-link", 4);  // the same folder by another path
    const WasteItem outside = item("/elsewhere/e", 5);
    // The same item measured again after part of it was moved: 1024 bytes are left of 4096.
    WasteItem measured = partly;
    measured.bytes = 1024;
    {
        std::lock_guard hold(engine.wasteState().lock);
        engine.wasteState().scanTrashed.insert(trashed.path);
        // Maps the path of a partly trashed item to the entry it was found under. Both need a
        // fresh measurement before they may be stored.
        engine.wasteState().partial = {{partly.path, "caches"}, {gone.path, "caches"}};
    }
    ScanProgress slice;
    slice.source = scanner;
    // Marks the last slice of the pass, so the commit writes the snapshot and deletes the stage.
    slice.finished = true;
    // Of these six items two are stored. The first was trashed, the third has nothing left, the
    // fifth repeats the fourth's folder and the last lies outside the root.
    slice.waste = {trashed, partly, gone, kept, again, outside};
    // A value replaces the scanned item. None means that measuring again found nothing, which
    // drops the item.
    const Engine::WasteFresh fresh{{partly.path, measured}, {gone.path, std::nullopt}};
    const MetaChange change = engine.commitWaste(slice, fresh);
    EXPECT_EQ(change.deletes, std::vector<std::string>{"waste_stage"});
    ASSERT_EQ(change.upserts.size(), 2u);
    ASSERT_EQ(change.upserts[0].first, "waste");
    // The pass met no linked file: none for the targeted walk to leave out.
    EXPECT_EQ(change.upserts[1], (std::pair<std::string, std::string>{"waste_links", ""}));
    const auto waste = WasteSnapshot::decode(change.upserts[0].second);
    ASSERT_TRUE(waste);
    const auto& total = waste->roots.at(files()).entries.at("caches");
    // The item with 4096 bytes stands before the one with 1024, although the slice named them the
    // other way round.
    EXPECT_EQ(total.items, (std::vector<WasteItem>{kept, measured}));
    EXPECT_EQ(total.count, 2);
    // The total is 4096 + 1024 = 5120, so it uses the new size of the partly trashed item and not
    // the scanned one.
    EXPECT_EQ(total.bytes, kept.bytes + measured.bytes);
    EXPECT_FALSE(engine.wasteState().stage);
}

TEST_F(EngineWaste, MeasurementsCountOnlyWhenThePartlyTrashedItemsAreUnchanged) {
    Engine& engine = make();
    WasteItem a;
    a.path = "/p/a";
    a.entry = "caches";
    WasteItem fresher = a;
    fresher.bytes = 77;
    WasteItem other;
    other.path = "/p/other";
    // The copied fields are the version and the partly trashed items as they were when measuring
    // began, and fresh is what it found. The result is current when nothing changed in between and
    // each affected item has an answer.
    struct Case {
        const char* name;
        std::uint64_t copiedVersion;
        std::map<std::string, std::string> copied;
        Engine::WasteFresh fresh;
        bool current;
    };
    // The state now: version 3, /p/a partly trashed under "caches".
    const std::vector<Case> cases{
        {"version moved on", 2, {{"/p/a", "caches"}}, {{"/p/a", fresher}}, false},
        {"partly trashed after the copy", 3, {}, {}, false},
        {"another entry in the copy", 3, {{"/p/a", "logs"}}, {{"/p/a", fresher}}, false},
        {"not measured again", 3, {{"/p/a", "caches"}}, {}, false},
        {"measured again, nothing left", 3, {{"/p/a", "caches"}}, {{"/p/a", std::nullopt}}, true},
        {"measured again", 3, {{"/p/a", "caches"}}, {{"/p/a", fresher}}, true},
    };
    // Held for the whole table, because the calls below compare against the shared state set up
    // here.
    std::lock_guard hold(engine.wasteState().lock);
    engine.wasteState().partialVersion = 3;
    engine.wasteState().partial = {{"/p/a", "caches"}};
    for (const auto& c : cases) {
        EXPECT_EQ(engine.hasCurrentWasteMeasurements({a, other}, c.copied, c.copiedVersion, c.fresh), c.current)
            << c.name;
    }
    // An item that was not partly trashed needs no measurement, so empty maps are enough.
    EXPECT_TRUE(engine.hasCurrentWasteMeasurements({other}, {}, 3, {}));
    EXPECT_EQ(engine.reconciledWasteItem(other, {}), other);
    EXPECT_EQ(engine.reconciledWasteItem(a, {{"/p/a", fresher}}), fresher);
    EXPECT_EQ(engine.reconciledWasteItem(a, {{"/p/a", std::nullopt}}), std::nullopt);
    // Without a new measurement a partly trashed item is dropped; keeping it would store a size
    // that no longer holds.
    EXPECT_EQ(engine.reconciledWasteItem(a, {}), std::nullopt);
}

TEST_F(EngineWaste, TheTargetedWalkMeasuresThePlacesNoScanReachesAndStoresThemUnderItsRoot) {
    for (const auto& folder : {world.home + "/.cache", toolCache(), toolCache() + "/v1", toolCache() + "/v2"})
        ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0) << folder;
    makeFile(toolCache() + "/v1", "blob", std::string(9000, 'b'));
    makeFile(toolCache() + "/v2", "blob", std::string(9000, 'c'));
    // The blobs come before their folders in this list, and the folders are aged after all entries
    // inside them exist.
    for (const auto& path : {toolCache() + "/v1/blob", toolCache() + "/v2/blob", toolCache() + "/v1", toolCache() + "/v2"})
        age(path);

    Engine& engine = make();
    engine.startTargetedWalk();
    engine.startTargetedWalk();  // queued already: nothing more
    // The walk runs on the waste queue. Waiting for an empty task there makes its result and its
    // log lines ready to read.
    engine.wasteQueue().sync([] {});
    EXPECT_EQ(world.logLinesStartingWith("targeted waste walk: "), std::vector<std::string>{"targeted waste walk: running"});
    EXPECT_EQ(world.logLinesStartingWith("targeted waste walk finished").size(), 1u);
    const auto waste = stored();
    ASSERT_TRUE(waste);
    // The walk writes the current format when no snapshot was stored before it.
    EXPECT_EQ(waste->version, 2);
    const auto& root = waste->roots.at("targeted");
    EXPECT_EQ(root.at, world.now());
    std::vector<std::string> found = paths(root.entries.at("tool"));
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (std::vector<std::string>{toolCache() + "/v1", toolCache() + "/v2"}));
    std::lock_guard hold(engine.wasteState().lock);
    // Both marks of a walk must be cleared at its end: the kept run would be taken for an
    // unfinished one, and the busy flag for one still under way.
    EXPECT_FALSE(engine.wasteState().targeted);
    EXPECT_FALSE(engine.wasteState().targetedBusy);
}

// A pass over a folder holding a name that is not UTF-8 stores and reports
// it with every other item: the name no longer costs the whole snapshot.
TEST_F(EngineWaste, APassStoresANameThatIsNotUtf8WithEveryOtherItem) {
    // In UTF-8 the byte E9 opens a sequence of three bytes, so a name that ends with it is not
    // valid. Linux accepts it in a file name all the same.
    const std::string latin = files() + "/caches/caf\xe9";
    ASSERT_EQ(::mkdir(latin.c_str(), 0755), 0);
    age(makeFile(latin, "blob", std::string(8000, 'l')));
    age(latin);
    Engine& engine = make();
    engine.activateScan();
    finishPass(engine);
    std::vector<std::string> expected{modules(), cacheOne(), cacheTwo(), latin};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(listed(engine.wasteReport(10)), expected);
    const auto waste = stored();
    ASSERT_TRUE(waste);
    // Counted in the decoded snapshot, so all three cache folders came through the stored text and
    // not just through the engine's memory.
    EXPECT_EQ(paths(waste->roots.at(files()).entries.at("caches")).size(), 3u);
}

// A watched folder named through a link is measured as the folder it leads
// to: its items keep their real paths, which a move accepts, while a path
// through a link is one that may lead elsewhere by then.
TEST_F(EngineWaste, APassOverAWatchedFolderThatIsALinkStoresAndMovesItsItemsByTheirRealPaths) {
    const std::string link = world.base.path() + "/linked";
    ASSERT_EQ(::symlink(files().c_str(), link.c_str()), 0);
    Engine& engine = make(true, engineSettings(link));
    engine.activateScan();
    finishPass(engine);
    std::vector<std::string> expected{modules(), cacheOne(), cacheTwo()};
    std::sort(expected.begin(), expected.end());
    // The expected paths start with the real folder and not with the link, although the settings
    // name only the link.
    EXPECT_EQ(listed(engine.wasteReport(10)), expected);
    std::vector<WasteReportItem> chosen = shown(engine.wasteReport(10), modules());
    ASSERT_EQ(chosen.size(), 1u);
    FolderTrash trash(world.base.path() + "/trash");
    const auto result = engine.moveWaste(chosen, false, trash);
    EXPECT_EQ(trash.moved, std::vector<std::string>{modules()})
        << (result.skipped.empty() ? "" : result.skipped[0].reason);
}

// A watched folder's link pointed elsewhere after the measurement leaves its
// old items outside every watched folder: the move refuses them and moves
// nothing, while a place the targeted walk measured outside them still goes.
TEST_F(EngineWaste, AnItemWhoseWatchedFolderLinkNowLeadsElsewhereIsRefusedAtTheMove) {
    for (const auto& folder : {world.home + "/.cache", toolCache(), toolCache() + "/v1"})
        ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0) << folder;
    age(makeFile(toolCache() + "/v1", "blob", std::string(9000, 'b')));
    age(toolCache() + "/v1");
    const std::string link = world.base.path() + "/linked";
    const std::string other = world.base.path() + "/other";
    ASSERT_EQ(::mkdir(other.c_str(), 0755), 0);
    ASSERT_EQ(::symlink(files().c_str(), link.c_str()), 0);
    Engine& engine = make(true, engineSettings(link));
    engine.activateScan();
    finishPass(engine);
    // Runs after the pass, so the report has one item from the watched folder and one that only
    // the walk reached.
    engine.startTargetedWalk();
    engine.wasteQueue().sync([] {});
    const WasteReport report = engine.wasteReport(10);
    std::vector<WasteReportItem> chosen = shown(report, modules());
    const auto targeted = shown(report, toolCache() + "/v1");
    ASSERT_EQ(chosen.size(), 1u);
    ASSERT_EQ(targeted.size(), 1u);
    // Both items go into one move, which shows that a refusal does not stop the items after it.
    chosen.push_back(targeted[0]);

    // The link changes after the report was taken, so the move has to check the watched folders as
    // they are now and not as they were when the item was measured.
    ASSERT_EQ(::unlink(link.c_str()), 0);
    ASSERT_EQ(::symlink(other.c_str(), link.c_str()), 0);
    FolderTrash trash(world.base.path() + "/trash");
    const auto result = engine.moveWaste(chosen, false, trash);
    EXPECT_EQ(trash.moved, std::vector<std::string>{toolCache() + "/v1"});
    EXPECT_EQ(result.skipped,
              (std::vector<WasteMoveResult::Skipped>{{modules(), "it is no longer inside a watched folder"}}));
    // The file still lies at its real path, so the refusal comes from the changed link and not
    // from a missing item.
    EXPECT_TRUE(std::filesystem::exists(modules() + "/x.js"));
}

// A module linked into the tool's cache counts once in the report: in the
// scan's node_modules, which the report lists first, however finely the
// pass was sliced and although the walk runs after the pass has ended.
TEST_F(EngineWaste, AFileLinkedIntoAScannedItemAndATargetedPlaceCountsOnce) {
    for (const auto& folder : {world.home + "/.cache", toolCache(), toolCache() + "/v1"})
        ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0) << folder;
    // A hard link: both paths name the same file on disk, and its bytes are taken up once.
    ASSERT_EQ(::link((modules() + "/x.js").c_str(), (toolCache() + "/v1/x.js").c_str()), 0);
    // The list is evaluated from left to right, so "own" exists before the folder is aged. It
    // gives the tool's folder something to report that the scan has not counted.
    for (const auto& path : {makeFile(toolCache() + "/v1", "own", std::string(3000, 'o')), toolCache() + "/v1"}) age(path);
    Engine& engine = make();
    engine.activateScan();
    // With slices of one candidate, what the pass learns about the linked file has to carry over
    // from slice to slice and on to the later walk.
    for (int i = 0; i < 100 && engine.passScanner(); ++i) engine.settleScans(pull(engine, 1), false);
    ASSERT_FALSE(engine.passScanner());
    engine.startTargetedWalk();
    engine.wasteQueue().sync([] {});
    const auto report = engine.wasteReport(10);
    const auto paths = listed(report);
    std::vector<std::string> expected{modules(), cacheOne(), cacheTwo(), toolCache() + "/v1"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(paths, expected);
    // Counting x.js in both items would lift the report's total above what the same paths take on
    // disk.
    EXPECT_EQ(report.totalBytes(), duTotal(paths));
}

TEST_F(EngineWaste, TheTargetedWalkStoresAPlaceInsideAnotherPlaceOnceAndApart) {
    for (const auto& folder : {world.home + "/.cache", toolCache(), toolCache() + "/v1", toolCache() + "/v1/index"})
        ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0) << folder;
    // The list makes each file before the loop ages anything, so the folders' old times are not
    // renewed afterwards. The sizes 9000 and 30000 are far enough apart to show which item holds
    // which file.
    for (const auto& path : {makeFile(toolCache() + "/v1", "blob", std::string(9000, 'b')),
                             makeFile(toolCache() + "/v1/index", "idx", std::string(30000, 'i')),
                             toolCache() + "/v1/index", toolCache() + "/v1"})
        age(path);
    Engine& engine = make();
    engine.startTargetedWalk();
    engine.wasteQueue().sync([] {});
    const auto waste = stored();
    ASSERT_TRUE(waste);
    const auto& root = waste->roots.at("targeted");
    const auto& tool = root.entries.at("tool");
    const auto& index = root.entries.at("tool-index");
    EXPECT_EQ(paths(tool), std::vector<std::string>{toolCache() + "/v1"});
    EXPECT_EQ(paths(index), std::vector<std::string>{toolCache() + "/v1/index"});
    EXPECT_EQ(index.count, 1);
    EXPECT_GT(index.bytes, 30000);
    // The outer folder holds the blob and itself, not the index.
    EXPECT_GT(tool.bytes, 9000);
    // With the index included the outer folder would hold more than 9000 + 30000 = 39000 bytes.
    EXPECT_LT(tool.bytes, 30000);
}

TEST_F(EngineWaste, TheTargetedWalkStartsOnceADayAndAlwaysResumesAnUnfinishedRun) {
    struct Case {
        const char* name;
        std::optional<std::int64_t> age;  // of the stored targeted root; none: not stored
        bool unfinished;
        bool starts;
    };
    const std::vector<Case> cases{
        {"never measured", std::nullopt, false, true},
        {"a second less than a day ago", 86399, false, false},
        {"a day ago", 86400, false, true},
        {"recent but unfinished", 10, true, true},
    };
    for (const auto& c : cases) {
        // Each case gets a new engine, so an unfinished run placed by one case cannot start a walk
        // in the next.
        Engine& engine = make();
        world.store->removeMeta({"waste"});
        if (c.age) {
            WasteSnapshot earlier;
            earlier.roots["targeted"] = WasteRootData{world.now() - *c.age, {}};
            WasteSnapshot::save(*world.store, earlier, "waste");
        }
        // A run left in the state counts as unfinished, whatever the stored root's age says.
        if (c.unfinished) {
            std::lock_guard hold(engine.wasteState().lock);
            engine.wasteState().targeted =
                std::make_shared<TargetedWasteRun>(std::vector<WasteEntry>{}, engine.policy(), nullptr);
        }
        engine.maybeStartTargetedWalk();
        engine.wasteQueue().sync([] {});
        const auto waste = stored();
        // The stored ages are 10 seconds or more, so a root dated now can only come from a walk in
        // this round.
        const bool walked = waste && waste->roots.count("targeted") && waste->roots.at("targeted").at == world.now();
        EXPECT_EQ(walked, c.starts) << c.name;
    }
}

TEST_F(EngineWaste, AnOlderFormatAtStartStartsAPassAndTheWalk) {
    WasteSnapshot earlier;
    earlier.version = 1;
    WasteSnapshot::save(*world.store, earlier, "waste");
    Engine& engine = make();
    engine.refreshStaleWaste();
    engine.wasteQueue().sync([] {});
    EXPECT_EQ(world.logLinesStartingWith("cleanup suggestions stored in an older format").size(), 1u);
    // The old format starts both kinds of measuring: a pass for the watched folders and a walk for
    // the targeted places.
    EXPECT_TRUE(engine.passScanner());
    EXPECT_EQ(world.logLinesStartingWith("targeted waste walk finished").size(), 1u);
    EXPECT_EQ(stored()->version, 1);  // until the pass ends
    finishPass(engine);
    EXPECT_EQ(stored()->version, 2);

    // A current format starts nothing.
    engine.refreshStaleWaste();
    EXPECT_FALSE(engine.passScanner());
}

TEST_F(EngineWaste, OpenFilesForTheWalkAreProbedAtMostEveryThirtySeconds) {
    Engine& engine = make();
    world.openFiles->paths = {"/open/one"};
    EXPECT_EQ(engine.openNow(), (std::unordered_set<std::string>{"/open/one"}));
    // 10 seconds after the first reading the cached answer still serves, so the count stays at 1.
    world.clock->advance(10);
    engine.openNow();
    EXPECT_EQ(world.openFiles->calls, 1);
    // 10 + 21 = 31 seconds have passed since that reading, so the next question reaches the probe.
    world.clock->advance(21);
    engine.openNow();
    EXPECT_EQ(world.openFiles->calls, 2);
}

TEST_F(EngineWaste, TheCollectionAtOnceStoresTheRootsAndTheTargetedPlaces) {
    ASSERT_EQ(::mkdir((world.home + "/.cache").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(toolCache().c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((toolCache() + "/v1").c_str(), 0755), 0);
    age(makeFile(toolCache() + "/v1", "blob", std::string(9000, 'b')));
    age(toolCache() + "/v1");
    Engine& engine = make();
    std::int64_t visited = 0;
    // The callback is given a number while the collection runs. The test keeps the last one to see
    // that progress was reported at all.
    const auto report = engine.collectWasteNow(true, [&](std::int64_t n) { visited = n; });
    EXPECT_GT(visited, 0);
    EXPECT_EQ(listed(report), (std::vector<std::string>{modules(), cacheOne(), cacheTwo(), toolCache() + "/v1"}));
    EXPECT_EQ(report.scanAt, world.now());
    EXPECT_EQ(report.targetedAt, world.now());
    // The returned report equals one asked for afterwards, so what the collection found was stored
    // and not merely returned.
    EXPECT_EQ(report, engine.wasteReport(10));
}

}  // namespace engine_waste_tests
}  // namespace tarnwick::test
