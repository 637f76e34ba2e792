#include "CliFixture.hpp"

#include <ctime>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <linux/btrfs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "Foundation/FileFacts.hpp"
#include "Foundation/FileOperations.hpp"
#include "Foundation/Journal.hpp"
#include "Foundation/JournalLockedError.hpp"
#include "Foundation/OperationStep.hpp"
#include "Platform/NativeCompression.hpp"
#include "Platform/Sys.hpp"
#include "Store/StateStore.hpp"
#include "Support/JournalVolumeTest.hpp"

namespace tarnwick::test {
namespace {

const std::string closing =
    "Tarnwick waits longer before it compresses a restored file again. Add a skip rule to keep a folder uncompressed.";

std::vector<std::uint8_t> compressibleBytes(std::size_t size, char seed) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>("tarnwick cold line\n"[i % 19] + seed);
    return bytes;
}

class DecompressCommand : public CliTest {
protected:
    // Compresses the file through the same journal the tool uses.
    void compress(const std::string& path) {
        FileOperations ops(std::make_shared<Journal>(support + "/journal"));
        auto outcome = ops.compress(path, CompressOptions{});
        ASSERT_EQ(outcome.kind(), OperationOutcome::Kind::compressed) << outcome;
        ASSERT_TRUE(FileFacts::read(path).isCompressed());
    }
};

TEST_F(DecompressCommand, RestoresEveryCompressedFileBelowAFolderByteForByte) {
    TARNWICK_REQUIRE_BTRFS(volume);
    moveSupportTo(volume / "support");
    const std::string folder = volume / "chosen";
    std::filesystem::create_directories(folder + "/nested");
    const auto first = compressibleBytes(200000, 0), second = compressibleBytes(40000, 1);
    const auto plainBytes = compressibleBytes(30000, 2);
    const std::string a = makeFile(folder, "a.txt", first);
    const std::string b = makeFile(folder + "/nested", ".hidden.log", second);
    const std::string plain = makeFile(folder, "plain.txt", plainBytes);
    ASSERT_EQ(::symlink(a.c_str(), (folder + "/link").c_str()), 0);
    compress(a);
    compress(b);

    // The folder, and one plain file named again: it counts twice.
    auto result = ToolProcess::run({"decompress", folder, plain});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "2 files restored to plain data.\n2 files were not compressed.\n" + closing + "\n");
    EXPECT_TRUE(result.err.empty()) << result.err;
    for (const auto& [path, bytes] : {std::pair{a, first}, std::pair{b, second}, std::pair{plain, plainBytes}}) {
        EXPECT_FALSE(FileFacts::read(path).isCompressed()) << path;
        EXPECT_EQ(readRaw(path), bytes) << path;  // plain data for every reader, not only through the layer
    }
    EXPECT_TRUE(Journal(support + "/journal").pending().empty());
}

// What the user sees with stat and getfattr after tarnwick decompress on
// btrfs: a sparse file keeps its holes, no attribute of ours stays (an old
// record of an earlier version goes), and the modification and birth times
// are the file's own.
TEST_F(DecompressCommand, ASparseFileKeepsItsAllocationDatesAndNoAttributeOfOurs) {
    TARNWICK_REQUIRE_BTRFS(volume);
    moveSupportTo(volume / "support");
    const std::string path = volume / "disk.img";
    const std::int64_t size = 40 << 20;
    std::vector<std::uint8_t> expected(static_cast<std::size_t>(size), 0);
    {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, size), 0);
        for (int i = 0; i < 4; ++i) {
            const auto bytes = compressibleBytes(1 << 20, static_cast<char>(i));
            const std::int64_t at = std::int64_t{i} * (10 << 20);
            ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), at), static_cast<ssize_t>(bytes.size()));
            std::copy(bytes.begin(), bytes.end(), expected.begin() + at);
        }
        ::fsync(fd);
        ::close(fd);
    }
    compress(path);
    {
        ScopedEmulatedCompression emulated;  // what an earlier version wrote
        ASSERT_EQ(sys::setAddedTime(path, sys::Timespec{1000000000, 0}), 0);
    }
    const auto statxOf = [&path] {
        struct statx sx {};
        EXPECT_EQ(::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &sx), 0);
        return sx;
    };
    const struct statx before = statxOf();

    auto result = ToolProcess::run({"decompress", path});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "1 file restored to plain data.\n" + closing + "\n");
    const struct statx after = statxOf();
    EXPECT_LE(static_cast<std::int64_t>(after.stx_blocks) * 512, 5 << 20) << "the holes stay holes";
    EXPECT_EQ(after.stx_mtime.tv_sec, before.stx_mtime.tv_sec);
    EXPECT_EQ(after.stx_mtime.tv_nsec, before.stx_mtime.tv_nsec);
    EXPECT_EQ(after.stx_btime.tv_sec, before.stx_btime.tv_sec);
    EXPECT_EQ(after.stx_btime.tv_nsec, before.stx_btime.tv_nsec);
    std::vector<char> names(65536, 0);
    const ssize_t n = ::llistxattr(path.c_str(), names.data(), names.size());
    ASSERT_GE(n, 0);
    for (ssize_t i = 0; i < n; i += static_cast<ssize_t>(std::strlen(names.data() + i)) + 1) {
        EXPECT_NE(std::string(names.data() + i).rfind("user.tarnwick.", 0), 0u) << names.data() + i;
    }
    EXPECT_FALSE(FileFacts::read(path).isCompressed());
    EXPECT_EQ(readRaw(path), expected);
}

