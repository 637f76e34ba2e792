#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <sys/wait.h>
#include <unistd.h>

#include "EngineFixture.hpp"
#include "Platform/FileIO.hpp"
#include "Support/JournalVolumeTest.hpp"
#include "Support/OtherUser.hpp"

namespace tarnwick {
namespace {

using test::FakeOpenFiles;
using test::FakePower;
using test::makeFile;
using test::TempDir;

// Where a run of the engine is killed: after a step of the file operation, or
// once the compression returned and before the engine wrote what it did.
struct KillPoint {
    std::optional<OperationStep> step;
    std::string name() const { return step ? toString(*step) : std::string("returned"); }
};

// Every point of a native compression, then the engine's own.
const std::vector<KillPoint> killPoints = {
    {OperationStep::afterSnapshot}, {OperationStep::afterMutatingMark}, {OperationStep::afterPayload},
    {OperationStep::afterFullSync}, {OperationStep::beforeStamp},       {OperationStep::afterTimes},
    {OperationStep::afterVerify},   {std::nullopt},
};

// The compression of a run that is killed: the second, so that the first one
// of the run stands in the batch not yet written when the kill comes.
constexpr int killedCompression = 2;
// Which compression of the run this thread carries out: the steps of the
// others, under way beside it on other lanes, are not the kill's.
thread_local int compressionOfThread = 0;

std::vector<std::uint8_t> logBytes(std::size_t size, int seed) {
    std::string text;
    while (text.size() < size) {
        text += "2026-12-15 host" + std::to_string(seed) + " GET /item/" + std::to_string(text.size() % 977) + " 200\n";
    }
    text.resize(size);
    return {text.begin(), text.end()};
}

// A support folder and a folder of compressible logs on the btrfs volume,
// worked on by engines in child processes that are killed as a crash would.
class CrashLoop {
public:
    // `lanes`: how many compressions the runs will have at once.
    explicit CrashLoop(const std::string& volume, std::size_t lanes = 1)
        : base(volume),
          support(base.path() + "/support"),
          files(base.path() + "/files"),
          homeEnv("HOME", base.path()),
          supportEnv("TARNWICK_SUPPORT_DIR", support) {
        std::filesystem::create_directories(support);
        std::filesystem::create_directories(files);
        // Enough for every killed run to finish the files begun before the
        // killed one and beside it, and be killed.
        const std::size_t beside = lanes > 1 ? lanes : 0;
        const int count = static_cast<int>(killPoints.size() * (killedCompression + beside)) + 2;
        for (int i = 0; i < count; ++i) {
            const auto bytes = logBytes(300000 + static_cast<std::size_t>(i) * 4096, i);
            paths.push_back(makeFile(files, "app-" + std::to_string(i) + ".log", bytes));
            originals.push_back(bytes);
        }
    }

    // Runs one engine in a child: recovery at its start, then one batch over
    // every file, `lanes` compressions at once; killed at `kill` in its second
    // compression. The child's wait status.
    int run(std::optional<KillPoint> kill, std::size_t lanes = 1) const {
        const pid_t child = ::fork();
        if (child < 0) return -1;
        if (child == 0) ::_exit(childRun(kill, lanes));
        int status = 0;
        if (::waitpid(child, &status, 0) != child) return -1;
        return status;
    }

