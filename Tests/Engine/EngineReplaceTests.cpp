#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <future>

#include "EngineFixture.hpp"
#include "Support/OtherUser.hpp"
#include "Platform/Sys.hpp"

namespace tarnwick::test {
namespace {

std::vector<std::uint8_t> contentOf(char seed, std::size_t size = 300000) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>((i * 31 + seed) % 251);
    return bytes;
}

bool sharesAllWith(const std::string& a, const std::string& b) {
    sys::CloneFacts x, y;
    if (sys::cloneFacts(a, &x) != 0 || sys::cloneFacts(b, &y) != 0) return false;
    return (x.extFlags & sys::EF_SHARES_ALL_BLOCKS) && x.cloneID != 0 && x.cloneID == y.cloneID;
}

// The file a check keeps: the oldest birth.
void makeOldest(const std::string& path) {
    test::ScopedEmulatedCompression emulated;  // only its record can carry a chosen birth time
    ASSERT_EQ(sys::setBirthTime(path, sys::Timespec{1000000000, 0}), 0) << std::strerror(errno);
}

DedupFile fileEntry(const std::string& path) {
    const FileFacts facts = FileFacts::read(path);
    return DedupFile{path, facts.size, facts.dates.birth.sec, facts.mtimeSec, false, facts.reclaimableBytes()};
}

// A run of chosen replacements in a child process over the world's store and
// journal, killed in its second replacement: at `kill`, or once the
// replacement returned and before the engine wrote what it did. Returns only
// when the kill did not come.
int killedReplacementRun(const EngineWorld& world, const Settings& settings, const std::vector<DedupPair>& pairs,
                         std::optional<DedupStep> kill) {
    try {
        auto clock = std::make_shared<VirtualClock>(world.clock->now());
        StoreEnvironment environment;
        environment.clock = clock;
        auto store = std::make_shared<StateStore>(world.support + "/state.sqlite", environment);
        auto ops = std::make_shared<FileOperations>(std::make_shared<Journal>(world.support + "/journal"));
        int started = 0;
        ops->setDedupHook([&](DedupStep step) {
            if (step == DedupStep::afterEntry) ++started;
            if (kill && step == *kill && started == 2) ::raise(SIGKILL);
        });
        PlatformPorts ports(std::make_shared<DirectScope>(), std::make_shared<FakeOpenFiles>(),
                            std::make_shared<BundledWasteCatalog>(), false);
        Engine engine(settings, store, ops, ports, clock);
        engine.setPower(std::make_shared<FakePower>());
        Engine::FileWork work;
        work.replace = [&](const std::string& copy, const std::string& source, const RuleSet* rules,
                           const OpenFileProbe* openFiles) {
            DedupOutcome outcome = ops->replaceWithClone(copy, source, rules, openFiles);
            if (!kill && started == 2) ::raise(SIGKILL);
            return outcome;
        };
        engine.setFileWork(work);
        engine.replaceDuplicates(pairs, true);
        return 3;
    } catch (...) {
        return 4;
    }
}

// An engine on the XFS volume, out of dry run, its clock at the real time so
// that the files' own dates read as old enough.
class EngineReplace : public ::testing::Test {
protected:
    std::unique_ptr<EngineWorld> world;
    std::atomic<int> changes{0};

    void SetUp() override {
        auto volume = xfsVolume();
        if (!volume) {
            if (runningInCI()) FAIL() << "the XFS test volume is missing (TARNWICK_TEST_XFS is not set)";
            GTEST_SKIP() << "needs the XFS test volume";
        }
        world = std::make_unique<EngineWorld>(*volume);
        world->clock->advance(static_cast<double>(std::time(nullptr)) + 3600 - world->clock->now());
    }

    Settings settings(DedupMode mode) const {
        Settings s = world->baseSettings();
        s.dryRun = false;
        s.dedupMode = mode;
        s.dedupMinSizeMiB = 0.1;
        s.dedupMinAgeDays = 0;
        s.dedupSourceFolders = {world->files + "/sources"};
        return s;
    }

