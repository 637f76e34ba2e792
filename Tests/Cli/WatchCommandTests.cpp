#include "CliFixture.hpp"

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <openssl/evp.h>
#include <thread>
#include <unistd.h>

#include "Foundation/FileDates.hpp"
#include "Foundation/FileFacts.hpp"
#include "Foundation/Journal.hpp"
#include "Foundation/JournalLockedError.hpp"
#include "Support/JournalVolumeTest.hpp"

namespace tarnwick::test {
namespace {

std::vector<std::uint8_t> coldBytes(std::size_t size, char seed) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>("a cold old line of text\n"[i % 24] + seed);
    return bytes;
}

// Sets the file's modification and access times a day into the past.
void makeOld(const std::string& path) {
    const auto old = std::filesystem::file_time_type::clock::now() - std::chrono::hours(24);
    std::filesystem::last_write_time(path, old);
}

bool waitUntil(const std::function<bool()>& done, std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    return done();
}

// After a kill: a second start recovers, its journal empties, and SIGTERM
// stops it cleanly.
void startAgainUntilTheJournalIsEmpty(const std::string& journalFolder) {
    ToolProcess again({"watch"});
    ASSERT_TRUE(again.waitForOutput("Stop with Ctrl-C or SIGTERM.", std::chrono::seconds(60))) << again.err();
    EXPECT_TRUE(waitUntil([&] { return Journal(journalFolder).pending().empty(); }, std::chrono::seconds(60)));
    again.signal(SIGTERM);
    auto ended = again.wait(std::chrono::seconds(120));
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(ended->status, 0) << ended->err;
}

using WatchCommand = CliTest;

// The whole road through the built binary: watch compresses the cold files of
// its folder, a second watch on the same support folder is refused, SIGTERM
// stops the first cleanly, and decompress puts every file back.
TEST_F(WatchCommand, CompressesColdFilesStopsCleanlyAndDecompressRestoresThem) {
    TARNWICK_REQUIRE_BTRFS(volume);
    moveSupportTo(volume / "support");
    const std::string fixture = volume / "fixture";
    std::filesystem::create_directories(fixture + "/deeper");
    const std::vector<std::pair<std::string, std::vector<std::uint8_t>>> files = {
        {fixture + "/report.txt", coldBytes(300000, 0)},
        {fixture + "/deeper/notes.log", coldBytes(60000, 1)},
    };
    for (const auto& [path, bytes] : files) {
        makeFile(std::filesystem::path(path).parent_path().string(), std::filesystem::path(path).filename().string(),
                 bytes);
        makeOld(path);
    }
    writeSettings(R"({"version": 7, "include": [")" + fixture + R"("], "dryRun": false, "idleMinutes": 0,
        "cooldownHours": 0.001, "pauseOnBattery": false, "pauseWhenHot": false, "welcomeShown": true,
        "dedupMode": "off"})");

    ToolProcess watch({"watch"});
    ASSERT_TRUE(watch.waitForOutput("Stop with Ctrl-C or SIGTERM.", std::chrono::seconds(60))) << watch.err();