// Whether the kernel can rewrite a file's extents plain in place (the
// defragment's no-compression flag, Linux 6.17 and later).
bool kernelRewritesPlain(const std::string& folder) {
    const std::string path = makeFile(folder, "probe.txt", compressibleBytes(1 << 20, 3));
    if (!compressNatively(path)) return false;
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    struct btrfs_ioctl_defrag_range_args args {};
    args.len = 1 << 20;
    args.flags = 8;
    const bool done = fd >= 0 && ::ioctl(fd, BTRFS_IOC_DEFRAG_RANGE, &args) == 0;
    if (fd >= 0) ::close(fd);
    ::unlink(path.c_str());
    return done;
}

// tarnwick decompress rewrites a file in place as compression does: where
// the kernel writes extents plain, no date of the file moves, its change
// time included, which backups go by; elsewhere the clone writes it back
// and only the change time moves.
TEST_F(DecompressCommand, ARestoredFileKeepsItsChangeTimeWhereTheKernelRewritesPlain) {
    TARNWICK_REQUIRE_BTRFS(volume);
    moveSupportTo(volume / "support");
    const auto bytes = compressibleBytes(3 << 20, 4);
    const std::string path = makeFile(volume.path(), "backed-up.log", bytes);
    compress(path);
    const auto statxOf = [&path] {
        struct statx sx {};
        EXPECT_EQ(::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &sx), 0);
        return sx;
    };
    const struct statx before = statxOf();
    ::usleep(20000);
    auto result = ToolProcess::run({"decompress", path});
    EXPECT_EQ(result.status, 0) << result.err;
    const struct statx after = statxOf();
    EXPECT_FALSE(FileFacts::read(path).isCompressed());
    EXPECT_EQ(readRaw(path), bytes);
    EXPECT_EQ(after.stx_mtime.tv_sec, before.stx_mtime.tv_sec);
    EXPECT_EQ(after.stx_mtime.tv_nsec, before.stx_mtime.tv_nsec);
    const bool sameChange =
        after.stx_ctime.tv_sec == before.stx_ctime.tv_sec && after.stx_ctime.tv_nsec == before.stx_ctime.tv_nsec;
    EXPECT_EQ(sameChange, kernelRewritesPlain(volume.path()));
}

// A restored file no longer counts as saved: its record in the state store
// says so, and holds the back-off the closing words promise, so the next
// watch neither counts it nor compresses it again at once. A file restored
// that the store never counted gets the same back-off.
TEST_F(DecompressCommand, ARestoredFileLeavesTheSavedTotalAndWaitsLonger) {
    TARNWICK_REQUIRE_BTRFS(volume);
    moveSupportTo(volume / "support");
    const std::string counted = makeFile(volume.path(), "counted.log", compressibleBytes(400000, 7));
    const std::string uncounted = makeFile(volume.path(), "uncounted.log", compressibleBytes(300000, 8));
    compress(counted);
    compress(uncounted);
    const auto before = static_cast<std::int64_t>(std::time(nullptr));
    {
        StateStore store(support + "/state.sqlite");
        store.markCompressed(counted, 250000);
        ASSERT_EQ(store.totals().savedBytes, 250000);
    }

    auto result = ToolProcess::run({"decompress", counted, uncounted});
    ASSERT_EQ(result.status, 0) << result.err;
    ASSERT_EQ(result.out, "2 files restored to plain data.\n" + closing + "\n");

    StateStore store(support + "/state.sqlite");
    EXPECT_EQ(store.totals().savedBytes, 0);
    EXPECT_EQ(store.totals().compressed, 0);
    for (const auto& path : {counted, uncounted}) {
        EXPECT_FALSE(store.isTrackedCompressed(path)) << path;
        const auto row = store.file(path);
        ASSERT_TRUE(row) << path;
        EXPECT_EQ(row->savedBytes, 0) << path;
        // A day at least, as a file that churned once.
        EXPECT_GE(row->backoffUntil, before + 86400) << path;
    }
}

