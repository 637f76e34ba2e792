/*
 * Checks the log file: where it is, how a line is stamped and escaped, who may read it, and when
 * it is reopened or rotated. The fixture points the home and support variables into a temporary
 * folder, and most tests use a clock that stands still, so whole files can be compared byte for
 * byte. Many tests write a line, change the file or its path behind the log's back, and write
 * again to see where the next line lands. Two counters from the platform layer show that this
 * following does not cost a full status read or a new open for each line.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Foundation/Clock.hpp"
#include "Foundation/TarnwickLog.hpp"
#include "Platform/FileIO.hpp"
#include "Platform/FileStatus.hpp"
#include "Support/TestVolumes.hpp"

namespace tarnwick {
namespace {

using test::exists;
using test::readText;
using test::ScopedEnv;
using test::TempDir;

// 2026-12-13T21:18:53.750Z: the fraction must be cut, not rounded.
constexpr double sampleTime = 1797196733.75;

std::shared_ptr<Clock> fixedClock() {
    return std::make_shared<VirtualClock>(sampleTime);
}

// The mask drops the file type and keeps the permission bits along with set-user-ID, set-group-ID
// and sticky, so an unexpected special bit fails the comparison too.
mode_t permissions(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// Returns -1 if the file cannot be examined, which keeps a missing file distinct from an empty
// one.
std::int64_t sizeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// Writes past the log under test, through a descriptor of its own. A failed ASSERT leaves only
// this helper, so the calling test carries on.
void append(const std::string& path, const std::string& bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
}

// A temporary home and support folder, and a time zone far from UTC so that a
// stamp in local time would show.
class TarnwickLogTest : public ::testing::Test {
protected:
    // Must stay the first member: the two variables and the log path below are initialised from it
    // in declaration order.
    TempDir root;
    ScopedEnv home{"HOME", root.path()};
    ScopedEnv support{"TARNWICK_SUPPORT_DIR", root.path() + "/support"};
    std::unique_ptr<ScopedEnv> tz;
    const std::string logPath = root.path() + "/support/tarnwick.log";
    // The 21 characters that start each line written at the fixed time: a 20-character stamp and
    // one space.
    const std::string line = "2026-12-13T21:18:53Z ";

    void SetUp() override {
        // Kiritimati is 14 hours ahead of UTC, so a local stamp of the sample time would read
        // 11:18:53 on the 14th instead of 21:18:53 on the 13th.
        tz = std::make_unique<ScopedEnv>("TZ", "Pacific/Kiritimati");
        // The C library keeps its own copy of the zone, and tzset makes it read TZ again. TearDown
        // does the same once the override is gone, so that later tests do not inherit the zone.
        tzset();
    }
    void TearDown() override {
        tz.reset();
        tzset();
    }
};

TEST_F(TarnwickLogTest, DefaultFileIsInTheSupportFolder) {
    EXPECT_EQ(TarnwickLog::url(), logPath);
    TarnwickLog log;
    EXPECT_EQ(log.fileURL(), logPath);
    TarnwickLog explicitLog(root.path() + "/elsewhere.log");
    EXPECT_EQ(explicitLog.fileURL(), root.path() + "/elsewhere.log");
    // Compares addresses, so both calls must return the same object and not merely equal ones.
    EXPECT_EQ(&TarnwickLog::shared(), &TarnwickLog::shared());
    EXPECT_EQ(TarnwickLog::shared().fileURL(), logPath);
    // 5 * 1024 * 1024 bytes.
    EXPECT_EQ(TarnwickLog::rotateLimit, 5'242'880);
}

TEST_F(TarnwickLogTest, FirstLineCreatesTheFolderAndAnOwnerOnlyFile) {
    TarnwickLog log(std::nullopt, fixedClock());
    EXPECT_FALSE(exists(logPath)) << "the constructor opens nothing";
    log.write("hello world");
    log.write("second line");
    EXPECT_EQ(readText(logPath), line + "hello world\n" + line + "second line\n");
    EXPECT_EQ(permissions(logPath), 0600u);
}

TEST_F(TarnwickLogTest, StampIsUtcToTheWholeSecond) {
    struct Case {
        double time;
        std::string stamp;
    };
    // The fraction is cut towards the past, not towards zero: -0.5 belongs to the last second of
    // 1969, where plain truncation would give 1970. The case 2147483648 is one more than a signed
    // 32-bit time can hold, and the last two are the first second of year 1 and the last of year
    // 9999.
    const std::vector<Case> cases = {
        {0, "1970-01-01T00:00:00Z"},
        {sampleTime, "2026-12-13T21:18:53Z"},
        {951868799.999, "2000-02-29T23:59:59Z"},
        {2147483648, "2038-01-19T03:14:08Z"},
        {-0.5, "1969-12-31T23:59:59Z"},
        {-62135596800, "0001-01-01T00:00:00Z"},
        {253402300799, "9999-12-31T23:59:59Z"},
    };
    for (const Case& c : cases) EXPECT_EQ(TarnwickLog::formatStamp(c.time), c.stamp);
}

TEST_F(TarnwickLogTest, LineBreaksInAMessageCannotForgeALine) {
    TarnwickLog log(std::nullopt, fixedClock());
    // Each line break must come out as a backslash and a letter, so the forged stamp stays in the
    // middle of one line.
    log.write("compressed /a\n2026-01-01T00:00:00Z compressed /usr/bin/x saved 1\r\nb");
    // An empty message still produces a line: the stamp, its space and the newline.
    log.write("");
    EXPECT_EQ(readText(logPath),
              line + "compressed /a\\n2026-01-01T00:00:00Z compressed /usr/bin/x saved 1\\r\\nb\n" + line + "\n");
}

TEST_F(TarnwickLogTest, DeletedFileIsCreatedAgainOwnerOnly) {
    TarnwickLog log(std::nullopt, fixedClock());
    log.write("one");
    ASSERT_EQ(::unlink(logPath.c_str()), 0);
    // The log may still hold the unlinked file open, where a write would succeed but be lost to
    // readers. The line has to go to a new file under the old name.
    log.write("two");
    EXPECT_EQ(readText(logPath), line + "two\n");
    EXPECT_EQ(permissions(logPath), 0600u);
}

TEST_F(TarnwickLogTest, MovedFileKeepsItsLinesAndANewFileTakesTheNext) {
    TarnwickLog log(std::nullopt, fixedClock());
    log.write("one");
    const std::string moved = root.path() + "/support/moved.log";
    ASSERT_EQ(::rename(logPath.c_str(), moved.c_str()), 0);
    log.write("two");
    EXPECT_EQ(readText(moved), line + "one\n");
    EXPECT_EQ(readText(logPath), line + "two\n");
}

TEST_F(TarnwickLogTest, FileReplacedUnderItsNameIsReopened) {
    TarnwickLog log(std::nullopt, fixedClock());
    log.write("one");
    const std::string other = test::makeFile(root.path() + "/support", "other", "old\n");
    // The name exists before and after the rename, so checking for existence is not enough: the
    // log has to notice that the name now leads to another file. The old content must survive,
    // which means the file is opened for appending and not truncated.
    ASSERT_EQ(::rename(other.c_str(), logPath.c_str()), 0);
    log.write("two");
    EXPECT_EQ(readText(logPath), "old\n" + line + "two\n");
}

TEST_F(TarnwickLogTest, LinesToAnOpenFileReadNoFullStatusOfIt) {
    TarnwickLog log(std::nullopt, fixedClock());
    log.write("one");
    // Read after the first line, so whatever opening the file costs is not counted.
    const std::uint64_t before = sys::testing::fullStatusReads();
    log.write("two");
    log.write("three");
    EXPECT_EQ(sys::testing::fullStatusReads(), before);
    EXPECT_EQ(readText(logPath), line + "one\n" + line + "two\n" + line + "three\n");
}

// A log named by a link is opened once for many lines, like any other, and
// still follows the link or its target when either is replaced, moved or
// deleted.
TEST_F(TarnwickLogTest, ALogNamedByALinkIsOpenedOnceAndFollowsItsLinkAndTarget) {
    const std::string folder = root.path() + "/support";
    const std::string target = root.path() + "/kept/target.log";
    const std::string other = root.path() + "/kept/other.log";
    const std::string moved = root.path() + "/kept/moved.log";
    struct Case {
        std::string name;
        // Run between the fourth and fifth lines. Here "first file" means the one that took the
        // first four.
        std::function<void()> change;
        // Where the second line goes, and what the first file keeps.
        std::string secondIn;
        // Empty means the first file no longer exists and is not checked. If it equals secondIn,
        // one file holds all five lines.
        std::string firstIn;
    };
    const std::vector<Case> cases = {
        {"untouched", [] {}, target, target},
        {"target deleted", [&] { ASSERT_EQ(::unlink(target.c_str()), 0); }, target, ""},
        {"target moved", [&] { ASSERT_EQ(::rename(target.c_str(), moved.c_str()), 0); }, target, moved},
        {"target replaced",
         [&] {
             append(other, "old\n");
             ASSERT_EQ(::rename(other.c_str(), target.c_str()), 0);
         },
         target, ""},
        {"link replaced",
         [&] {
             ASSERT_EQ(::symlink(other.c_str(), (folder + "/new").c_str()), 0);
             // rename acts on the link itself and does not follow it, so the log's name now leads
             // to the other file while the old target keeps its lines.
             ASSERT_EQ(::rename((folder + "/new").c_str(), logPath.c_str()), 0);
         },
         other, target},
        {"link deleted", [&] { ASSERT_EQ(::unlink(logPath.c_str()), 0); }, logPath, target},
        {"link moved", [&] { ASSERT_EQ(::rename(logPath.c_str(), (folder + "/moved").c_str()), 0); }, logPath, target},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ignored;
        // Every case starts from an empty tree, since the one before may have left moved files,
        // links or old content behind.
        std::filesystem::remove_all(folder, ignored);
        std::filesystem::remove_all(root.path() + "/kept", ignored);
        ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
        ASSERT_EQ(::mkdir((root.path() + "/kept").c_str(), 0700), 0);
        // The target does not exist yet, so the first line has to create it through the link.
        ASSERT_EQ(::symlink(target.c_str(), logPath.c_str()), 0);
        TarnwickLog log(std::nullopt, fixedClock());
        log.write("one");
        log.write("two");
        // Taken after two lines, so only the steady state is measured: the third and fourth must
        // open nothing.
        const std::uint64_t opens = sys::testing::ownFileOpens();
        log.write("three");
        log.write("four");
        EXPECT_EQ(sys::testing::ownFileOpens(), opens);
        c.change();
        log.write("five");
        const std::string before = line + "one\n" + line + "two\n" + line + "three\n" + line + "four\n";
        if (c.firstIn == c.secondIn) {
            EXPECT_EQ(readText(c.secondIn), before + line + "five\n");
            continue;
        }
        if (!c.firstIn.empty()) {
            EXPECT_EQ(readText(c.firstIn), before);
        }
        // Only the replacing target had content of its own. In the other cases the fifth line
        // begins a new file.
        const std::string kept = c.name == "target replaced" ? "old\n" : "";
        EXPECT_EQ(readText(c.secondIn), kept + line + "five\n");
    }
}

TEST_F(TarnwickLogTest, ExistingWiderFileIsNarrowedAndAppendedTo) {
    ASSERT_EQ(::mkdir((root.path() + "/support").c_str(), 0755), 0);
    test::makeFile(root.path() + "/support", "tarnwick.log", "earlier\n");
    // chmod is not subject to the umask, so the file is sure to start wider than 0600.
    ASSERT_EQ(::chmod(logPath.c_str(), 0644), 0);
    TarnwickLog log(std::nullopt, fixedClock());
    log.write("later");
    EXPECT_EQ(permissions(logPath), 0600u);
    EXPECT_EQ(readText(logPath), "earlier\n" + line + "later\n");
}

TEST_F(TarnwickLogTest, ChangedSupportFolderIsFollowedAtTheNextLine) {
    TarnwickLog log(std::nullopt, fixedClock());
    log.write("one");
    // The log was built without a path, so it must work out the location again for each line
    // instead of keeping the first answer.
    ScopedEnv moved("TARNWICK_SUPPORT_DIR", root.path() + "/other");
    log.write("two");
    EXPECT_EQ(readText(logPath), line + "one\n");
    EXPECT_EQ(readText(root.path() + "/other/tarnwick.log"), line + "two\n");
}

TEST_F(TarnwickLogTest, UnwritableLocationLosesTheLineAndRetriesLater) {
    const std::string blocker = test::makeFile(root.path(), "blocker", "x");
    TarnwickLog log(blocker + "/sub/x.log", fixedClock());
    log.write("lost");  // the folder cannot be made under a regular file
    EXPECT_FALSE(exists(blocker + "/sub/x.log"));
    ASSERT_EQ(::unlink(blocker.c_str()), 0);
    // With the regular file gone, the same log object creates both missing folders and the file.
    // The earlier line is not kept for later.
    log.write("kept");
    EXPECT_EQ(readText(blocker + "/sub/x.log"), line + "kept\n");
}

TEST_F(TarnwickLogTest, EchoWritesTheSameBytesToStandardOutputEvenWithoutAFile) {
    const std::string blocker = test::makeFile(root.path(), "blocker", "x");
    TarnwickLog log(blocker + "/x.log", fixedClock());
    EXPECT_FALSE(log.echo());
    log.setEcho(true);
    EXPECT_TRUE(log.echo());

    const std::string captured = root.path() + "/stdout";
    // Text still buffered in stdout would otherwise be flushed into the captured file while the
    // descriptor is redirected.
    fflush(stdout);
    int saved = ::dup(STDOUT_FILENO);
    int fd = ::open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_GE(::dup2(fd, STDOUT_FILENO), 0);
    // The file cannot be made under the blocker, so the echo is the only output. It has to reach
    // the descriptor before write returns, because the redirection ends right after.
    log.write("to the screen\nonly");
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    ::close(fd);
    EXPECT_EQ(readText(captured), line + "to the screen\\nonly\n");
}

TEST_F(TarnwickLogTest, RotatesOnlyAboveTheLimit) {
    TarnwickLog log(std::nullopt, fixedClock());
    log.write("first");  // keeps the file open across the rotation
    const std::int64_t limit = TarnwickLog::rotateLimit;
    const std::string rotatedPath = logPath + ".1";
    // Pads the file to exactly the limit: the first line takes 21 + 6 = 27 bytes, so 5242853 are
    // added.
    append(logPath, std::string(static_cast<std::size_t>(limit - sizeOf(logPath)), 'x'));
    ASSERT_EQ(sizeOf(logPath), 5'242'880);

    // A file of exactly the limit stays. One more byte, added below, is what makes it rotate.
    EXPECT_EQ(log.rotateIfLarge(limit, false), (TarnwickLog::Rotation{0, 0}));
    EXPECT_EQ(log.rotateIfLarge(limit, true), (TarnwickLog::Rotation{0, 0}));
    EXPECT_EQ(sizeOf(logPath), limit);
    EXPECT_FALSE(exists(rotatedPath));

    append(logPath, "y");
    test::makeFile(root.path() + "/support", "tarnwick.log.1", "older");
    // The result holds the size of the log and the size of the earlier rotated file it displaces:
    // 5242881 and the 5 bytes of "older". The dry run must report the same numbers as the real
    // rotation that follows.
    EXPECT_EQ(log.rotateIfLarge(limit, true), (TarnwickLog::Rotation{limit + 1, 5}));
    EXPECT_EQ(sizeOf(logPath), limit + 1) << "a dry run changes nothing";
    EXPECT_EQ(readText(rotatedPath), "older");

    EXPECT_EQ(log.rotateIfLarge(limit, false), (TarnwickLog::Rotation{limit + 1, 5}));
    EXPECT_FALSE(exists(logPath));
    EXPECT_EQ(sizeOf(rotatedPath), limit + 1);
    EXPECT_EQ(readText(rotatedPath).substr(0, line.size() + 6), line + "first\n");

    // The descriptor opened for the first line now belongs to the rotated file, so the log must
    // open a new one here.
    log.write("after");
    EXPECT_EQ(readText(logPath), line + "after\n");
    EXPECT_EQ(permissions(logPath), 0600u);
    EXPECT_EQ(sizeOf(rotatedPath), limit + 1) << "nothing more goes to the rotated file";
    EXPECT_EQ(log.rotateIfLarge(limit, false), (TarnwickLog::Rotation{0, 0}));
}

TEST_F(TarnwickLogTest, MissingLogIsNotRotated) {
    TarnwickLog log;
    // With a limit of 0 a file of any content would be large enough, so only its absence explains
    // the zero result.
    EXPECT_EQ(log.rotateIfLarge(0, false), (TarnwickLog::Rotation{0, 0}));
    EXPECT_FALSE(exists(logPath + ".1"));
}

TEST_F(TarnwickLogTest, LinesFromManyThreadsNeverInterleave) {
    TarnwickLog log(std::nullopt, fixedClock());
    constexpr int threads = 8;
    constexpr int perThread = 200;
    const std::string payload(300, 'p');
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            for (int i = 0; i < perThread; ++i) log.write(std::to_string(t) + " " + payload);
        });
    for (auto& w : workers) w.join();

    const std::string text = readText(logPath);
    std::vector<int> counts(threads, 0);
    std::size_t start = 0;
    int lines = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        // Text without a closing newline would be a torn last line.
        ASSERT_NE(end, std::string::npos);
        std::string got = text.substr(start, end - start);
        ASSERT_EQ(got.substr(0, line.size()), line);
        // Reads the thread number as a single digit, so the test holds for at most ten threads.
        int t = got[line.size()] - '0';
        ASSERT_GE(t, 0);
        ASSERT_LT(t, threads);
        EXPECT_EQ(got, line + std::to_string(t) + " " + payload);
        ++counts[static_cast<std::size_t>(t)];
        ++lines;
        start = end + 1;
    }
    EXPECT_EQ(lines, threads * perThread);
    // The total alone could hide a line lost by one thread and doubled by another.
    for (int c : counts) EXPECT_EQ(c, perThread);
}

}  // namespace
}  // namespace tarnwick