    // One process per support folder.
    auto second = ToolProcess::run({"watch"});
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.err,
              "tarnwick watch: " + std::string(JournalLockedError(support + "/journal").what()) + "\n");

    // The first tick comes a minute after the start.
    const bool compressed = waitUntil(
        [&] {
            for (const auto& [path, bytes] : files)
                if (!FileFacts::read(path).isCompressed()) return false;
            return true;
        },
        std::chrono::seconds(200));
    EXPECT_TRUE(compressed) << "standard output:\n" << watch.out() << "\nstandard error:\n" << watch.err();

    watch.signal(SIGTERM);
    auto ended = watch.wait(std::chrono::seconds(120));
    ASSERT_TRUE(ended.has_value()) << "watch did not stop after SIGTERM";
    EXPECT_EQ(ended->status, 0) << ended->err;
    EXPECT_NE(ended->out.find("Stopped.\n"), std::string::npos) << ended->out;
    EXPECT_TRUE(Journal(support + "/journal").pending().empty());
    std::error_code none;
    for (const auto& entry : std::filesystem::directory_iterator(support + "/journal", none))
        EXPECT_EQ(entry.path().filename(), ".lock") << "left in the journal: " << entry.path();

    // The log lines were shown as they were written.
    auto log = readRaw(support + "/tarnwick.log");
    std::string logText(log.begin(), log.end());
    ASSERT_FALSE(logText.empty());
    EXPECT_NE(ended->out.find(logText.substr(0, logText.find('\n') + 1)), std::string::npos) << ended->out;

    if (!compressed) return;
    auto restored = ToolProcess::run({"decompress", fixture});
    EXPECT_EQ(restored.status, 0) << restored.err;
    EXPECT_EQ(restored.out.rfind("2 files restored to plain data.\n", 0), 0u) << restored.out;
    for (const auto& [path, bytes] : files) {
        EXPECT_FALSE(FileFacts::read(path).isCompressed()) << path;
        EXPECT_EQ(readRaw(path), bytes) << path;
    }
}

// A start in a fresh home keeps to the base directories: the shared folder
// of the file-manager badge lies in the data folder, and no macOS folder is made.
TEST_F(WatchCommand, AStartInAnEmptyHomeMakesNoLibraryFolder) {
    TempDir empty;
    ScopedEnv emptyHome{"HOME", empty.path()};
    ScopedEnv noSupport{"TARNWICK_SUPPORT_DIR", std::nullopt};
    ToolProcess watch({"watch"});
    ASSERT_TRUE(watch.waitForOutput("Stop with Ctrl-C or SIGTERM.", std::chrono::seconds(60))) << watch.err();
    watch.signal(SIGTERM);
    auto ended = watch.wait(std::chrono::seconds(120));
    ASSERT_TRUE(ended.has_value()) << "watch did not stop after SIGTERM";
    EXPECT_EQ(ended->status, 0) << ended->err;
    EXPECT_FALSE(entryExists(empty / "Library"));
    EXPECT_TRUE(exists(empty / ".local/share/Tarnwick/group/scope.json"));
    std::vector<std::string> top;
    for (const auto& entry : std::filesystem::directory_iterator(empty.path())) top.push_back(entry.path().filename());
    EXPECT_EQ(top, std::vector<std::string>{".local"});
    // The missing index of large files is said once, at the start.
    std::size_t said = 0;
    for (std::size_t at = 0; (at = ended->out.find("Linux has no index of large files", at)) != std::string::npos; ++at)
        ++said;
    EXPECT_EQ(said, 1u) << ended->out;
}