TEST_F(DecompressCommand, RelativePathsAreTakenFromTheWorkingFolder) {
    TARNWICK_REQUIRE_BTRFS(volume);
    moveSupportTo(volume / "support");
    const auto bytes = compressibleBytes(50000, 3);
    const std::string path = makeFile(volume.path(), "here.txt", bytes);
    compress(path);
    auto result = ToolProcess::run({"decompress", "./here.txt"}, volume.path());
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "1 file restored to plain data.\n" + closing + "\n");
    EXPECT_EQ(readRaw(path), bytes);
}

// The summary ends with its advice also when no file was restored.
TEST_F(DecompressCommand, PlainFilesAreCountedAndDevicesAreNamedAsSkipped) {
    const std::string plain = makeFile(home.path(), "plain.txt", "plain text");
    auto result = ToolProcess::run({"decompress", plain});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "0 files restored to plain data.\n1 file was not compressed.\nTarnwick waits longer before it "
                          "compresses a restored file again. Add a skip rule to keep a folder uncompressed.\n");

    result = ToolProcess::run({"decompress", "/dev/null"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.out.find(" decompress: /dev/null: not a regular file, skipped\n"), std::string::npos)
        << result.out;
    EXPECT_NE(result.out.find("0 files restored to plain data.\n1 was skipped: not a regular file.\n"),
              std::string::npos)
        << result.out;
    EXPECT_EQ(result.out.find("not compressed"), std::string::npos) << result.out;
}

TEST_F(DecompressCommand, AFileThatCannotBeRestoredIsLoggedCountedAndFails) {
    const std::string missing = home / "missing.txt";
    auto result = ToolProcess::run({"decompress", missing});
    EXPECT_EQ(result.status, 1);
    // The log line comes first (echoed), then the tally.
    EXPECT_NE(result.out.find(" decompress: " + missing + ": "), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("0 files restored to plain data.\n1 could not be restored; see the log.\n"),
              std::string::npos)
        << result.out;
    auto logBytes = readRaw(support + "/tarnwick.log");
    EXPECT_NE(std::string(logBytes.begin(), logBytes.end()).find(" decompress: " + missing + ": "), std::string::npos);
}

// A state database that cannot be opened stops no restore: the user is
// told in words what it means and what to do, the database's own text after.
TEST_F(DecompressCommand, AStateDatabaseThatCannotBeOpenedIsSaidInWords) {
    ASSERT_EQ(::mkdir((support + "/state.sqlite").c_str(), 0700), 0);
    const std::string plain = makeFile(home.path(), "plain.txt", "plain text");
    auto result = ToolProcess::run({"decompress", plain});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "0 files restored to plain data.\n1 file was not compressed.\n" + closing + "\n");
    const std::string said = "the state database could not be opened, so Tarnwick will not wait longer before it "
                             "compresses the restored files again; add a skip rule to keep them uncompressed (";
    EXPECT_EQ(result.err.rfind("tarnwick decompress: " + said, 0), 0u) << result.err;
    EXPECT_TRUE(result.err.ends_with(")\n")) << result.err;
    auto logBytes = readRaw(support + "/tarnwick.log");
    EXPECT_NE(std::string(logBytes.begin(), logBytes.end()).find(" decompress: " + said), std::string::npos);
}

TEST_F(DecompressCommand, ABusyJournalStopsTheRunWithTheLockMessage) {
    TARNWICK_REQUIRE_BTRFS(volume);
    moveSupportTo(volume / "support");
    const auto bytes = compressibleBytes(50000, 4);
    const std::string path = makeFile(volume.path(), "busy.txt", bytes);
    compress(path);
    Journal held(support + "/journal");
    held.acquire();  // as a running watch would

    auto result = ToolProcess::run({"decompress", path});
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(result.out.empty()) << result.out;
    EXPECT_EQ(result.err, "tarnwick decompress: " + std::string(JournalLockedError(support + "/journal").what()) + "\n");
    EXPECT_TRUE(FileFacts::read(path).isCompressed());
}