    Engine& make(DedupMode mode) {
        Engine& engine = world->make(settings(mode));
        engine.setOnDedupChange([this] { ++changes; });
        return engine;
    }

    std::string file(const std::string& relative, const std::vector<std::uint8_t>& bytes) const {
        const std::filesystem::path path = world->files + "/" + relative;
        std::filesystem::create_directories(path.parent_path());
        return makeFile(path.parent_path(), path.filename(), bytes);
    }

    void storeReport(const DedupReport& report) { world->store->setMeta("dedup_report", report.stored().json()); }

    // A stored report of one group: source.bin kept, three copies of it.
    struct OneGroup {
        std::string source;
        std::vector<std::string> copies;
        std::vector<DedupPair> pairs;
        std::int64_t reclaimable = 0;
    };
    OneGroup storeOneGroup(const std::vector<std::uint8_t>& bytes) {
        OneGroup made;
        made.source = file("source.bin", bytes);
        made.copies = {file("c1.copy", bytes), file("c2.copy", bytes), file("c3.copy", bytes)};
        DedupReport report;
        report.scannedAt = world->now();
        DedupGroup group{static_cast<std::int64_t>(bytes.size()), std::string(64, 'c'), fileEntry(made.source), {}};
        for (const auto& copy : made.copies) {
            group.copies.push_back(fileEntry(copy));
            made.reclaimable += group.copies.back().bytes;
            made.pairs.push_back({copy, made.source});
        }
        report.groups.push_back(group);
        report.recount();
        storeReport(report);
        return made;
    }

    // Runs the pairs' replacement in a child killed in its second copy (see
    // killedReplacementRun), then recovers the journal as the next command does.
    void killInSecondReplacement(const std::vector<DedupPair>& pairs, std::optional<DedupStep> kill,
                                 const std::string& label) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) ::_exit(killedReplacementRun(*world, settings(DedupMode::suggest), pairs, kill));
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child) << label;
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << label << ": status " << status;
        world->ops->recover({JournalEntry::Kind::dedup});
    }

    // Runs a requested pass (walk and check) to its end.
    void runPass(Engine& engine) {
        ASSERT_TRUE(engine.refreshDuplicates(true));
        engine.dedupQueue().sync([] {});
        while (engine.dedupRunning()) engine.dedupQueue().sync([] {});
    }

    void chosenPairsGetTheFirstRuleThatApplies(bool immutableFolder);
};

// Making a folder immutable needs root.
class EngineReplaceAsRoot : public EngineReplace {
protected:
    void SetUp() override {
        TARNWICK_REQUIRE_ROOT("making a folder immutable");
        EngineReplace::SetUp();
    }
};