// Every Trash and the cache stay as they are while watch compresses the cold
// files beside them on the same volume, wherever the environment puts them.
TEST_F(WatchCommand, CompressesNothingInAnyTrashOrTheCache) {
    TARNWICK_REQUIRE_BTRFS(volume);
    moveSupportTo(volume / "support");
    const std::string top = volumeTop(volume.path());
    const std::string uid = std::to_string(::getuid());
    const std::vector<std::string> untouchable = {
        top + "/.Trash/" + uid + "/files/watched.txt", top + "/.Trash-" + uid + "/files/watched.txt",
        volume / "data/Trash/files/old.txt", volume / "cache/app/blob.txt"};
    // Only this test's own files: other tests use the volume's Trash folders too.
    RemovedAtEnd trashes{{untouchable[0], untouchable[1]}};
    ScopedEnv data{"XDG_DATA_HOME", volume / "data"};
    ScopedEnv cache{"XDG_CACHE_HOME", volume / "cache"};
    ASSERT_TRUE(::mkdir((top + "/.Trash").c_str(), 01777) == 0 || errno == EEXIST);
    const std::string control = volume / "fixture/report.txt";
    for (const auto& path : untouchable) {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        makeFile(std::filesystem::path(path).parent_path().string(), std::filesystem::path(path).filename().string(),
                 coldBytes(300000, 2));
        makeOld(path);
    }
    std::filesystem::create_directories(volume / "fixture");
    makeFile(volume / "fixture", "report.txt", coldBytes(300000, 0));
    makeOld(control);
    // The whole volume is watched; the other tests' folders on it are skipped.
    writeSettings(R"({"version": 7, "include": [")" + top + R"("], "dryRun": false, "idleMinutes": 0,
        "cooldownHours": 0.001, "pauseOnBattery": false, "pauseWhenHot": false, "welcomeShown": true,
        "dedupMode": "off", "rules": [{"action": "compress", "glob": ")" + volume.path() + R"("},
        {"action": "skip", "glob": ")" + std::filesystem::path(volume.path()).parent_path().string() + R"("}]})");

    ToolProcess watch({"watch"});
    ASSERT_TRUE(watch.waitForOutput("Stop with Ctrl-C or SIGTERM.", std::chrono::seconds(60))) << watch.err();
    const bool compressed = waitUntil([&] { return FileFacts::read(control).isCompressed(); }, std::chrono::seconds(200));
    EXPECT_TRUE(compressed) << "standard output:\n" << watch.out() << "\nstandard error:\n" << watch.err();
    // The scan has passed the folders beside the control file by now; give a
    // late batch its time as well.
    std::this_thread::sleep_for(std::chrono::seconds(5));
    watch.signal(SIGTERM);
    auto ended = watch.wait(std::chrono::seconds(120));
    ASSERT_TRUE(ended.has_value()) << "watch did not stop after SIGTERM";
    for (const auto& path : untouchable) {
        EXPECT_FALSE(FileFacts::read(path).isCompressed()) << path;
        EXPECT_EQ(ended->out.find(path), std::string::npos) << path << " named in the log:\n" << ended->out;
    }
}