    TempDir base;
    std::string support;
    std::string files;
    test::ScopedEnv homeEnv;
    test::ScopedEnv supportEnv;
    std::vector<std::string> paths;
    std::vector<std::vector<std::uint8_t>> originals;

private:
    int childRun(std::optional<KillPoint> kill, std::size_t lanes) const {
        try {
            auto clock = std::make_shared<VirtualClock>(1'760'000'000.0);
            StoreEnvironment environment;
            environment.clock = clock;
            auto store = std::make_shared<StateStore>(support + "/state.sqlite", environment);
            auto journal = std::make_shared<Journal>(support + "/journal");
            auto started = std::make_shared<std::atomic<int>>(0);
            auto ops = std::make_shared<FileOperations>(journal, [kill](OperationStep step) {
                if (kill && kill->step == step && compressionOfThread == killedCompression) ::raise(SIGKILL);
            });
            Settings settings = test::engineSettings(files);
            settings.dryRun = false;
            PlatformPorts ports(std::make_shared<DirectScope>(), std::make_shared<FakeOpenFiles>(),
                                std::make_shared<BundledWasteCatalog>(), false);
            Engine engine(settings, store, ops, ports, clock);
            engine.setPower(std::make_shared<FakePower>());
            Engine::FileWork work;
            work.compress = [ops, kill, started, lanes](const std::string& path, const CompressOptions& options) {
                compressionOfThread = ++*started;
                // A run to be killed takes up no more files than its budget
                // while the killed one is slow to reach its point.
                if (kill && compressionOfThread > killedCompression + static_cast<int>(lanes) - 1) {
                    for (;;) ::pause();
                }
                OperationOutcome outcome = ops->compress(path, options);
                if (kill && !kill->step && compressionOfThread == killedCompression) ::raise(SIGKILL);
                return outcome;
            };
            engine.setFileWork(work);
            engine.setCompressionLanesForTesting(lanes);
            engine.start();
            engine.queue().sync([] {});  // start-up recovery has run
            store->markHot(paths, static_cast<std::int64_t>(clock->now()) - 7200);
            engine.queue().sync([&engine] { engine.tick(); });
            engine.shutdown();
            // A run meant to be killed that ends is a test that did not test.
            return kill ? 3 : 0;
        } catch (...) {
            return 4;
        }
    }
};

// Runs the engine once killed at every point, then once to the end: every file
// is compressed, reads as it was, and the journal is empty. The store's
// totals then.
Totals crashLoop(CrashLoop& loop, std::size_t lanes = 1) {
    for (const KillPoint& kill : killPoints) {
        const int status = loop.run(kill, lanes);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << kill.name() << ": status " << status;
    }
    const int status = loop.run(std::nullopt, lanes);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;

    for (std::size_t i = 0; i < loop.paths.size(); ++i) {
        EXPECT_EQ(test::readThroughLayer(loop.paths[i]), loop.originals[i]) << loop.paths[i];
        EXPECT_TRUE(FileFacts::read(loop.paths[i]).isCompressed()) << loop.paths[i];
    }
    EXPECT_TRUE(test::journalFiles(Journal(loop.support + "/journal")).empty());
    StoreEnvironment environment;
    environment.clock = std::make_shared<VirtualClock>(1'760'000'000.0);
    StateStore store(loop.support + "/state.sqlite", environment);
    return store.totals();
}

// Kills at every step of a batch lose no compression from the totals and
// count none twice: they read as an uninterrupted compression of the same
// files does, with one compression at a time and with three, where the kill
// of one finds others part way.
TEST(EngineCrashLoop, KillsAtEveryStepOfABatchLeaveEveryCompressionCountedOnce) {
    TARNWICK_REQUIRE_BTRFS(volume);
    for (const std::size_t lanes : {std::size_t{1}, std::size_t{3}}) {
        SCOPED_TRACE("lanes " + std::to_string(lanes));
        CrashLoop loop(volume.path(), lanes);
        const Totals totals = crashLoop(loop, lanes);

        TempDir reference(volume.path());
        auto operations = std::make_shared<FileOperations>(std::make_shared<Journal>(reference.path() + "/journal"));
        std::int64_t uninterrupted = 0;
        for (std::size_t i = 0; i < loop.paths.size(); ++i) {
            const std::string copy = makeFile(reference.path(), "copy-" + std::to_string(i) + ".log", loop.originals[i]);
            CompressOptions options;
            options.skipSample = true;
            const OperationOutcome outcome = operations->compress(copy, options);
            ASSERT_EQ(outcome.kind(), OperationOutcome::Kind::compressed) << copy;
            uninterrupted += outcome.bytes();
        }
        EXPECT_EQ(totals.compressed, static_cast<std::int64_t>(loop.paths.size()));
        EXPECT_GT(uninterrupted, 0);
        EXPECT_EQ(totals.savedBytes, uninterrupted);
    }
}

// A batch snapshots its files a group at a time before the first is
// rewritten: killed in the rewrite of its second file, it leaves an entry for
// that file and for every one after it, recovery leaves each untouched one
// reading as it did, and the next batch compresses them all.
TEST(EngineCrashLoop, AKillInABatchLeavesTheRestOfItsGroupSnapshotAndRecovered) {
    TARNWICK_REQUIRE_BTRFS(volume);
    CrashLoop loop(volume.path());
    ASSERT_GT(loop.paths.size(), static_cast<std::size_t>(killedCompression) + 1);
    const int status = loop.run(KillPoint{OperationStep::afterPayload});
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;

    const auto journal = std::make_shared<Journal>(loop.support + "/journal");
    const std::size_t left = loop.paths.size() - (killedCompression - 1);
    EXPECT_EQ(journal->pending().size(), left) << "the files after the killed one had no snapshot";
    FileOperations operations(journal);
    const auto reports = operations.recover();
    EXPECT_EQ(reports.size(), left);
    std::size_t untouched = 0;
    for (const auto& report : reports) untouched += report.action == RecoveryReport::Action::discarded;
    EXPECT_GE(untouched, left - 1);
    for (std::size_t i = 0; i < loop.paths.size(); ++i) {
        EXPECT_EQ(test::readThroughLayer(loop.paths[i]), loop.originals[i]) << loop.paths[i];
    }
    EXPECT_TRUE(test::journalFiles(*journal).empty());

    const int finished = loop.run(std::nullopt);
    EXPECT_TRUE(WIFEXITED(finished) && WEXITSTATUS(finished) == 0) << "status " << finished;
    for (std::size_t i = 0; i < loop.paths.size(); ++i) {
        EXPECT_EQ(test::readThroughLayer(loop.paths[i]), loop.originals[i]) << loop.paths[i];
        EXPECT_TRUE(FileFacts::read(loop.paths[i]).isCompressed()) << loop.paths[i];
    }
    EXPECT_TRUE(test::journalFiles(*journal).empty());
}

// compsize searches the volume's extent tree, which only root may do.
TEST(EngineCrashLoopAsRoot, SavedTotalAfterKillsEqualsWhatCompsizeShows) {
    TARNWICK_REQUIRE_ROOT("compsize reads the volume's extent tree");
    TARNWICK_REQUIRE_BTRFS(volume);
    CrashLoop loop(volume.path());
    const Totals totals = crashLoop(loop);
    ::sync();
    const auto saving = test::compsizeSaving(loop.files);
    ASSERT_TRUE(saving.has_value()) << "compsize gave no total for " << loop.files;
    EXPECT_EQ(totals.compressed, static_cast<std::int64_t>(loop.paths.size()));
    EXPECT_GT(*saving, 0);
    EXPECT_EQ(totals.savedBytes, *saving);
}

}  // namespace
}  // namespace tarnwick