// The copy in the locked folder cannot be replaced: the folder is immutable
// (only root can make it so), or, for an ordinary user, read-only.
void EngineReplace::chosenPairsGetTheFirstRuleThatApplies(bool immutableFolder) {
    Engine& engine = make(DedupMode::suggest);
    const auto bytes = contentOf(1);
    const std::string source = file("source.bin", bytes);
    const std::string plain = file("plain.copy", bytes);
    const std::string inSource = file("sources/kept.copy", bytes);
    const std::string open = file("open.copy", bytes);
    const std::string locked = file("locked/blocked.copy", bytes);
    const std::string outside = makeFile(world->base.path(), "outside.copy", bytes);
    world->openFiles->paths = {open};

    DedupReport report;
    report.scannedAt = world->now();
    report.groups.push_back(DedupGroup{static_cast<std::int64_t>(bytes.size()), std::string(64, 'a'),
                                       fileEntry(source), {fileEntry(plain), fileEntry(open), fileEntry(locked)}});
    report.recount();
    storeReport(report);

    // Every replacement runs on the engine queue, also for a caller elsewhere.
    std::atomic<int> offQueue{0};
    world->ops->setDedupHook([&](DedupStep) {
        if (!engine.queue().isCurrent()) ++offQueue;
    });
    const std::string lockedFolder = world->files + "/locked";
    if (immutableFolder) {
        ASSERT_EQ(std::system(("chattr +i '" + lockedFolder + "'").c_str()), 0);
    } else {
        ASSERT_EQ(::chmod(lockedFolder.c_str(), 0555), 0);
    }
    const auto results = engine.replaceDuplicates(
        {{plain, source}, {inSource, source}, {outside, source}, {open, source}, {locked, source}}, true);
    if (immutableFolder) {
        ASSERT_EQ(std::system(("chattr -i '" + lockedFolder + "'").c_str()), 0);
    } else {
        ASSERT_EQ(::chmod(lockedFolder.c_str(), 0755), 0);
    }

    ASSERT_EQ(results.size(), 5u);
    const std::int64_t saved = results[0].outcome.savedBytes;
    const std::vector<DedupResult> expected = {
        {plain, source, DedupOutcome::replaced(saved)},
        {inSource, source, DedupOutcome::skipped("copy is in a source folder")},
        {outside, source, DedupOutcome::skipped("copy is out of scope")},
        {open, source, DedupOutcome::skipped("copy is open in an app")},
        {locked, source,
         immutableFolder ? DedupOutcome::blocked(std::string("clone failed: ") + std::strerror(EPERM))
                         : DedupOutcome::blocked("folder is read-only")},
    };
    EXPECT_EQ(results, expected);
    EXPECT_GT(saved, 0);
    EXPECT_EQ(offQueue.load(), 0);
    EXPECT_TRUE(sharesAllWith(plain, source));
    EXPECT_EQ(readRaw(plain), bytes);
    for (const auto& kept : {inSource, outside, open, locked}) EXPECT_FALSE(sharesAllWith(kept, source)) << kept;

    const auto stored = engine.dedupReport();
    ASSERT_TRUE(stored.has_value());
    ASSERT_EQ(stored->groups.size(), 1u);
    std::vector<std::string> copies;
    for (const auto& copy : stored->groups[0].copies) copies.push_back(copy.path);
    EXPECT_EQ(copies, std::vector<std::string>{open});
    ASSERT_EQ(stored->blocked.size(), 1u);
    EXPECT_EQ(stored->blocked[0].path, locked);
    EXPECT_EQ(stored->blocked[0].reason, expected[4].outcome.reason);
    EXPECT_EQ(stored->replacedCount, 0);
    EXPECT_EQ(engine.dedupSavedTotals(), std::make_pair(std::int64_t{1}, saved));
    EXPECT_GE(changes.load(), 1);

    const auto lines = world->logLinesStartingWith("duplicates: ");
    const std::vector<std::string> wanted = {
        "duplicates: replaced " + plain + " with a clone of " + source + " (" + std::to_string(saved) + " bytes)",
        "duplicates: kept " + inSource + ": skipped(\"copy is in a source folder\")",
        "duplicates: kept " + outside + ": skipped(\"copy is out of scope\")",
        "duplicates: kept " + open + ": skipped(\"copy is open in an app\")",
        "duplicates: kept " + locked + ": blocked(\"" + expected[4].outcome.reason + "\")",
    };
    EXPECT_EQ(lines, wanted);
}

TEST_F(EngineReplace, ChosenPairsGetTheFirstRuleThatAppliesAndTheStoredReportFollows) {
    chosenPairsGetTheFirstRuleThatApplies(false);
}

TEST_F(EngineReplaceAsRoot, ChosenPairsGetTheFirstRuleThatAppliesAndTheStoredReportFollows) {
    chosenPairsGetTheFirstRuleThatApplies(true);
}

// A batch takes long enough for a program to open one of its later
// copies: each copy is looked at again just before its own swap, not only
// when the batch begins.
TEST_F(EngineReplace, ACopyOpenedWhileTheBatchRunsIsKept) {
    Engine& engine = make(DedupMode::suggest);
    const auto bytes = contentOf(4);
    const std::string source = file("source.bin", bytes);
    const std::string first = file("first.copy", bytes);
    const std::string later = file("later.copy", bytes);
    const FileFacts before = FileFacts::read(later);
    world->ops->setDedupHook([&](DedupStep step) {
        if (step != DedupStep::afterSwap) return;
        std::lock_guard hold(world->openFiles->lock_);
        world->openFiles->paths = {later};
    });

    const auto results = engine.replaceDuplicates({{first, source}, {later, source}}, false);
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].outcome.kind, DedupOutcome::Kind::replaced) << results[0].outcome.reason;
    EXPECT_EQ(results[1], (DedupResult{later, source, DedupOutcome::skipped("copy is open in an app")}));
    EXPECT_TRUE(sharesAllWith(first, source));
    EXPECT_FALSE(sharesAllWith(later, source));
    EXPECT_EQ(FileFacts::read(later).ino, before.ino);
    EXPECT_EQ(readRaw(later), bytes);
    EXPECT_EQ(engine.dedupSavedTotals().first, 1);
}