// A real kill -9 in the middle of a compression batch: the next start's
// recovery settles every entry and every file reads as it was.
TEST_F(WatchCommand, AKillInTheMiddleOfABatchIsRecoveredByTheNextStart) {
    TARNWICK_REQUIRE_BTRFS(volume);
    moveSupportTo(volume / "support");
    const std::string fixture = volume / "batch";
    std::filesystem::create_directories(fixture);
    std::vector<std::pair<std::string, std::vector<std::uint8_t>>> files;
    for (int i = 0; i < 40; ++i) {
        files.emplace_back(fixture + "/file-" + std::to_string(i) + ".txt", coldBytes(1500000, static_cast<char>(i % 7)));
        makeFile(fixture, "file-" + std::to_string(i) + ".txt", files.back().second);
        makeOld(files.back().first);
    }
    writeSettings(R"({"version": 7, "include": [")" + fixture + R"("], "dryRun": false, "idleMinutes": 0,
        "cooldownHours": 0.001, "pauseOnBattery": false, "pauseWhenHot": false, "welcomeShown": true,
        "dedupMode": "off"})");
    const std::string journalFolder = support + "/journal";
    auto entryPending = [&] { return anythingBesideTheLock(journalFolder); };
    auto compressedCount = [&] {
        int count = 0;
        for (const auto& file : files) count += FileFacts::read(file.first).isCompressed() ? 1 : 0;
        return count;
    };

    ToolProcess watch({"watch"});
    ASSERT_TRUE(watch.waitForOutput("Stop with Ctrl-C or SIGTERM.", std::chrono::seconds(60))) << watch.err();
    // Kill while an operation has its entry open, once the batch is under way.
    bool caught = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(240);
    while (!caught && std::chrono::steady_clock::now() < deadline) {
        if (entryPending() && compressedCount() > 0) {
            ::kill(watch.pid(), SIGKILL);
            caught = true;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    ASSERT_TRUE(caught) << "no compression was seen under way\n" << watch.out() << watch.err();
    auto killed = watch.wait(std::chrono::seconds(30));
    ASSERT_TRUE(killed.has_value());
    const int compressedAtKill = compressedCount();
    EXPECT_LT(compressedAtKill, static_cast<int>(files.size())) << "the batch had ended";

    ASSERT_NO_FATAL_FAILURE(startAgainUntilTheJournalIsEmpty(journalFolder));

    EXPECT_TRUE(Journal(journalFolder).pending().empty());
    EXPECT_FALSE(entryPending()) << "a clone or entry was left in the journal folder";
    EXPECT_GE(compressedCount(), compressedAtKill);
    for (const auto& [path, bytes] : files) EXPECT_EQ(sha256Hex(readRaw(path)), sha256Hex(bytes)) << path;
}

// A crash after the kernel's rewrite, then other programs' writes: the next
// start keeps no copy beside a log that was only appended to, keeps one beside
// a file whose first bytes changed, and self-check names that one while it is
// there.
TEST_F(WatchCommand, AnEarlierVersionKeptByRecoveryIsNamedBySelfCheck) {
    TARNWICK_REQUIRE_BTRFS(volume);
    moveSupportTo(volume / "support");
    const std::string folder = volume / "logs";
    std::filesystem::create_directories(folder);
    const std::string appended = makeFile(folder, "appended.log", coldBytes(900000, 1));
    const std::string rewritten = makeFile(folder, "rewritten.log", coldBytes(900000, 2));
    auto journal = std::make_shared<Journal>(support + "/journal");
    for (const auto& path : {appended, rewritten}) {
        ASSERT_NO_FATAL_FAILURE(compressCrashingAt(journal, path, OperationStep::afterTimes));
    }
    std::string keptName;
    for (const auto& entry : journal->pending()) {
        if (entry.path == rewritten) keptName = "Tarnwick recovered " + entry.id;
    }
    ASSERT_FALSE(keptName.empty());
    journal.reset();
    ASSERT_EQ(std::system(("echo more >> '" + appended + "'").c_str()), 0);
    ASSERT_EQ(std::system(("printf X | dd of='" + rewritten + "' conv=notrunc status=none").c_str()), 0);
    writeSettings(R"({"version": 7, "include": [")" + folder + R"("], "dryRun": true, "idleMinutes": 0,
        "welcomeShown": true, "dedupMode": "off"})");

    ASSERT_NO_FATAL_FAILURE(startAgainUntilTheJournalIsEmpty(support + "/journal"));

    std::vector<std::string> beside;
    for (const auto& item : std::filesystem::directory_iterator(folder)) beside.push_back(item.path().filename());
    std::sort(beside.begin(), beside.end());
    EXPECT_EQ(beside, (std::vector<std::string>{keptName, "appended.log", "rewritten.log"}));
    const std::string kept = folder + "/" + keptName;
    auto check = ToolProcess::run({"self-check"});
    EXPECT_EQ(check.status, 0) << check.err;
    EXPECT_NE(check.out.find("Earlier versions kept by recovery (each holds bytes its file no longer has):\n  " +
                             kept + "\n"),
              std::string::npos)
        << check.out;
    EXPECT_EQ(check.out.find("appended.log"), std::string::npos) << check.out;

    // Once the user removed it, it is no longer named.
    std::filesystem::remove(kept);
    check = ToolProcess::run({"self-check"});
    EXPECT_EQ(check.out.find("Earlier versions kept"), std::string::npos) << check.out;
}