// A compression killed halfway leaves a journal entry: decompress settles it
// first and says so, then restores what is compressed; no entry or clone
// stays and every file reads as before.
TEST_F(DecompressCommand, AnInterruptedCompressionIsRecoveredBeforeRestoring) {
    TARNWICK_REQUIRE_BTRFS(volume);
    moveSupportTo(volume / "support");
    const std::string folder = volume / "chosen";
    std::filesystem::create_directories(folder);
    const auto killedBytes = compressibleBytes(300000, 5), doneBytes = compressibleBytes(100000, 6);
    const std::string killed = makeFile(folder, "killed.txt", killedBytes);
    const std::string done = makeFile(folder, "done.txt", doneBytes);
    compress(done);
    auto journal = std::make_shared<Journal>(support + "/journal");
    ASSERT_NO_FATAL_FAILURE(compressCrashingAt(journal, killed, OperationStep::afterFullSync));
    ASSERT_FALSE(journal->pending().empty());

    auto result = ToolProcess::run({"decompress", folder});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out.rfind("Recovered an interrupted compression: " + killed + " (", 0), 0u) << result.out;
    EXPECT_TRUE(journal->pending().empty());
    EXPECT_EQ(journalFiles(*journal), std::set<std::string>{});
    for (const auto& [path, bytes] : {std::pair{killed, killedBytes}, std::pair{done, doneBytes}}) {
        EXPECT_FALSE(FileFacts::read(path).isCompressed()) << path;
        EXPECT_EQ(readRaw(path), bytes) << path;
    }
}

// The compression of a file the run does not restore, interrupted once the
// kernel rewrote it: recovery finds it done and the store counts it, as the
// engine's own recovery would. Where the kernel's rewrite stopped part way
// (as it does under memory pressure) the file keeps its old extents beside
// the new ones: recovery drops the attempt as the compression itself would,
// gives the file its old extents back and counts nothing.
TEST_F(DecompressCommand, ACompressionRecoveryFindsDoneIsCounted) {
    TARNWICK_REQUIRE_BTRFS(volume);
    moveSupportTo(volume / "support");
    struct Case {
        const char* name;
        std::optional<std::int64_t> rewriteStop;
        OperationStep crashAt;
        bool counted;
    };
    // Killed once the rewrite rounds are over, the file is wholly rewritten
    // however the kernel went about it.
    for (const Case& c : {Case{"rewritten whole", std::nullopt, OperationStep::beforeStamp, true},
                          Case{"stopped part way", std::int64_t{128} << 10, OperationStep::afterFullSync, false}}) {
        SCOPED_TRACE(c.name);
        const std::filesystem::path folder = volume / c.name;
        std::filesystem::create_directories(folder / "kept");
        std::filesystem::create_directories(folder / "chosen");
        const auto killedBytes = compressibleBytes(300000, 5);
        const std::string killed = makeFile(folder / "kept", "killed.txt", killedBytes);
        const std::string chosen = makeFile(folder / "chosen", "chosen.txt", compressibleBytes(100000, 6));
        compress(chosen);
        auto journal = std::make_shared<Journal>(support + "/journal");
        sys::testing::stopRewritesAt(c.rewriteStop);
        compressCrashingAt(journal, killed, c.crashAt);
        sys::testing::stopRewritesAt(std::nullopt);
        ASSERT_FALSE(journal->pending().empty());

        auto result = ToolProcess::run({"decompress", folder / "chosen"});
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out.rfind("Recovered an interrupted compression: " + killed + " (", 0), 0u) << result.out;
        EXPECT_TRUE(journal->pending().empty());
        EXPECT_EQ(readRaw(killed), killedBytes);
        EXPECT_EQ(FileFacts::read(killed).isCompressed(), c.counted);
        StateStore store(support + "/state.sqlite");
        EXPECT_EQ(store.isTrackedCompressed(killed), c.counted);
        const auto row = store.file(killed);
        EXPECT_EQ(row && row->savedBytes > 0, c.counted);
        if (c.counted) {
            EXPECT_GT(store.totals().savedBytes, 0);
        }
    }
}

}  // namespace
}  // namespace tarnwick::test