// Which files are in use cannot be told: no copy is touched, each says why,
// and every copy stays offered in the stored report for a later run.
TEST_F(EngineReplace, NoCopyIsReplacedWhileTheOpenFilesCannotBeListed) {
    Engine& engine = make(DedupMode::suggest);
    const auto bytes = contentOf(6);
    const std::string source = file("source.bin", bytes);
    const std::string first = file("first.copy", bytes);
    const std::string second = file("second.copy", bytes);
    DedupReport report;
    report.scannedAt = world->now();
    report.groups.push_back(DedupGroup{static_cast<std::int64_t>(bytes.size()), std::string(64, 'b'),
                                       fileEntry(source), {fileEntry(first), fileEntry(second)}});
    report.recount();
    storeReport(report);
    world->openFiles->failure = ENOMEM;
    int steps = 0;
    world->ops->setDedupHook([&](DedupStep) { ++steps; });

    const auto results = engine.replaceDuplicates({{first, source}, {second, source}}, true);
    const DedupOutcome why = DedupOutcome::skipped(OpenFilesUnknown("/proc", ENOMEM).what());
    EXPECT_EQ(results, (std::vector<DedupResult>{{first, source, why}, {second, source, why}}));
    EXPECT_EQ(steps, 0);
    for (const auto& copy : {first, second}) {
        EXPECT_FALSE(sharesAllWith(copy, source)) << copy;
        EXPECT_EQ(readRaw(copy), bytes) << copy;
    }
    const auto stored = engine.dedupReport();
    ASSERT_TRUE(stored.has_value());
    ASSERT_EQ(stored->groups.size(), 1u);
    std::vector<std::string> copies;
    for (const auto& copy : stored->groups[0].copies) copies.push_back(copy.path);
    EXPECT_EQ(copies, (std::vector<std::string>{first, second}));
    EXPECT_EQ(engine.dedupSavedTotals().first, 0);
}

// A run of chosen replacements cut short (a kill between two copies) leaves a
// stored report that offers only what is left: each outcome reaches it as it
// comes. A copy that already is a clone of its source, as one whose
// replacement a crash cut short after the swap, frees nothing and leaves it too.
TEST_F(EngineReplace, TheStoredReportFollowsEachOutcomeAsItComes) {
    Engine& engine = make(DedupMode::suggest);
    const auto bytes = contentOf(5);
    const std::string source = file("source.bin", bytes);
    const std::vector<std::string> copies = {file("c1.copy", bytes), file("c2.copy", bytes), file("c3.copy", bytes),
                                             file("c4.copy", bytes)};
    const std::string& cloned = copies[1];
    ASSERT_EQ(engine.replaceDuplicates({{cloned, source}}, false).front().outcome.kind,
              DedupOutcome::Kind::replaced);
    ASSERT_TRUE(sharesAllWith(cloned, source));

    DedupReport report;
    report.scannedAt = world->now();
    DedupGroup group{static_cast<std::int64_t>(bytes.size()), std::string(64, 'b'), fileEntry(source), {}};
    for (const auto& copy : copies) group.copies.push_back(fileEntry(copy));
    report.groups.push_back(group);
    report.recount();
    storeReport(report);

    const auto offered = [&] {
        std::vector<std::string> paths;
        if (const auto stored = engine.dedupReport())
            for (const auto& g : stored->groups)
                for (const auto& copy : g.copies) paths.push_back(copy.path);
        return paths;
    };
    std::vector<std::vector<std::string>> offeredAtEachEntry;
    world->ops->setDedupHook([&](DedupStep step) {
        if (step == DedupStep::afterEntry) offeredAtEachEntry.push_back(offered());
    });
    std::vector<DedupPair> pairs;
    for (const auto& copy : copies) pairs.push_back({copy, source});
    const auto results = engine.replaceDuplicates(pairs, true);

    ASSERT_EQ(results.size(), 4u);
    EXPECT_EQ(results[1], (DedupResult{cloned, source, DedupOutcome::skipped("already a clone of the source")}));
    for (const std::size_t i : {0u, 2u, 3u})
        EXPECT_EQ(results[i].outcome.kind, DedupOutcome::Kind::replaced) << copies[i] << results[i].outcome.reason;
    const std::vector<std::vector<std::string>> expected = {
        {copies[0], copies[1], copies[2], copies[3]},
        {copies[2], copies[3]},
        {copies[3]},
    };
    EXPECT_EQ(offeredAtEachEntry, expected);
    const auto stored = engine.dedupReport();
    ASSERT_TRUE(stored.has_value());
    EXPECT_TRUE(stored->groups.empty());
    EXPECT_EQ(stored->groupCount, 0);
    EXPECT_EQ(stored->copyCount, 0);
    EXPECT_EQ(stored->bytes, 0);
    EXPECT_EQ(stored->blockedCount, 0);
}