// Automatic replacement of duplicates under watch, stopped by kill -9 while a
// replacement has its entry open: the next start settles it, every file reads
// as before and no temporary clone stays beside a copy.
TEST_F(WatchCommand, AKillDuringAutomaticReplacementIsRecoveredByTheNextStart) {
    TARNWICK_REQUIRE_XFS(volume);
    moveSupportTo(volume / "support");
    const std::string fixture = volume / "copies";
    std::vector<std::pair<std::string, std::string>> files;  // path, SHA-256
    for (int folder = 0; folder < 8; ++folder) {
        const std::string dir = fixture + "/folder-" + std::to_string(folder);
        std::filesystem::create_directories(dir);
        for (int i = 0; i < 50; ++i) {
            // Ten contents, each in forty places.
            const auto bytes = seededBytes(1 << 20, static_cast<std::uint64_t>(i % 10));
            const std::string path = makeFile(dir, "file-" + std::to_string(i) + ".bin", bytes);
            files.emplace_back(path, sha256Hex(bytes));
        }
    }
    writeSettings(R"({"version": 7, "include": [")" + fixture + R"("], "dryRun": false, "idleMinutes": 0,
        "pauseOnBattery": false, "pauseWhenHot": false, "welcomeShown": true, "dedupMode": "automatic",
        "dedupMinAgeDays": 0, "dedupMinSizeMiB": 0.5, "dedupSourceFolders": []})");
    const std::string journalFolder = support + "/journal";
    auto entryPending = [&] { return anythingBesideTheLock(journalFolder); };
    auto temporaryLeft = [&] {
        std::vector<std::string> left;
        for (const auto& item : std::filesystem::recursive_directory_iterator(fixture))
            if (item.path().filename().string().rfind(".tarnwick-", 0) == 0) left.push_back(item.path());
        return left;
    };
    auto replacedSoFar = [&] {
        if (!exists(support + "/tarnwick.log")) return false;
        const auto log = readRaw(support + "/tarnwick.log");
        return std::string(log.begin(), log.end()).find("duplicates: replaced ") != std::string::npos;
    };

    ToolProcess watch({"watch"});
    ASSERT_TRUE(watch.waitForOutput("Stop with Ctrl-C or SIGTERM.", std::chrono::seconds(60))) << watch.err();
    // The first tick walks, the next one checks and replaces.
    bool caught = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(300);
    while (!caught && std::chrono::steady_clock::now() < deadline) {
        if (entryPending() && replacedSoFar()) {
            ::kill(watch.pid(), SIGKILL);
            caught = true;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    ASSERT_TRUE(caught) << "no replacement was seen under way\n" << watch.out() << watch.err();
    ASSERT_TRUE(watch.wait(std::chrono::seconds(30)).has_value());

    ASSERT_NO_FATAL_FAILURE(startAgainUntilTheJournalIsEmpty(journalFolder));

    EXPECT_FALSE(entryPending()) << "an entry was left in the journal folder";
    EXPECT_EQ(temporaryLeft(), std::vector<std::string>{});
    for (const auto& [path, digest] : files) EXPECT_EQ(sha256Hex(readRaw(path)), digest) << path;
}

TEST_F(WatchCommand, AStateFolderThatCannotBeOpenedEndsTheStart) {
    // A folder where the state database should be. (A file where the support
    // folder should be is named as such before anything is opened.)
    ASSERT_EQ(::mkdir((support + "/state.sqlite").c_str(), 0700), 0);
    makeFile(support + "/state.sqlite", "blocked", "not a database");
    auto result = ToolProcess::run({"watch"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err.rfind("tarnwick watch: Tarnwick cannot open its state: ", 0), 0u) << result.err;
}

TEST_F(WatchCommand, OnATerminalTheLogScrollsAboveAStatusLine) {
    ASSERT_EQ(::mkdir((home / "watched").c_str(), 0755), 0);
    writeSettings(R"({"version": 7, "include": [")" + (home / "watched") + R"("], "dedupMode": "off"})");
    ToolProcess watch({"watch"}, {}, true);
    const std::string clear = "\r\033[K";
    ASSERT_TRUE(watch.waitForOutput(clear + "Idle, watching for cold files (dry run) · 0 compressed, Zero KB estimated",
                                    std::chrono::seconds(60)))
        << watch.out();
    watch.signal(SIGTERM);
    auto ended = watch.wait(std::chrono::seconds(60));
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(ended->status, 0) << ended->err;
    EXPECT_NE(ended->out.find(clear + "Finishing… · 0 compressed, Zero KB estimated"), std::string::npos) << ended->out;
    // The status line is cleared before the last words.
    EXPECT_NE(ended->out.find(clear + "Stopped.\r\n"), std::string::npos) << ended->out;
    // Every line of the log was shown, whether before or while the status line stood.
    auto log = readRaw(support + "/tarnwick.log");
    std::string logText(log.begin(), log.end());
    for (std::size_t start = 0, end; (end = logText.find('\n', start)) != std::string::npos; start = end + 1)
        EXPECT_NE(ended->out.find(logText.substr(start, end - start) + "\r\n"), std::string::npos)
            << logText.substr(start, end - start);
}

// On a terminal the status line's row is cleared before the last words.
TEST_F(WatchCommand, ASecondSignalEndsAtOnce) {
    ASSERT_EQ(::mkdir((home / "watched").c_str(), 0755), 0);
    writeSettings(R"({"version": 7, "include": [")" + (home / "watched") + R"("], "dedupMode": "off"})");
    const std::string clear = "\r\033[K";
    for (const bool onTerminal : {false, true}) {
        ToolProcess watch({"watch"}, {}, onTerminal);
        const std::string started = onTerminal ? clear + "Idle, watching for cold files" : "Stop with Ctrl-C or SIGTERM.";
        ASSERT_TRUE(watch.waitForOutput(started, std::chrono::seconds(60))) << watch.err();
        watch.signal(SIGINT);
        watch.signal(SIGTERM);
        auto ended = watch.wait(std::chrono::seconds(60));
        ASSERT_TRUE(ended.has_value());
        EXPECT_EQ(ended->status, 1);
        EXPECT_EQ(ended->err, "tarnwick watch: stopped at once\n");
        EXPECT_EQ(ended->out.find("Stopped."), std::string::npos) << ended->out;
        if (!onTerminal) continue;
        const auto last = ended->out.rfind(clear);
        ASSERT_NE(last, std::string::npos) << ended->out;
        const std::string after = ended->out.substr(last + clear.size());
        EXPECT_EQ(after.find(" · "), std::string::npos) << after;
        EXPECT_EQ(after.find("Finishing"), std::string::npos) << after;
    }
}

// Without a terminal the log is the only trace: the pass and each batch say
// what they did and why files were left alone.
TEST_F(WatchCommand, TheLogSaysWhatEachPassAndBatchDid) {
    const std::string watched = home / "watched";
    ASSERT_EQ(::mkdir(watched.c_str(), 0755), 0);
    std::string text;
    while (text.size() < 100000) text += "plain text that compresses well enough\n";
    makeOld(makeFile(watched, "cold.txt", text));
    makeOld(makeFile(watched, "noise.bin", seededBytes(100000, 3)));  // found by the scan, refused by its sample
    writeSettings(R"({"version": 7, "include": [")" + watched + R"("], "dedupMode": "off", "minSizeKiB": 1})");
    ToolProcess watch({"watch"});
    // The first batch comes a minute after the start.
    ASSERT_TRUE(watch.waitForOutput(" batch (dry run): ", std::chrono::seconds(150))) << watch.out();
    ASSERT_TRUE(watch.waitForOutput(" scan finished: ", std::chrono::seconds(30))) << watch.out();
    watch.signal(SIGTERM);
    auto ended = watch.wait(std::chrono::seconds(60));
    ASSERT_TRUE(ended.has_value());
    EXPECT_NE(ended->out.find(" batch (dry run): 2 examined, 1 estimated ("), std::string::npos) << ended->out;
    EXPECT_NE(ended->out.find(", 0 deferred, 1 skipped (1 incompressible)\n"), std::string::npos) << ended->out;
    EXPECT_NE(ended->out.find(" scan finished: "), std::string::npos) << ended->out;
    EXPECT_NE(ended->out.find(" 2 files old enough to handle, 0 recently changed files queued until cold\n"),
              std::string::npos)
        << ended->out;
}

}  // namespace
}  // namespace tarnwick::test
