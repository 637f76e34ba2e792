/*
 * Checks SettingsSource, which keeps the settings read from one path, rereads them on refresh()
 * and tells through saveBlocker() why a save should not go ahead. Most cases write the file, open
 * a source, change the file and then look at current(), lastError() and the logged lines.
 * refresh() gives settings only when it has taken over new content, and nothing when the file is
 * unchanged, invalid, gone or overtaken by a newer reading. Overlapping refreshes run in two
 * threads with one parse held back, and cases about permissions run in a forked child that can
 * give up root.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <grp.h>
#include <optional>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "Platform/FaultInjection.hpp"
#include "Settings/JsonText.hpp"
#include "Settings/SettingsFile.hpp"
#include "Settings/SettingsSource.hpp"
#include "Support/OtherUser.hpp"
#include "Support/TestVolumes.hpp"

namespace tarnwick {
namespace {

using test::makeFile;
using test::ScopedEnv;
using test::TempDir;
using Blocker = SettingsSource::SaveBlocker;

// Runs the body in a child process, as the user nobody when asked (exit code
// 10 when that fails); gives the child's exit code, or -1 when it did not exit.
int exitCodeInChild(bool asNobody, const std::function<int()>& body) {
    // The child works on its own copy of memory. What the body changes or asserts there never
    // reaches the parent, so the exit code is the only result.
    const pid_t child = ::fork();
    if (child < 0) return -1;
    if (child == 0) {
        // The order matters: groups go first and the user last, because a process that is no
        // longer root may not change its groups. Setting the real, effective and saved ids
        // together leaves no way back to root.
        if (asNobody && (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
                         ::setresuid(65534, 65534, 65534) != 0)) {
            ::_exit(10);
        }
        // Stays 17 when the body throws. The exception must end here, or it would unwind into the
        // child's copy of the test runner; _exit then leaves without running the destructors and
        // exit handlers that belong to the parent's run.
        int code = 17;
        try {
            code = body();
        } catch (...) {
        }
        ::_exit(code);
    }
    int status = 0;
    // A child killed by a signal has no exit code and gives -1, which none of the bodies return.
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

class SettingsSourceTest : public ::testing::Test {
protected:
    // Has to be declared first: home and path are initialised from it, and members are built in
    // the order of their declaration.
    TempDir dir;
    ScopedEnv home{"HOME", dir.path()};
    std::string path = dir / "settings.json";
    std::vector<std::string> logged;

    // Fills in the default roots only when the caller gave none, so a case can replace the parse
    // alone. The log is attached after the constructor has read the file, so logged holds only
    // what later calls say. The callback points at the fixture, which outlives the sources opened
    // in a test.
    std::unique_ptr<SettingsSource> open(SettingsSource::Services services = {}) {
        if (!services.defaultRoots) services.defaultRoots = [] { return std::vector<std::string>{"/srv/a", "/srv/b"}; };
        auto source = std::make_unique<SettingsSource>(path, std::move(services));
        source->log = [this](const std::string& line) { logged.push_back(line); };
        return source;
    }

    // Shared by a case for any user and one that needs root, so that the first still runs without
    // root.
    void expectUnreadableFileAtTheStartReported(bool otherUsers);
};

TEST_F(SettingsSourceTest, MissingFileGivesDefaultsWithTheDefaultRoots) {
    auto source = open();
    auto expected = Settings();
    // The roots replace the include list and nothing else; a missing file is a normal start,
    // without an error.
    expected.include = {"/srv/a", "/srv/b"};
    EXPECT_EQ(source->current(), expected);
    EXPECT_EQ(source->lastError(), std::nullopt);
    EXPECT_EQ(source->newerVersion(), std::nullopt);
    EXPECT_EQ(source->saveBlocker(), std::nullopt);
    makeFile(dir.path(), "settings.json", "{}");
    // The source remembers that there was no file, so even an empty object that turns up later is
    // an unread change.
    EXPECT_EQ(source->saveBlocker(), Blocker::changedOnDisk());

    SettingsSource::Services noRoots;
    // An empty list of roots does not give an empty include list: the model's own default stays.
    noRoots.defaultRoots = [] { return std::vector<std::string>{}; };
    // The "{}" written above has to go, or the source would read it and never ask for roots.
    std::remove(path.c_str());
    EXPECT_EQ(SettingsSource(path, noRoots).current(), Settings());
}

// The roots belong to a missing file only. Once a file exists, a key it leaves out gets the
// model's default, even for include.
TEST_F(SettingsSourceTest, FileWithoutIncludeGetsTheModelDefaultNotTheRoots) {
    makeFile(dir.path(), "settings.json", R"({"version": 7, "paused": true})");
    auto source = open();
    EXPECT_EQ(source->current().include, Settings().include);
    EXPECT_TRUE(source->current().paused);
}

TEST_F(SettingsSourceTest, RefreshReportsEachNewContentOnce) {
    makeFile(dir.path(), "settings.json", R"({"version": 7})");
    auto source = open();
    // The constructor has already read these bytes, so the first refresh finds nothing new.
    EXPECT_EQ(source->refresh(), std::nullopt);
    makeFile(dir.path(), "settings.json", R"({"version": 7, "minSizeKiB": 64})");
    auto fresh = source->refresh();
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->minSizeKiB, 64);
    EXPECT_EQ(source->refresh(), std::nullopt);
    EXPECT_EQ(source->current().minSizeKiB, 64);
    EXPECT_TRUE(logged.empty());
}

TEST_F(SettingsSourceTest, InvalidFileKeepsTheLastValidSettingsAndLogsOnce) {
    makeFile(dir.path(), "settings.json", R"({"version": 7, "minSizeKiB": 64})");
    auto source = open();
    makeFile(dir.path(), "settings.json", R"({"version": 7, "minSizeKiB": -1})");
    EXPECT_EQ(source->refresh(), std::nullopt);
    EXPECT_EQ(source->current().minSizeKiB, 64);
    const std::string text = "\"minSizeKiB\" must be 0 or more";
    EXPECT_EQ(source->lastError(), text);
    EXPECT_EQ(logged, std::vector<std::string>{"settings.json invalid, keeping the last valid settings: " + text});
    // The same bad bytes are not reported again: the failed content is remembered too, beside the
    // last valid settings.
    EXPECT_EQ(source->refresh(), std::nullopt);
    EXPECT_EQ(logged.size(), 1u);
    EXPECT_EQ(source->saveBlocker(), Blocker::invalid(text));

    makeFile(dir.path(), "settings.json", R"({"version": 7})");
    // Valid content clears the error and with it the blocker, with no further call needed.
    ASSERT_TRUE(source->refresh());
    EXPECT_EQ(source->lastError(), std::nullopt);
    EXPECT_EQ(source->saveBlocker(), std::nullopt);
}

TEST_F(SettingsSourceTest, AHostileFileKeepsTheLastValidSettingsInForce) {
    makeFile(dir.path(), "settings.json", R"({"version": 7, "minSizeKiB": 64})");
    auto source = open();
    // 70000 levels are far beyond the limit of 256. A parser that calls itself for each level
    // could run out of stack on such a file, so the depth has to be refused during the parse.
    const std::string deep = R"({"version": 7, "include": )" + std::string(70000, '[') + std::string(70000, ']') + "}";
    makeFile(dir.path(), "settings.json", deep);
    EXPECT_EQ(source->refresh(), std::nullopt);
    EXPECT_EQ(source->current().minSizeKiB, 64);
    EXPECT_EQ(source->lastError(), "not valid JSON: lists and objects nested deeper than 256 levels");

    // A pipe in the file's place neither blocks the reading nor goes unnoticed.
    ASSERT_EQ(::unlink(path.c_str()), 0);
    // A plain open of a pipe for reading waits until somebody writes to it, and nobody does here.
    // A source that opened it that way would hang in the next refresh.
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    const std::string refused = "cannot read " + path + ": not a regular file";
    EXPECT_EQ(source->refresh(), std::nullopt);
    EXPECT_EQ(source->current().minSizeKiB, 64);
    EXPECT_EQ(source->lastError(), refused);
    EXPECT_EQ(logged.back(), "settings.json invalid, keeping the last valid settings: " + refused);
    const auto lines = logged.size();
    EXPECT_EQ(source->refresh(), std::nullopt);
    EXPECT_EQ(logged.size(), lines);  // once per cause

    // The same valid content as before counts as new after the refusal.
    ASSERT_EQ(::unlink(path.c_str()), 0);
    makeFile(dir.path(), "settings.json", R"({"version": 7, "minSizeKiB": 64})");
    EXPECT_TRUE(source->refresh());
    EXPECT_EQ(source->lastError(), std::nullopt);
}

TEST_F(SettingsSourceTest, EditedFileBlocksTheSaveUntilRead) {
    makeFile(dir.path(), "settings.json", R"({"version": 7})");
    auto source = open();
    EXPECT_EQ(source->saveBlocker(), std::nullopt);
    // Equal in meaning, different bytes: still an edit the user has not seen.
    makeFile(dir.path(), "settings.json", R"({ "version": 7 })");
    EXPECT_EQ(source->saveBlocker(), Blocker::changedOnDisk());
    // Asked twice because the question must not count as reading: only refresh() clears the
    // blocker.
    EXPECT_EQ(source->saveBlocker(), Blocker::changedOnDisk());
    // Gives a value although the settings are equal to the old ones, since new content is judged
    // by its bytes.
    EXPECT_TRUE(source->refresh());
    EXPECT_EQ(source->saveBlocker(), std::nullopt);
}

TEST_F(SettingsSourceTest, NewerVersionWarnsAndBlocksUntilReplaced) {
    makeFile(dir.path(), "settings.json", R"({"version": 7})");
    auto source = open();
    makeFile(dir.path(), "settings.json", R"({"version": 9, "future": true})");
    auto fresh = source->refresh();
    ASSERT_TRUE(fresh);
    // The settings carry the version this code writes, while the file's own version is kept apart
    // in newerVersion(). Settings has no field for "future", so a save would drop it; that is what
    // the blocker guards.
    EXPECT_EQ(fresh->version, 7);
    EXPECT_EQ(source->newerVersion(), 9);
    EXPECT_EQ(logged, std::vector<std::string>{"settings.json: unknown key \"future\" ignored (file version 9)"});
    EXPECT_EQ(source->saveBlocker(), Blocker::newerVersion(9));
    makeFile(dir.path(), "settings.json", R"({"version": 7})");
    ASSERT_TRUE(source->refresh());
    EXPECT_EQ(source->newerVersion(), std::nullopt);
    EXPECT_EQ(source->saveBlocker(), std::nullopt);
}

TEST_F(SettingsSourceTest, DeletedFileKeepsTheLastReading) {
    makeFile(dir.path(), "settings.json", R"({"version": 7, "minSizeKiB": 64})");
    auto source = open();
    ASSERT_EQ(std::remove(path.c_str()), 0);
    // A deleted file is neither an error nor a return to the defaults. It also blocks no save, as
    // there is nothing left to overwrite.
    EXPECT_EQ(source->refresh(), std::nullopt);
    EXPECT_EQ(source->current().minSizeKiB, 64);
    EXPECT_EQ(source->saveBlocker(), std::nullopt);

    auto edited = source->current();
    edited.minSizeKiB = 128;
    edited.save(path);
    // The restored file differs from the last one read, so it is reported like any other edit.
    auto fresh = source->refresh();
    ASSERT_TRUE(fresh);
    EXPECT_EQ(*fresh, edited);
    EXPECT_EQ(source->saveBlocker(), std::nullopt);
}

TEST_F(SettingsSourceTest, SaveThenRefreshLeavesNoBlocker) {
    auto source = open();
    auto edited = source->current();
    edited.dryRun = false;
    edited.save(path);
    // The save goes through Settings, not through the source, which therefore sees its own user's
    // save as a foreign edit until the next refresh.
    EXPECT_EQ(source->saveBlocker(), Blocker::changedOnDisk());
    EXPECT_EQ(source->refresh(), edited);
    EXPECT_EQ(source->saveBlocker(), std::nullopt);
}

TEST_F(SettingsSourceTest, BackUpCopiesTheCurrentFile) {
    auto source = open();
    // Without a settings file there is nothing to copy: no throw, and no empty backup either.
    EXPECT_NO_THROW(source->backUp());
    EXPECT_FALSE(std::filesystem::exists(path + ".bak"));

    makeFile(dir.path(), "settings.json.bak", "old backup");
    // The backup copies bytes and does not parse them, so a broken file is kept as it is and
    // replaces the older backup.
    makeFile(dir.path(), "settings.json", "{ not json");
    source->backUp();
    EXPECT_EQ(test::readRaw(path + ".bak"), test::readRaw(path));

    // A backup that cannot be written stops the save: the caller sees the throw.
    ASSERT_EQ(std::remove((path + ".bak").c_str()), 0);
    // A folder in the backup's place cannot be replaced by a file, and the entry inside keeps it
    // from being removed as an empty one.
    ASSERT_EQ(::mkdir((path + ".bak").c_str(), 0755), 0);
    makeFile(path + ".bak", "keep", "x");
    EXPECT_ANY_THROW(source->backUp());
}

// Puts a 0 before the octal digits so that failure messages read like the modes in the code: 0600
// gives "0600".
std::string octal(mode_t mode) {
    char text[16];
    std::snprintf(text, sizeof text, "0%o", static_cast<unsigned>(mode));
    return text;
}

// The permission bits of the first file in folder whose name starts with
// prefix and ends in ".tmp"; absent when there is none.
std::optional<mode_t> temporaryMode(const std::string& folder, const std::string& prefix) {
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const std::string name = entry.path().filename();
        if (name.rfind(prefix, 0) != 0 || !name.ends_with(".tmp")) continue;
        struct stat st {};
        // An entry that vanishes between the listing and this call is passed over, and the search
        // goes on.
        if (::lstat(entry.path().c_str(), &st) == 0) return st.st_mode & 07777;
    }
    return std::nullopt;
}

// A private settings file stays private through every file a save makes: the
// backup, and each temporary file from the moment it holds a byte, have no
// permission bit the settings file lacks, whether settings.json is the file
// or a link to it (as dotfile managers keep it), and whatever an older backup had.
TEST_F(SettingsSourceTest, BackupAndTemporaryFilesAreNeverWiderThanTheSettingsFile) {
    struct Case {
        mode_t mode;
        bool linked;
        std::optional<mode_t> oldBackup;
    };
    const std::vector<Case> cases = {
        {0600, false, std::nullopt}, {0600, true, std::nullopt}, {0644, false, std::nullopt},
        {0644, true, std::nullopt},  {0600, false, 0644},        {0600, true, 0644},
    };
    // Fixed so that the result does not depend on who runs the test. Under 022 a file created with
    // 0666 gets 0644, which is wider than 0600 and is caught below.
    const mode_t umaskBefore = ::umask(022);
    for (const Case& c : cases) {
        const std::string what = octal(c.mode) + (c.linked ? " linked" : "") +
                                 (c.oldBackup ? " over a backup " + octal(*c.oldBackup) : "");
        TempDir folder;
        const std::string settings = folder / "settings.json";
        std::string file = settings;
        if (c.linked) {
            ASSERT_EQ(::mkdir((folder / "dotfiles").c_str(), 0755), 0);
            file = folder / "dotfiles/settings.json";
            ASSERT_EQ(::symlink("dotfiles/settings.json", settings.c_str()), 0);
        }
        // For the linked cases this is the dotfiles folder. The backup is made beside the link,
        // but the save makes its temporary file beside the real file.
        const std::string fileFolder = std::filesystem::path(file).parent_path();
        makeFile(fileFolder, "settings.json", R"({"version": 7, "include": ["/private/place"]})");
        ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
        if (c.oldBackup) {
            makeFile(folder.path(), "settings.json.bak", "old backup");
            ASSERT_EQ(::chmod((settings + ".bak").c_str(), *c.oldBackup), 0);
        }
        SettingsSource source(settings);

        std::optional<mode_t> backupTemporary;
        // Looks just before the first write, when the temporary file exists but is still empty. A
        // mode narrowed only after writing would show here as too wide, though the finished backup
        // looks right.
        sys::testing::callBeforeNth(sys::FaultKind::write, 1, [&] {
            backupTemporary = temporaryMode(folder.path(), ".settings.json.bak.");
        });
        source.backUp();
        sys::testing::clearFaults();
        struct stat backup {};
        ASSERT_EQ(::lstat((settings + ".bak").c_str(), &backup), 0) << what;
        EXPECT_TRUE(S_ISREG(backup.st_mode)) << what;
        // Keeps only the bits that the settings file lacks: 0644 against 0600 leaves 0044 and
        // fails, while 0600 against 0644 leaves 0 and passes. A narrower backup is fine.
        EXPECT_EQ(backup.st_mode & 07777 & ~c.mode, 0u) << what << ": the backup has mode " << octal(backup.st_mode & 07777);
        EXPECT_EQ(test::readText(settings + ".bak"), test::readText(file)) << what;
        // Absent when the callback never ran or found no temporary file, in which case the mode
        // check below would have nothing to judge.
        ASSERT_TRUE(backupTemporary.has_value()) << what;
        EXPECT_EQ(*backupTemporary & ~c.mode, 0u) << what << ": the backup's temporary file has mode " << octal(*backupTemporary);

        std::optional<mode_t> saveTemporary;
        sys::testing::callBeforeNth(sys::FaultKind::write, 1, [&] {
            saveTemporary = temporaryMode(fileFolder, ".settings.json.");
        });
        Settings edited = source.current();
        edited.paused = true;
        edited.save(settings);
        sys::testing::clearFaults();
        ASSERT_TRUE(saveTemporary.has_value()) << what;
        EXPECT_EQ(*saveTemporary & ~c.mode, 0u) << what << ": the save's temporary file has mode " << octal(*saveTemporary);
        struct stat saved {};
        ASSERT_EQ(::stat(settings.c_str(), &saved), 0) << what;
        // Here the mode must be equal, not just no wider: a save may not take rights away from the
        // settings file. stat follows the link to the real file, and lstat below looks at the
        // link.
        EXPECT_EQ(saved.st_mode & 07777, c.mode) << what;
        struct stat link {};
        ASSERT_EQ(::lstat(settings.c_str(), &link), 0) << what;
        EXPECT_EQ(S_ISLNK(link.st_mode), c.linked) << what;
    }
    ::umask(umaskBefore);
}

// A parse that stops, for bytes holding the marker, until released: it lets
// a newer refresh overtake an older one.
class HeldParse {
public:
    explicit HeldParse(std::string marker) : marker_(std::move(marker)), released_(release_.get_future().share()) {}

    // The parse points at this object, which therefore has to outlive the source; the cases
    // declare it first.
    SettingsSource::Services services() {
        SettingsSource::Services services;
        services.parse = [this](std::span<const std::uint8_t> bytes) {
            if (std::string(bytes.begin(), bytes.end()).find(marker_) != std::string::npos) {
                // A promise can be set only once and throws the second time, so each object can
                // hold back a single parse. The marker must stand in just one of the contents a
                // case writes.
                entered_.set_value();
                released_.wait();
            }
            return SettingsFile::parse(bytes);
        };
        return services;
    }
    // May be called once, as a promise hands out its future a single time. On return the older
    // bytes have been read and their parse has begun.
    void waitUntilHeld() { entered_.get_future().wait(); }
    void release() { release_.set_value(); }

private:
    std::string marker_;
    std::promise<void> entered_;
    std::promise<void> release_;
    // Declared after release_, because the constructor takes this future from it and members are
    // initialised in the order of their declaration.
    std::shared_future<void> released_;
};

// A slow parse of older bytes must not replace the result of a newer one.
TEST_F(SettingsSourceTest, SlowParseOfOlderContentDoesNotOverwriteNewerSettings) {
    makeFile(dir.path(), "settings.json", R"({"version": 7})");
    HeldParse held("111");
    auto source = open(held.services());

    makeFile(dir.path(), "settings.json", R"({"version": 7, "minSizeKiB": 111})");
    std::optional<Settings> slowResult;
    std::thread slow([&] { slowResult = source->refresh(); });
    // Without this wait the file could be replaced before the slow thread has read it, and both
    // refreshes would see 222.
    held.waitUntilHeld();

    makeFile(dir.path(), "settings.json", R"({"version": 7, "minSizeKiB": 222})");
    // Runs while the other parse is still held. It would never return if refresh() kept a lock
    // during the parse.
    auto fast = source->refresh();
    ASSERT_TRUE(fast);
    EXPECT_EQ(fast->minSizeKiB, 222);

    held.release();
    // The join must come before slowResult is read, since the other thread writes it without a
    // lock.
    slow.join();
    // The overtaken refresh has nothing to report, although its parse succeeded.
    EXPECT_EQ(slowResult, std::nullopt);
    EXPECT_EQ(source->current().minSizeKiB, 222);
    // Would be changedOnDisk if the late parse had put its older bytes back as the last ones read.
    EXPECT_EQ(source->saveBlocker(), std::nullopt);
}

// A stale parse that failed must not mark the newer, valid content invalid.
TEST_F(SettingsSourceTest, SlowFailedParseOfOlderContentLeavesNoError) {
    makeFile(dir.path(), "settings.json", R"({"version": 7})");
    // Includes the minus sign, so the marker matches only the invalid content; -111 is refused
    // because minSizeKiB must be 0 or more.
    HeldParse held("-111");
    auto source = open(held.services());
    makeFile(dir.path(), "settings.json", R"({"version": 7, "minSizeKiB": -111})");
    std::thread slow([&] { source->refresh(); });
    held.waitUntilHeld();
    makeFile(dir.path(), "settings.json", R"({"version": 7, "minSizeKiB": 222})");
    ASSERT_TRUE(source->refresh());
    held.release();
    slow.join();
    EXPECT_EQ(source->lastError(), std::nullopt);
    EXPECT_EQ(source->current().minSizeKiB, 222);
    // The late failure is dropped as a whole, the log line included, not just kept out of
    // lastError().
    EXPECT_TRUE(logged.empty());
}

// Playing two users (root's private file read by nobody) needs root.
class SettingsSourceAsRoot : public SettingsSourceTest {
protected:
    void SetUp() override { TARNWICK_REQUIRE_ROOT("playing two users"); }
};

// A settings.json that is there but cannot be read is said, once, and the
// defaults run in dry run, whatever the file says: the cases of one user, or
// those of another user's file.
void SettingsSourceTest::expectUnreadableFileAtTheStartReported(bool otherUsers) {
    // Both dryRun and include differ from the defaults, so codes 12 and 13 would show it if any of
    // this text took effect.
    const std::string saying = R"({"version": 7, "dryRun": false, "include": ["/srv/mine"]})";
    struct Case {
        const char* what;
        std::function<void()> make;
        std::string problem;
        bool asNobody;
    };
    const std::vector<Case> cases = {
        {"a folder in its place", [&] { ASSERT_EQ(::mkdir(path.c_str(), 0755), 0); }, "Is a directory", false},
        {"root's private file",
         [&] {
             makeFile(dir.path(), "settings.json", saying);
             ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
         },
         "Permission denied", true},
    };
    for (const Case& c : cases) {
        // Each call runs only its own kind of case, so the one that needs another user is left to
        // the root fixture.
        if (c.asNobody != otherUsers) continue;
        SCOPED_TRACE(c.what);
        // Removes what the previous case left, be it a file or a folder, before the next one is
        // made at the same path.
        std::filesystem::remove_all(path);
        c.make();
        // The child must be able to pass through the folder as nobody. Otherwise "Permission
        // denied" would come from the folder, and the mode of the file would not be tested.
        ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
        const int code = exitCodeInChild(c.asNobody, [&] {
            std::vector<std::string> lines;
            SettingsSource::Services services;
            // Given, but not to be used: the roots are for a missing file. An unreadable one gives
            // the plain model defaults, which the check for code 12 compares.
            services.defaultRoots = [] { return std::vector<std::string>{"/srv/a"}; };
            SettingsSource source(path, services);
            source.log = [&](const std::string& line) { lines.push_back(line); };
            if (source.lastError() != "cannot read " + path + ": " + c.problem) return 11;
            if (!(source.current() == Settings())) return 12;
            if (!source.current().dryRun) return 13;
            // The constructor has already recorded the problem, so a refresh that meets the same
            // cause logs nothing.
            if (source.refresh() != std::nullopt || !lines.empty()) return 14;
            return 0;
        });
        EXPECT_EQ(code, 0) << "10 drop, 11 not reported, 12 not the defaults, 13 not in dry run, 14 said again, "
                              "17 threw";
    }
}

TEST_F(SettingsSourceTest, AnUnreadableFileAtTheStartIsReportedAndTheDefaultsRunInDryRun) {
    expectUnreadableFileAtTheStartReported(false);
}

TEST_F(SettingsSourceAsRoot, AnotherUsersFileAtTheStartIsReportedAndTheDefaultsRunInDryRun) {
    expectUnreadableFileAtTheStartReported(true);
}

// A file that exists but cannot be read may hold edits nobody has seen: the
// save must ask. Runs as "nobody" in a child, since root reads any file.
TEST_F(SettingsSourceAsRoot, UnreadableFileBlocksTheSave) {
    const uid_t nobody = 65534;
    const gid_t nogroup = 65534;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const std::string folder = dir / "nobody";
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    // The child needs a folder of its own to save the file in, and as the file's owner it may
    // later change its mode.
    ASSERT_EQ(::chown(folder.c_str(), nobody, nogroup), 0);
    const std::string file = folder + "/settings.json";

    const int code = exitCodeInChild(true, [&] {
        int step = 0;
        Settings edited;
        edited.minSizeKiB = 64;
        edited.save(file);
        SettingsSource::Services services;
        services.defaultRoots = [] { return std::vector<std::string>{}; };
        SettingsSource source(file, services);
        if (source.saveBlocker() != std::nullopt) step = 11;
        // Mode 0 shuts out the owner too; only root would still get in, which is why the child has
        // dropped it. The bytes can no longer be compared with those read before, and that has to
        // count as a change.
        if (::chmod(file.c_str(), 0) != 0) step = 12;
        // From here on a step is checked only if the earlier ones passed, so the exit code names
        // the first failure.
        if (!step && source.saveBlocker() != Blocker::changedOnDisk()) step = 13;
        if (!step && source.refresh() != std::nullopt) step = 14;
        // Losing access works like an invalid file: the settings read earlier stay in force, here
        // 64, and only the error is new.
        if (!step && source.current().minSizeKiB != 64) step = 15;
        if (!step && source.lastError() != "cannot read " + file + ": Permission denied") step = 16;
        return step;
    });
    EXPECT_EQ(code, 0) << "10 drop, 11 blocker before, 12 chmod, 13 no blocker for an unreadable "
                          "file, 14 refresh, 15 settings lost, 16 unreadable file not reported, 17 threw";
}

// A reading asked to stop is no fault of the file: no error, nothing logged,
// and the next refresh reads the same bytes again.
TEST_F(SettingsSourceTest, AStoppedReadingIsNoFaultOfTheFileAndIsReadAgainLater) {
    makeFile(dir.path(), "settings.json", R"({"version": 7, "include": ["/srv/a"]})");
    bool stop = false;
    SettingsSource::Services services;
    // Hands the parser a question it can ask while it works. The flag is held by reference, so the
    // case can switch it between two refreshes of the same source.
    services.parse = [&stop](std::span<const std::uint8_t> bytes) {
        return SettingsFile::parse(bytes, [&stop] { return stop; });
    };
    auto source = open(std::move(services));
    std::string text = R"({"version": 7, "include": ["/srv/b"], "rules": [)";
    // Each rule takes about 34 bytes, so the text comes to some 340 kB and gives the parser many
    // chances to ask whether to stop.
    for (int i = 0; i < 10000; ++i) text += (i ? "," : "") + std::string(R"({"action": "skip", "glob": "~/p"})");
    makeFile(dir.path(), "settings.json", text + "]}");
    stop = true;
    // The stop reaches the caller as an exception of its own and is not turned into an error of
    // the file. The checks that follow show that the source's state is as it was before the call.
    EXPECT_THROW(source->refresh(), JsonText::Stopped);
    EXPECT_FALSE(source->lastError());
    EXPECT_TRUE(logged.empty());
    EXPECT_EQ(source->current().include, std::vector<std::string>{"/srv/a"});
    stop = false;
    // The stopped bytes must not have been noted as read, or this refresh would find the file
    // unchanged and give nothing.
    const auto read = source->refresh();
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->include, std::vector<std::string>{"/srv/b"});
    EXPECT_EQ(read->rules.size(), 10000u);
}

}  // namespace
}  // namespace tarnwick
