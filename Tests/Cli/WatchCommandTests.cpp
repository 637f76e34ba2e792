#include "CliFixture.hpp"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <openssl/evp.h>
#include <thread>
#include <unistd.h>

#include "Foundation/FileDates.hpp"
#include "Foundation/FileFacts.hpp"
#include "Foundation/Journal.hpp"
#include "Foundation/JournalLockedError.hpp"
#include "Store/StateStore.hpp"
#include "Support/CompsizeTotal.hpp"
#include "Support/FuseFolder.hpp"
#include "Support/SubvolumeTree.hpp"
#include "Support/TestMounts.hpp"
#include "Platform/FileTimes.hpp"
#include "Support/PasswordHome.hpp"
#include "Support/JournalVolumeTest.hpp"
#include "TerminalView.hpp"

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
    const auto deadline = std::chrono::steady_clock::now() + timeout * patience();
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

// Starts watch, stops it with SIGTERM once it runs and gives what it printed;
// nothing when it did not start or stop.
std::optional<ToolResult> startedAndStopped() {
    ToolProcess watch({"watch"});
    if (!watch.waitForOutput("Stop with Ctrl-C or SIGTERM.", std::chrono::seconds(60))) {
        ADD_FAILURE() << "watch did not start: " << watch.err();
        return std::nullopt;
    }
    watch.signal(SIGTERM);
    auto ended = watch.wait(std::chrono::seconds(120));
    if (!ended) {
        ADD_FAILURE() << "watch did not stop after SIGTERM";
    } else {
        EXPECT_EQ(ended->status, 0) << ended->err;
    }
    return ended;
}
// Mounts volumes of the test's own inside a watched home.
using WatchCommandAsRoot = CliTest;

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

    // One process per support folder, and the refusal names the one that runs.
    auto second = ToolProcess::run({"watch"});
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.err,
              "tarnwick watch: " + std::string(JournalLockedError(support + "/journal", {"tarnwick", "watch"}).what()) +
                  "\n");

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
// Commands run in a loop beside a compressing watch while a logout removes
// the runtime folder and the user's files on the memory file system and a
// login makes the folder again: the engine loses no write to a busy store,
// and the store stays one database with one index.
TEST_F(WatchCommand, CommandsBesideACompressingWatchThroughALogoutLoseNoWrite) {
    TARNWICK_REQUIRE_BTRFS(volume);
    moveSupportTo(volume / "support");
    const std::string folder = volume / "files";
    std::filesystem::create_directories(folder);
    std::vector<std::string> files;
    for (int i = 0; i < 60; ++i) {
        files.push_back(makeFile(folder, "file-" + std::to_string(i) + ".txt", coldBytes(300000, static_cast<char>(i % 7))));
        makeOld(files.back());
    }
    const std::string runtime = home / "run";
    const std::string memory = "/dev/shm/tarnwick-" + std::to_string(::geteuid());
    ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
    writeSettings(R"({"version": 7, "include": [")" + folder + R"("], "dryRun": false, "idleMinutes": 0,
        "cooldownHours": 0.001, "pauseOnBattery": false, "pauseWhenHot": false, "welcomeShown": true,
        "dedupMode": "off"})");
    const std::string database = support + "/state.sqlite";
    const auto logText = [&] {
        if (!exists(support + "/tarnwick.log")) return std::string();
        const auto log = readRaw(support + "/tarnwick.log");
        return std::string(log.begin(), log.end());
    };
    const auto compressedFiles = [&] {
        std::int64_t count = 0;
        for (const auto& file : files) count += FileFacts::read(file).isCompressed() ? 1 : 0;
        return count;
    };
    // Files the process has open in the runtime folder or among the user's
    // files on the memory file system (other processes' files there are left alone).
    const auto openElsewhere = [&](pid_t pid) {
        std::vector<std::string> found;
        std::error_code none;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", none)) {
            const std::string target = std::filesystem::read_symlink(entry.path(), none).string();
            for (const std::string& place : {runtime, memory}) {
                if (target.rfind(place + "/", 0) == 0) found.push_back(target);
            }
        }
        return found;
    };
    ToolProcess watch({"watch"});
    ASSERT_TRUE(watch.waitForOutput("Stop with Ctrl-C or SIGTERM.", std::chrono::seconds(60))) << watch.err();
    bool loggedOut = false;
    int rounds = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(300) * patience();
    while (logText().find("batch: ") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        EXPECT_EQ(ToolProcess::run({"explain", files[3]}).status, 0);
        ToolProcess::run({"duplicates", "--check"});
        ToolProcess::run({"waste", "--top", "1"});
        ++rounds;
        if (!loggedOut && compressedFiles() > 0) {
            std::error_code ignored;
            for (const auto& path : openElsewhere(watch.pid())) std::filesystem::remove(path, ignored);
            std::filesystem::remove_all(runtime, ignored);
            ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
            loggedOut = true;
        }
    }
    ASSERT_NE(logText().find("batch: "), std::string::npos) << "the batch did not end\n" << watch.out() << watch.err();
    EXPECT_TRUE(loggedOut) << "no compression was seen under way";
    // Two more rounds with the engine's records of the batch written.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(ToolProcess::run({"explain", files[3]}).status, 0);
        ToolProcess::run({"waste", "--top", "1"});
    }
    EXPECT_TRUE(exists(database + "-shm"));
    EXPECT_EQ(openElsewhere(watch.pid()), std::vector<std::string>{});
    ::kill(watch.pid(), SIGTERM);
    ASSERT_TRUE(watch.wait(std::chrono::seconds(60)).has_value());

    const std::string log = logText();
    EXPECT_EQ(log.find("state write failed"), std::string::npos) << log;
    EXPECT_EQ(log.find("corrupt"), std::string::npos) << log;
    StateStore store(database);
    std::string integrity;
    {
        std::lock_guard hold(store.lock());
        store.db().query("PRAGMA integrity_check", {}, [&](const SQLiteDB::Row& row) { integrity = row.text(0); });
    }
    EXPECT_EQ(integrity, "ok");
    EXPECT_GT(compressedFiles(), 0);
    EXPECT_EQ(store.totals().compressed, compressedFiles()) << rounds << " rounds of commands";
}