// A run of chosen replacements killed in its second copy: before the swap,
// after it, or after the replacement returned. The next run, as
// "tarnwick duplicates --replace" makes it (recovery, then the copies the
// stored report still offers), replaces what is left and refuses nothing;
// each copy is counted once.
TEST_F(EngineReplace, AReplacementKilledAtAnyPointIsCountedOnceAndNotRefusedNext) {
    const auto bytes = contentOf(7);
    for (const std::optional<DedupStep> kill :
         {std::optional<DedupStep>(DedupStep::beforeSwap), std::optional<DedupStep>(DedupStep::afterSwap),
          std::optional<DedupStep>()}) {
        world.reset();
        SetUp();
        const std::string label = kill ? toString(*kill) : std::string("returned");
        const auto [source, copies, pairs, reclaimable] = storeOneGroup(bytes);
        ASSERT_GT(reclaimable, 0) << label;
        killInSecondReplacement(pairs, kill, label);
        if (::testing::Test::HasFatalFailure()) return;

        Engine& engine = make(DedupMode::suggest);
        const auto offered = engine.dedupReport();
        ASSERT_TRUE(offered.has_value()) << label;
        std::vector<DedupPair> left;
        for (const auto& g : offered->groups)
            for (const auto& copy : g.copies) left.push_back({copy.path, g.source.path});
        for (const auto& result : engine.replaceDuplicates(left, true))
            EXPECT_EQ(result.outcome.kind, DedupOutcome::Kind::replaced)
                << label << ": " << result.copy << ": " << result.outcome.reason;

        EXPECT_EQ(engine.dedupSavedTotals(), std::make_pair(std::int64_t{3}, reclaimable)) << label;
        const auto stored = engine.dedupReport();
        ASSERT_TRUE(stored.has_value()) << label;
        EXPECT_EQ(stored->copyCount, 0) << label;
        EXPECT_TRUE(stored->blocked.empty()) << label;
        for (const auto& copy : copies) {
            EXPECT_TRUE(sharesAllWith(copy, source)) << label << ": " << copy;
            EXPECT_EQ(readRaw(copy), bytes) << label << ": " << copy;
        }
        world.reset();
    }
}