TEST_F(WatchCommand, AStartInAnEmptyHomeMakesNoLibraryFolder) {
    TempDir empty;
    ScopedEnv emptyHome{"HOME", empty.path()};
    ScopedEnv noSupport{"TARNWICK_SUPPORT_DIR", std::nullopt};
    const auto ended = startedAndStopped();
    ASSERT_TRUE(ended.has_value());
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

// A service started with HOME=/ watches nothing by default, not the whole
// system disk, and watch says why and what to do.
TEST_F(WatchCommand, AHomeOfTheRootFolderIsNotWatched) {
    ScopedEnv rootHome{"HOME", "/"};
    const auto ended = startedAndStopped();
    ASSERT_TRUE(ended.has_value());
    EXPECT_NE(ended->out.find("The home folder is / (HOME): it is not watched, as it holds the whole system disk. "
                              "Name the folders to watch in settings.json (\"include\").\n"
                              "Watching (no folder) with the support folder " + support),
              std::string::npos)
        << ended->out;
}

// Runs watch until the control file is compressed, and a little longer for a
// late batch; then stops it and says what it printed.
std::string watchUntilCompressed(const std::string& control, const std::function<bool()>& prepare = {}) {
    ToolProcess watch({"watch"}, {}, false, prepare);
    EXPECT_TRUE(watch.waitForOutput("Stop with Ctrl-C or SIGTERM.", std::chrono::seconds(60))) << watch.err();
    const bool compressed = waitUntil([&] { return FileFacts::read(control).isCompressed(); }, std::chrono::seconds(200));
    EXPECT_TRUE(compressed) << "standard output:\n" << watch.out() << "\nstandard error:\n" << watch.err();
    std::this_thread::sleep_for(std::chrono::seconds(5));
    watch.signal(SIGTERM);
    auto ended = watch.wait(std::chrono::seconds(120));
    EXPECT_TRUE(ended.has_value()) << "watch did not stop after SIGTERM";
    return ended ? ended->out : watch.out();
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

    // The scan has passed the folders beside the control file by the time it
    // is compressed; the helper gives a late batch its time as well.
    const std::string out = watchUntilCompressed(control);
    for (const auto& path : untouchable) {
        EXPECT_FALSE(FileFacts::read(path).isCompressed()) << path;
        EXPECT_EQ(out.find(path), std::string::npos) << path << " named in the log:\n" << out;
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
    ASSERT_TRUE(watch.waitForOutput("Stop with Ctrl-C or SIGTERM.", std::chrono::seconds(300))) << watch.err();
    // Kill while an operation has its entry open, once the batch is under way:
    // stopped whole, the process is looked at, and killed with an entry open
    // or let go on, until every file is compressed. However slow the machine,
    // the kill falls inside an operation.
    bool caught = false;
    while (!caught) {
        const int compressed = compressedCount();
        ASSERT_LT(compressed, static_cast<int>(files.size()))
            << "every file was compressed before an operation was caught under way\n" << watch.out() << watch.err();
        if (compressed == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            continue;
        }
        ASSERT_TRUE(watch.stopWhole()) << "watch ended\n" << watch.out() << watch.err();
        if (entryPending()) {
            ::kill(watch.pid(), SIGKILL);
            caught = true;
        } else {
            watch.resume();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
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
    // How many copies the replacement has settled, replaced or kept.
    auto settledSoFar = [&] {
        if (!exists(support + "/tarnwick.log")) return std::size_t{0};
        const auto bytes = readRaw(support + "/tarnwick.log");
        const std::string log(bytes.begin(), bytes.end());
        std::size_t settled = 0;
        for (const char* line : {"duplicates: replaced ", "duplicates: kept "})
            for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++settled;
        return settled;
    };
    const std::size_t copies = files.size() - 10;

    ToolProcess watch({"watch"});
    ASSERT_TRUE(watch.waitForOutput("Stop with Ctrl-C or SIGTERM.", std::chrono::seconds(300))) << watch.err();
    // The first tick walks, the next one checks and replaces. Once a copy is
    // replaced, the process is stopped whole and looked at: with an entry
    // open it is killed there, else it goes on and is looked at again, until
    // every copy is settled. However slow the machine, the kill falls inside
    // a replacement.
    bool caught = false;
    while (!caught) {
        const std::size_t settled = settledSoFar();
        ASSERT_LT(settled, copies) << "every copy was settled before a replacement was caught under way\n"
                                   << watch.out() << watch.err();
        if (settled == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            continue;
        }
        ASSERT_TRUE(watch.stopWhole()) << "watch ended\n" << watch.out() << watch.err();
        if (entryPending()) {
            ::kill(watch.pid(), SIGKILL);
            caught = true;
        } else {
            watch.resume();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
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
    // The status line is cleared before the last words: they stand at the
    // start of a line, and the line above shows no status (a log line the
    // engine wrote while it drained may have cleared it already).
    const auto stopped = ended->out.rfind("Stopped.\r\n");
    ASSERT_NE(stopped, std::string::npos) << ended->out;
    const std::string before = ended->out.substr(0, stopped);
    if (!before.ends_with(clear)) {
        ASSERT_TRUE(before.ends_with("\r\n")) << ended->out;
        const std::string above = before.substr(0, before.size() - 2);
        // What stays visible of that line: what follows its last clear.
        const auto after = [&](const std::string& mark) {
            const auto at = above.rfind(mark);
            return at == std::string::npos ? std::size_t{0} : at + mark.size();
        };
        const std::string shown = above.substr(std::max(after(clear), after("\r\n")));
        EXPECT_EQ(shown.find(" compressed, "), std::string::npos) << "a status line stays above the last words\n"
                                                                   << ended->out;
    }
    // Every line of the log was shown, whether before or while the status line stood.
    auto log = readRaw(support + "/tarnwick.log");
    std::string logText(log.begin(), log.end());
    for (std::size_t start = 0, end; (end = logText.find('\n', start)) != std::string::npos; start = end + 1)
        EXPECT_NE(ended->out.find(logText.substr(start, end - start) + "\r\n"), std::string::npos)
            << logText.substr(start, end - start);
}

// The status line fits the terminal's own width, read again when the
// terminal says it changed (SIGWINCH): neither cut at 80 columns on a wide
// terminal nor running over a narrow one.
TEST_F(WatchCommand, TheStatusLineFollowsTheTerminalsWidth) {
    ASSERT_EQ(::mkdir((home / "watched").c_str(), 0755), 0);
    writeSettings(R"({"version": 7, "include": [")" + (home / "watched") + R"("], "dedupMode": "off"})");
    ToolProcess watch({"watch"}, {}, true);
    const std::string clear = "\r\033[K";
    const std::string whole = "Idle, watching for cold files (dry run) · 0 compressed, Zero KB estimated";
    // What the terminal shows on its last row: after the last clearing, and
    // after the log lines written with it.
    const auto shown = [&] {
        const std::string out = watch.out();
        const auto last = out.rfind(clear);
        if (last == std::string::npos) return std::string();
        const std::string row = out.substr(last + clear.size());
        const auto end = row.rfind('\n');
        return end == std::string::npos ? row : row.substr(end + 1);
    };
    ASSERT_TRUE(watch.waitForOutput(clear + whole, std::chrono::seconds(60))) << watch.out();
    struct Case {
        unsigned short columns;
        std::string row;
    };
    // The last column stays free, so that the cursor never wraps.
    const std::vector<Case> cases = {
        {30, whole.substr(0, 29)},
        {60, cli::TerminalView::fit(whole, 59)},
        {200, whole},
        {20, whole.substr(0, 19)},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(watch.resizeTerminal(c.columns));
        EXPECT_TRUE(waitUntil([&] { return shown() == c.row; }, std::chrono::seconds(30)))
            << c.columns << " columns: " << shown();
    }
    watch.signal(SIGTERM);
    auto ended = watch.wait(std::chrono::seconds(60));
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(ended->status, 0) << ended->err;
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

// A watched FUSE folder whose daemon stopped answering holds up neither
// signal: the first one is said at once, and the second ends the process
// whatever the engine waits on.
TEST_F(WatchCommand, ASecondSignalEndsAtOnceWhileAWatchedFuseFolderDoesNotAnswer) {
    const std::string watched = home / "watched";
    const std::string source = home / "source";
    const std::string remote = home / "remote";
    for (const auto& dir : {watched, source, remote}) std::filesystem::create_directories(dir);
    for (int i = 0; i < 20; ++i) makeFile(source, numberedName("f", i, ".txt"), std::string(40000, 'r'));
    writeSettings(R"({"version": 7, "dedupMode": "off", "include": [")" + watched + R"(", ")" + remote + R"("]})");
    std::optional<ToolProcess> watch;
    // Resumed before the tool is waited for at the end.
    FuseFolder fuse(source, remote);
    ASSERT_TRUE(waitUntil([&] { return fuse.mounted(); }, std::chrono::seconds(20))) << "bindfs did not mount " << remote;
    ASSERT_TRUE(fuse.stop());
    watch.emplace(std::vector<std::string>{"watch"});
    ASSERT_TRUE(watch->waitForOutput("Stop with Ctrl-C or SIGTERM.", std::chrono::seconds(60))) << watch->err();
    watch->signal(SIGINT);
    ASSERT_TRUE(watch->waitForOutput("Stopping after the current file; a second signal stops at once.",
                                     std::chrono::seconds(60)));
    watch->signal(SIGTERM);
    // Not a time the stop must keep: without an end it would wait for the mount.
    const auto ended = watch->wait(std::chrono::seconds(60));
    ASSERT_TRUE(ended.has_value()) << "the second signal waits on the stopped mount";
    EXPECT_EQ(ended->status, 1);
    EXPECT_EQ(ended->err, "tarnwick watch: stopped at once\n");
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

// Runs explain on each cold file, then watch until its scan has finished and
// every file explain says yes to is compressed (or the time is up), and
// checks that watch compressed exactly those, as the files' flags (their
// extents as the kernel reports them) show, and compsize over each one's
// folder where the test runs as root: it searches the volume's extent tree.
void expectWatchCompressesWhatExplainSays(const std::vector<std::string>& files) {
    const std::string yes = "would compress now: yes, once it is cold and its sample shrinks enough";
    std::vector<bool> said;
    for (const auto& path : files) {
        const auto explained = ToolProcess::run({"explain", path});
        ASSERT_EQ(explained.status, 0) << explained.err;
        said.push_back(explained.out.find(yes) != std::string::npos);
    }
    ToolProcess watch({"watch"});
    ASSERT_TRUE(watch.waitForOutput("Stop with Ctrl-C or SIGTERM.", std::chrono::seconds(60))) << watch.err();
    // The pass ends in the first batch, which takes every file it found.
    const bool scanned = watch.waitForOutput(" scan finished: ", std::chrono::seconds(240));
    const bool done = waitUntil(
        [&] {
            for (std::size_t i = 0; i < files.size(); ++i)
                if (said[i] && !FileFacts::read(files[i]).isCompressed()) return false;
            return true;
        },
        std::chrono::seconds(120));
    // A late batch would have taken the others by now too.
    std::this_thread::sleep_for(std::chrono::seconds(5));
    watch.signal(SIGTERM);
    auto ended = watch.wait(std::chrono::seconds(120));
    ASSERT_TRUE(ended.has_value()) << "watch did not stop after SIGTERM";
    EXPECT_TRUE(scanned && done) << ended->out;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const std::string folder = std::filesystem::path(files[i]).parent_path();
        EXPECT_EQ(FileFacts::read(files[i]).isCompressed(), said[i]) << files[i] << "\n" << ended->out;
        if (::geteuid() != 0) continue;
        const auto usage = CompsizeTotal::of(folder);
        ASSERT_TRUE(usage.has_value()) << "compsize gave no total for " << folder;
        EXPECT_EQ(usage->disk < usage->uncompressed, said[i]) << folder << ": " << usage->disk << " of "
                                                               << usage->uncompressed;
    }
}

// One cold file in each folder, named after the round of the test.
std::vector<std::string> coldFilesIn(const std::vector<std::string>& folders, const std::string& round) {
    std::vector<std::string> files;
    for (std::size_t i = 0; i < folders.size(); ++i) {
        const auto bytes = coldBytes(300000, static_cast<char>(i));
        // Flushed: a file left plain has extents for compsize only once written back.
        files.push_back(makeFlushedFile(folders[i], round + "-" + std::to_string(i) + ".log", bytes));
        makeOld(files.back());
    }
    return files;
}

// Forty days old, as the cleanup's catalog wants build output before it suggests it.
void longUnused(const std::string& path) {
    const std::int64_t then = static_cast<std::int64_t>(std::time(nullptr)) - 40 * 86400;
    ASSERT_EQ(sys::setModifiedAndAccessed(path, {then, 0}, {then, 0}), 0) << path;
}

// A JavaScript project's old build output, which the cleanup suggests.
void makeProject(const std::string& project) {
    std::filesystem::create_directories(project + "/node_modules");
    makeFile(project, "package.json", "{}");
    makeFile(project + "/node_modules", "index.js", coldBytes(300000, 3));
    longUnused(project + "/node_modules/index.js");
    longUnused(project + "/node_modules");
}

// The settings that let watch compress the cold files of its roots at its first batch.
std::string compressingSettings(const std::vector<std::string>& roots) {
    std::string list;
    for (const auto& root : roots) list += (list.empty() ? "\"" : ", \"") + root + "\"";
    return R"({"version": 7, "include": [)" + list + R"(], "dryRun": false, "idleMinutes": 0,
        "cooldownHours": 0.001, "pauseOnBattery": false, "pauseWhenHot": false, "welcomeShown": true,
        "dedupMode": "off"})";
}

// A home whose path is a symbolic link (/home/alice -> /data/alice) is
// watched and compressed through it, its subvolumes too, as explain says.
TEST_F(WatchCommand, ALinkedHomeIsCompressedAsExplainSays) {
    TARNWICK_REQUIRE_BTRFS(volume);
    moveSupportTo(volume / "support");
    const std::string real = volume / "alice";
    const std::string linked = volume / "alicelink";
    std::filesystem::create_directories(real + "/Documents");
    ASSERT_TRUE(makeSubvolume(real + "/Projects"));
    ASSERT_EQ(::symlink(real.c_str(), linked.c_str()), 0);
    ScopedEnv linkedHome{"HOME", linked};
    writeSettings(compressingSettings({linked}));
    const auto files = coldFilesIn({linked + "/Documents", linked + "/Projects"}, "cold");
    expectWatchCompressesWhatExplainSays(files);
}

// A volume mounted inside the home is walked and watched, and its files
// compressed, when it is listed as a folder of its own, and left alone when it
// is not, as explain says. The support folder, and so the journal whose
// clones guard each file, lies on that volume: files of the home around it
// are on another volume than the journal and never changed.
TEST_F(WatchCommandAsRoot, AVolumeMountedInsideTheHomeIsCompressedOnlyWhenListed) {
    // Mounting a btrfs loop volume of the test's own inside the home needs root.
    TARNWICK_REQUIRE_ROOT_TO_MOUNT();
    TARNWICK_REQUIRE_BTRFS(volume);
    TestMounts mounts;
    // Room for the free space that compression asks beyond each file.
    const auto image = mounts.image("mkfs.btrfs -q", 1024);
    ASSERT_TRUE(image.has_value());
    const std::string userHome = volume / "home";
    std::filesystem::create_directories(userHome + "/Documents");
    std::filesystem::create_directories(userHome + "/Data");
    ASSERT_TRUE(mounts.mount(*image, userHome + "/Data"));
    std::filesystem::create_directories(userHome + "/Data/photos");
    moveSupportTo(userHome + "/Data/support");
    ScopedEnv homeVariable{"HOME", userHome};
    for (const bool listed : {false, true}) {
        SCOPED_TRACE(listed ? "listed" : "not listed");
        writeSettings(compressingSettings(listed ? std::vector<std::string>{userHome, userHome + "/Data"}
                                           : std::vector<std::string>{userHome}));
        const std::string round = listed ? "listed" : "alone";
        const auto files = coldFilesIn({userHome + "/Documents", userHome + "/Data/photos"}, round);
        const auto inData = ToolProcess::run({"explain", files[1]});
        EXPECT_EQ(inData.out.find("would compress now: yes") != std::string::npos, listed) << inData.out;
        expectWatchCompressesWhatExplainSays(files);
        // compsize of the next round sees its own files alone.
        for (const auto& path : files) std::filesystem::remove(path);
    }
}

// The second line of explain: whether the path is in scope or why not.
std::string explained(const std::string& path, const std::function<bool()>& prepare = {}) {
    const auto result = ToolProcess::run({"explain", path}, {}, prepare);
    const auto first = result.out.find('\n');
    const auto second = result.out.find('\n', first + 1);
    return first == std::string::npos ? result.out + result.err : result.out.substr(first + 1, second - first - 1);
}

// Build output in a btrfs subvolume stays where it is (no Trash a file
// manager lists can take it without a copy), while other tools keep a Trash
// at the subvolume's top; a Trash or cache may be a link to a folder
// elsewhere in the home: watch compresses the cold file beside them and
// nothing inside them, as explain says on every path. The subvolume is a
// root of its own.
TEST_F(WatchCommand, CompressesNothingInASubvolumeTrashOrInALinkedTrashOrCache) {
    TARNWICK_REQUIRE_BTRFS(volume);
    moveSupportTo(volume / "support");
    const std::string h = volume / "home";
    const std::string sub = volume / "Sub";
    ScopedEnv homeOnVolume{"HOME", h};
    std::filesystem::create_directories(h + "/.local/share");
    ASSERT_EQ(std::system(("btrfs -q subvolume create '" + sub + "'").c_str()), 0);
    makeProject(sub + "/proj");
    for (const auto& [link, text] : {std::pair<std::string, std::string>{h + "/.local/share/Trash", "../../TrashStore"},
                                     {h + "/.cache", "realcache"}})
        ASSERT_EQ(::symlink(text.c_str(), link.c_str()), 0) << link;
    const std::string control = h + "/docs/report.txt";
    std::vector<std::string> untouchable = {h + "/TrashStore/files/old.txt", h + "/realcache/app/blob.bin"};
    for (const std::string& path : std::vector<std::string>{control, untouchable[0], untouchable[1]}) {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        makeOld(makeFile(std::filesystem::path(path).parent_path(), std::filesystem::path(path).filename(),
                         coldBytes(300000, 2)));
    }
    writeSettings(compressingSettings({h, sub}));

    auto measured = ToolProcess::run({"waste"});
    ASSERT_EQ(measured.status, 0) << measured.err;
    ASSERT_NE(measured.out.find("  " + sub + "/proj/node_modules  ["), std::string::npos) << measured.out;
    auto moved = ToolProcess::run({"waste", "--trash", sub + "/proj/node_modules"});
    EXPECT_EQ(moved.status, 1) << moved.out << moved.err;
    EXPECT_TRUE(exists(sub + "/proj/node_modules/index.js")) << moved.out;
    const std::string subTrash = sub + "/.Trash-" + std::to_string(::getuid());
    EXPECT_FALSE(entryExists(subTrash)) << moved.out;
    std::filesystem::create_directories(subTrash + "/info");
    std::filesystem::create_directories(subTrash + "/files/node_modules");
    makeOld(makeFile(subTrash + "/files/node_modules", "index.js", coldBytes(300000, 2)));
    untouchable.push_back(subTrash + "/files/node_modules/index.js");

    const std::string builtIn = "not touched: built-in exclude ";
    for (const std::string& path : {untouchable[0], untouchable[1], untouchable[2],
                                    h + "/.local/share/Trash/files/old.txt", h + "/.cache/app/blob.bin"})
        EXPECT_EQ(explained(path).rfind(builtIn, 0), 0u) << path << ": " << explained(path);
    EXPECT_EQ(explained(control), "in scope: under include root " + h);

    const std::string out = watchUntilCompressed(control);
    for (const auto& path : untouchable) {
        EXPECT_FALSE(FileFacts::read(path).isCompressed()) << path;
        EXPECT_EQ(out.find(path), std::string::npos) << path << " named in the log:\n" << out;
    }
}

// With HOME unset the tool keeps to the password database's home like every
// desktop program: the cleanup moves into that home's Trash, and watch
// compresses the home's cold file but nothing in its Trash or cache. The
// home is a folder of the test's own, bound over the real one in a mount
// namespace that only the tool's processes see.
TEST_F(WatchCommand, WithoutAHomeVariableThePasswordHomesTrashWorksAndIsNeverCompressed) {
    TARNWICK_REQUIRE_BTRFS(volume);
    const std::string passwordHome = PasswordHome::path();
    ASSERT_FALSE(passwordHome.empty());
    const std::string tree = volume.path();
    const std::string h = PasswordHome::folderIn(tree);  // the home as the test sees it
    const auto inside = [&](const std::string& path) { return passwordHome + path.substr(h.size()); };
    const auto privateHome = [&] { return PasswordHome::enter(tree); };
    ScopedEnv noHome{"HOME", std::nullopt};
    ScopedEnv noSupport{"TARNWICK_SUPPORT_DIR", std::nullopt};
    makeProject(h + "/proj");
    const std::string control = h + "/docs/report.txt";
    const std::vector<std::string> untouchable = {h + "/.local/share/Trash/files/earlier.txt", h + "/.cache/app/blob.bin",
                                                  h + "/.local/share/Trash/files/node_modules/index.js"};
    for (const std::string& path : std::vector<std::string>{control, untouchable[0], untouchable[1]}) {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        makeOld(makeFile(std::filesystem::path(path).parent_path(), std::filesystem::path(path).filename(),
                         coldBytes(300000, 2)));
    }
    std::filesystem::create_directories(h + "/.local/share/Tarnwick");
    makeFile(h + "/.local/share/Tarnwick", "settings.json", compressingSettings({passwordHome}));

    auto measured = ToolProcess::run({"waste"}, {}, privateHome);
    ASSERT_EQ(measured.status, 0) << measured.err;
    auto moved = ToolProcess::run({"waste", "--trash", passwordHome + "/proj/node_modules"}, {}, privateHome);
    EXPECT_EQ(moved.status, 0) << moved.out << moved.err;
    EXPECT_TRUE(moved.err.empty()) << moved.err;
    EXPECT_NE(moved.out.find("Moved 1 item to the Trash ("), std::string::npos) << moved.out;
    EXPECT_TRUE(exists(untouchable[2])) << moved.out;
    EXPECT_TRUE(exists(h + "/.local/share/Trash/info/node_modules.trashinfo"));

    for (const auto& path : untouchable)
        EXPECT_EQ(explained(inside(path), privateHome).rfind("not touched: built-in exclude ", 0), 0u) << path;
    EXPECT_EQ(explained(inside(control), privateHome), "in scope: under include root " + passwordHome);

    const std::string out = watchUntilCompressed(control, privateHome);
    for (const auto& path : untouchable) {
        EXPECT_FALSE(FileFacts::read(path).isCompressed()) << path;
        EXPECT_EQ(out.find(inside(path)), std::string::npos) << path << " named in the log:\n" << out;
    }
}

// Whether the process holds SIGINT blocked, as watch does from its first step.
bool blocksInterrupt(pid_t pid) {
    const std::string status = readText("/proc/" + std::to_string(pid) + "/status");
    const auto at = status.find("SigBlk:\t");
    if (at == std::string::npos) return false;
    return (std::stoull(status.substr(at + 8, 16), nullptr, 16) & (1ull << (SIGINT - 1))) != 0;
}

// Ctrl-C while watch reads a large settings file at its start ends it there,
// without reading on until the end of the file: it never starts watching.
TEST_F(WatchCommand, AnInterruptDuringTheReadOfALargeSettingsFileEndsTheStart) {
    ASSERT_EQ(::mkdir((home / "watched").c_str(), 0755), 0);
    std::string text = R"({"version": 7, "include": [")" + (home / "watched") + R"("], "dedupMode": "off", "rules": [)";
    for (int i = 0; i < 300000; ++i)
        text += (i ? "," : "") + std::string(R"({"action": "skip", "glob": "~/Projects/p)") + std::to_string(i) + R"(/build"})";
    writeSettings(text + "]}");
    ToolProcess watch({"watch"});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30) * patience();
    while (!blocksInterrupt(watch.pid()) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(blocksInterrupt(watch.pid()));
    watch.signal(SIGINT);
    auto ended = watch.wait(std::chrono::seconds(120));
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(ended->status, 0) << ended->err;
    EXPECT_EQ(ended->out.find("Watching "), std::string::npos) << ended->out;
    EXPECT_NE(ended->out.find("Stopped before the start finished.\n"), std::string::npos) << ended->out;
    EXPECT_FALSE(exists(support + "/state.sqlite")) << "the start went on after the read";
}

}  // namespace
}  // namespace tarnwick::test