// A run killed once its second copy was swapped, before it wrote what it
// did. The listing shows the report as the next run would find it: that copy
// is not offered and its bytes are out of the total. The listing writes
// nothing (the run that settles the note counts it), and replacing what it
// lists counts each copy once.
TEST_F(EngineReplace, TheListingLeavesOutACopyReplacedBeforeAKillAndCountsItOnce) {
    const auto bytes = contentOf(9);
    const auto [source, copies, pairs, reclaimable] = storeOneGroup(bytes);
    const std::int64_t firstBytes = fileEntry(copies[0]).bytes;
    const std::int64_t lastBytes = fileEntry(copies[2]).bytes;
    killInSecondReplacement(pairs, DedupStep::afterSwap, "after the swap");
    if (::testing::Test::HasFatalFailure()) return;
    ASSERT_TRUE(sharesAllWith(copies[1], source));

    Engine& engine = make(DedupMode::suggest);
    const auto listed = engine.dedupReportAsReplaced();
    ASSERT_TRUE(listed.has_value());
    ASSERT_EQ(listed->groups.size(), 1u);
    std::vector<std::string> offered;
    for (const auto& copy : listed->groups[0].copies) offered.push_back(copy.path);
    EXPECT_EQ(offered, std::vector<std::string>{copies[2]});
    EXPECT_EQ(listed->copyCount, 1);
    EXPECT_EQ(listed->bytes, lastBytes);
    EXPECT_EQ(listed->groups[0].bytes(), lastBytes);
    // Nothing written: the stored report still holds the copy, and the
    // totals only the replacement whose outcome was written.
    const auto stored = engine.dedupReport();
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->copyCount, 2);
    EXPECT_EQ(engine.dedupSavedTotals(), std::make_pair(std::int64_t{1}, firstBytes));
    EXPECT_EQ(engine.dedupReportAsReplaced(), listed);

    std::vector<DedupPair> left;
    for (const auto& copy : listed->groups[0].copies) left.push_back({copy.path, source});
    const auto results = engine.replaceDuplicates(left, true);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].outcome.kind, DedupOutcome::Kind::replaced) << results[0].outcome.reason;
    EXPECT_EQ(engine.dedupSavedTotals(), std::make_pair(std::int64_t{3}, reclaimable));
    for (const auto& report : {engine.dedupReport(), engine.dedupReportAsReplaced()}) {
        ASSERT_TRUE(report.has_value());
        EXPECT_EQ(report->copyCount, 0);
        EXPECT_EQ(report->bytes, 0);
    }
}

TEST_F(EngineReplace, AnEmptyChoiceAndAMissingReportStoreNothingNew) {
    Engine& engine = make(DedupMode::suggest);
    const auto bytes = contentOf(2);
    const std::string source = file("a.bin", bytes);
    const std::string copy = file("b.bin", bytes);

    // No stored report: the pair is still replaced, and nothing is stored.
    const auto results = engine.replaceDuplicates({{copy, source}}, true);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].outcome.kind, DedupOutcome::Kind::replaced) << results[0].outcome.reason;
    EXPECT_FALSE(world->store->meta("dedup_report").has_value());

    DedupReport report;
    report.scannedAt = 1234;
    report.replacedCount = 7;
    storeReport(report);
    const int before = changes.load();
    EXPECT_TRUE(engine.replaceDuplicates({}, true).empty());
    EXPECT_EQ(changes.load(), before + 1);
    EXPECT_EQ(engine.dedupReport(), report.stored());
    EXPECT_EQ(engine.dedupSavedTotals().first, 1);
}

// The check's finish in each mode: only automatic out of dry run replaces,
// and the saved report counts what it replaced.
TEST_F(EngineReplace, AFinishedCheckReplacesOnlyInAutomaticModeOutOfDryRun) {
    struct Case {
        DedupMode mode;
        bool dryRun;
        bool replaces;
    };
    for (const Case c : {Case{DedupMode::suggest, false, false}, Case{DedupMode::automatic, true, false},
                         Case{DedupMode::automatic, false, true}}) {
        world.reset();
        SetUp();
        const std::string label = toString(c.mode) + (c.dryRun ? " in dry run" : "");
        Settings s = settings(c.mode);
        s.dryRun = c.dryRun;
        Engine& engine = world->make(s);
        const auto bytes = contentOf(3);
        const std::string source = file("one.bin", bytes);
        makeOldest(source);
        const std::string second = file("two.bin", bytes);
        const std::string third = file("three.bin", bytes);
        runPass(engine);

        const auto report = engine.dedupReport();
        ASSERT_TRUE(report.has_value()) << label;
        EXPECT_TRUE(world->store->meta("dedup_at").has_value()) << label;
        EXPECT_EQ(report->replacedCount, c.replaces ? 2 : 0) << label;
        EXPECT_EQ(report->groups.empty(), c.replaces) << label;
        EXPECT_EQ(sharesAllWith(second, source), c.replaces) << label;
        EXPECT_EQ(sharesAllWith(third, source), c.replaces) << label;
        for (const auto& path : {source, second, third}) EXPECT_EQ(readRaw(path), bytes) << label;
        // Replaced copies leave the report that the summary counts.
        const auto summary = world->logLinesStartingWith(c.replaces ? "duplicates: 0 groups, 0 copies, 0 bytes; "
                                                                    : "duplicates: 1 groups, 2 copies, ");
        ASSERT_EQ(summary.size(), 1u) << label;
        const std::string replaced = c.replaces ? "replaced 2 (" + std::to_string(report->replacedBytes) + " bytes)"
                                                : "replaced 0 (0 bytes)";
        EXPECT_NE(summary[0].find(replaced), std::string::npos) << label << ": " << summary[0];
        world.reset();
    }
}

// The automatic loop saves the check's report as each copy is replaced: a
// run cut short leaves a report that offers only what is left and counts
// what was replaced.
TEST_F(EngineReplace, TheAutomaticLoopSavesTheReportAsEachCopyIsReplaced) {
    Engine& engine = make(DedupMode::automatic);
    const auto bytes = contentOf(6);
    const std::string source = file("a-source.bin", bytes);
    makeOldest(source);
    for (const char* name : {"b.bin", "c.bin", "d.bin"}) file(name, bytes);
    // At each replacement's entry: the copies the stored report offers and
    // the replacements it counts; (-1, -1) while none is stored.
    std::vector<std::pair<std::int64_t, std::int64_t>> stored;
    world->ops->setDedupHook([&](DedupStep step) {
        if (step != DedupStep::afterEntry) return;
        const auto report = engine.dedupReport();
        stored.emplace_back(report ? report->copyCount : -1, report ? report->replacedCount : -1);
    });
    runPass(engine);

    const std::vector<std::pair<std::int64_t, std::int64_t>> expected = {{-1, -1}, {2, 1}, {1, 2}};
    EXPECT_EQ(stored, expected);
    const auto report = engine.dedupReport();
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(report->copyCount, 0);
    EXPECT_EQ(report->replacedCount, 3);
}

TEST_F(EngineReplace, TheAutomaticLoopStopsWhenTheGateClosesAndTheReportCountsWhatWasReplaced) {
    Engine& engine = make(DedupMode::automatic);
    const auto bytes = contentOf(4);
    const std::string source = file("a-source.bin", bytes);
    makeOldest(source);
    for (const char* name : {"b.bin", "c.bin", "d.bin", "e.bin"}) file(name, bytes);
    // The first replacement puts the machine on battery: the gate closes.
    world->ops->setDedupHook([&](DedupStep step) {
        if (step == DedupStep::afterSwap) world->power->set(PowerSnapshot{true, false, false, 1e9});
    });
    runPass(engine);

    const auto report = engine.dedupReport();
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(report->replacedCount, 1);
    ASSERT_EQ(report->groups.size(), 1u);
    EXPECT_EQ(report->groups[0].copies.size(), 3u);
    int clones = 0;
    std::string replaced;
    for (const char* name : {"b.bin", "c.bin", "d.bin", "e.bin"}) {
        const std::string path = world->files + "/" + name;
        if (sharesAllWith(path, source)) {
            ++clones;
            replaced = path;
        }
        EXPECT_EQ(readRaw(path), bytes) << name;
    }
    EXPECT_EQ(clones, 1);
    for (const auto& copy : report->groups[0].copies) EXPECT_NE(copy.path, replaced);
    EXPECT_EQ(report->replacedBytes, engine.dedupSavedTotals().second);
    EXPECT_EQ(engine.dedupSavedTotals().first, 1);
}

}  // namespace
}  // namespace tarnwick::test
