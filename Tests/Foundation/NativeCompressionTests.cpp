#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <optional>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <linux/fs.h>
#include <sstream>
#include <thread>
#include <chrono>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "Codec/NativeDiskEstimate.hpp"
#include "Foundation/FileOperations.hpp"
#include "Foundation/JournalUnavailable.hpp"
#include "Platform/PosixError.hpp"
#include "Platform/Sys.hpp"
#include "Settings/Eligibility.hpp"
#include "Support/CachedPages.hpp"
#include "Support/JournalVolumeTest.hpp"
#include "Support/LoopVolume.hpp"
#include "Support/OtherUser.hpp"
#include "Support/TestVolumes.hpp"

using namespace tarnwick;
using tarnwick::test::compressCrashingAt;
using tarnwick::test::journalFiles;
using tarnwick::test::JournalVolumeTest;
using tarnwick::test::LoopVolume;
using tarnwick::test::makeFlushedFile;
using tarnwick::test::NativeJournalTest;
using tarnwick::test::readRaw;
using tarnwick::test::runningInCI;
using tarnwick::test::seededBytes;
using tarnwick::test::TempDir;
using Action = RecoveryReport::Action;

namespace {

std::vector<std::uint8_t> textBytes(std::size_t size, std::uint64_t seed) {
    std::vector<std::uint8_t> out;
    out.reserve(size);
    for (std::size_t i = 0; out.size() < size; ++i) {
        const std::string line = "record " + std::to_string((i * 7919 + seed) % 1000) + " of a plain text document\n";
        for (char c : line) {
            if (out.size() == size) break;
            out.push_back(static_cast<std::uint8_t>(c));
        }
    }
    return out;
}

// Random hex digits: about half their blocks once compressed.
std::vector<std::uint8_t> hexDigits(std::size_t size, std::uint64_t seed) {
    auto out = seededBytes(size, seed);
    for (auto& b : out) b = static_cast<std::uint8_t>("0123456789abcdef"[b % 16]);
    return out;
}

// Text, then random bytes: btrfs keeps the random pieces plain.
std::vector<std::uint8_t> mixedBytes(std::size_t textSize, std::size_t randomSize, std::uint64_t seed) {
    auto out = textBytes(textSize, seed);
    const auto noise = seededBytes(randomSize, seed);
    out.insert(out.end(), noise.begin(), noise.end());
    return out;
}

// Data at their offsets in a file of some length, holes between them.
using DataAt = std::vector<std::pair<std::int64_t, std::vector<std::uint8_t>>>;

// What such a file reads: its holes as zeros.
std::vector<std::uint8_t> withHoles(std::int64_t size, const DataAt& data) {
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size), 0);
    for (const auto& [at, part] : data) std::copy(part.begin(), part.end(), bytes.begin() + at);
    return bytes;
}

// Makes such a file, flushed: only the data is written, the rest stays holes.
void writeWithHoles(const std::string& path, std::int64_t size, const DataAt& data) {
    sys::UniqueFd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    ASSERT_TRUE(out);
    ASSERT_EQ(::ftruncate(out.get(), size), 0);
    for (const auto& [at, part] : data) {
        ASSERT_EQ(::pwrite(out.get(), part.data(), part.size(), at), static_cast<ssize_t>(part.size()));
    }
    ASSERT_EQ(::fsync(out.get()), 0);
}

std::string commandOutput(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return out;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    ::pclose(pipe);
    return out;
}

// compsize's disk usage and uncompressed bytes of a tree (-b: in bytes).
struct CompsizeTotal {
    std::int64_t disk = 0;
    std::int64_t uncompressed = 0;
};
std::optional<CompsizeTotal> compsize(const std::string& path) {
    std::istringstream out(commandOutput("compsize -b '" + path + "' 2>&1"));
    std::string line;
    while (std::getline(out, line)) {
        std::istringstream fields(line);
        std::string type, percent;
        CompsizeTotal total;
        if (fields >> type >> percent >> total.disk >> total.uncompressed && type == "TOTAL") return total;
    }
    return std::nullopt;
}

std::string sha256sum(const std::string& path) {
    const std::string out = commandOutput("sha256sum < '" + path + "'");
    return out.substr(0, out.find(' '));
}

std::optional<std::int64_t> exactDiskBytes(const std::string& path) {
    sys::UniqueFd fd(sys::open(path, O_RDONLY));
    if (!fd) return std::nullopt;
    return sys::exactDiskBytes(fd.get());
}

// The attributes of ours a file carries.
std::vector<std::string> ownAttributes(const std::string& path) {
    std::vector<char> names(65536, 0);
    const ssize_t n = ::llistxattr(path.c_str(), names.data(), names.size());
    std::vector<std::string> own;
    for (ssize_t i = 0; i < n; i += static_cast<ssize_t>(std::strlen(names.data() + i)) + 1) {
        if (std::string(names.data() + i).rfind("user.tarnwick.", 0) == 0) own.emplace_back(names.data() + i);
    }
    return own;
}

class NativeCompressionTest : public NativeJournalTest {
protected:
    // Compresses a small tree and checks that every program reads each file
    // as before, with its inode, size, mode, dates and no attribute of ours.
    // With `measured`, what the operations count as saved is also what
    // compsize shows.
    void compressedFilesReadTheSame(bool measured) {
        ASSERT_TRUE(sys::supportsCompression(dir_->path()));
        const std::string tree = (*dir_) / "tree";
        std::filesystem::create_directories(tree + "/deeper");
        const std::vector<std::pair<std::string, std::vector<std::uint8_t>>> files = {
            {"report.txt", textBytes(700000, 1)},
            {"deeper/mixed.dat", mixedBytes(400000, 300000, 2)},
            {"deeper/notes.log", textBytes(90000, 3)},
        };
        std::vector<std::string> paths, sums;
        for (const auto& [name, bytes] : files) {
            paths.push_back(makeFlushedFile(tree, name, bytes));
            sums.push_back(sha256sum(paths.back()));
        }
        std::vector<sys::FileStatus> before(paths.size());
        for (std::size_t i = 0; i < paths.size(); ++i) ASSERT_EQ(sys::stat(paths[i], &before[i]), 0);
        const auto usageBefore = measured ? compsize(tree) : std::nullopt;
        if (measured) {
            ASSERT_TRUE(usageBefore.has_value()) << "compsize gave no total";
        }

        FileOperations operations(journal_);
        std::int64_t saved = 0;
        for (const auto& path : paths) {
            const auto outcome = operations.compress(path, CompressOptions{});
            ASSERT_EQ(outcome.kind(), OperationOutcome::Kind::compressed) << path << ": " << outcome;
            saved += outcome.bytes();
        }
        EXPECT_GT(saved, 0);

        for (std::size_t i = 0; i < paths.size(); ++i) {
            SCOPED_TRACE(paths[i]);
            EXPECT_TRUE(FileFacts::read(paths[i]).isCompressed());
            EXPECT_EQ(readRaw(paths[i]), files[i].second);  // plain reads, no Tarnwick code in the path
            EXPECT_EQ(sha256sum(paths[i]), sums[i]);
            sys::FileStatus after;
            ASSERT_EQ(sys::stat(paths[i], &after), 0);
            EXPECT_EQ(after.ino, before[i].ino);
            EXPECT_EQ(after.size, before[i].size);
            EXPECT_EQ(after.mode, before[i].mode);
            EXPECT_EQ(after.modified, before[i].modified);
            EXPECT_EQ(sys::listxattr(paths[i], nullptr, 0, sys::xattrNoFollow), 0) << "no attribute of ours is left";
        }
        EXPECT_TRUE(journalFiles(*journal_).empty());
        if (!measured) return;

        const auto usageAfter = compsize(tree);
        ASSERT_TRUE(usageAfter.has_value());
        EXPECT_LT(usageAfter->disk, usageBefore->disk);
        EXPECT_EQ(usageAfter->uncompressed, usageBefore->uncompressed);
        const std::int64_t compsizeSaved = usageBefore->disk - usageAfter->disk;
        EXPECT_NEAR(static_cast<double>(saved), static_cast<double>(compsizeSaved), 0.03 * compsizeSaved)
            << "engine " << saved << ", compsize " << compsizeSaved;
    }

    // Their disk bytes are compared only where they can be read (root).
    void expectPartWayRewriteNotCounted();
    void expectLostEntryDropsTheAttempt();
    void expectAnAppendAfterTheRewriteStays(std::size_t size, bool uncached);
    void expectTextAfterAPlainPieceRewritten(bool measured);
};

// compsize and the exact figure read btrfs's extent items, which needs root.
class NativeCompressionAsRoot : public NativeCompressionTest {
protected:
    void SetUp() override {
        TARNWICK_REQUIRE_ROOT("reading btrfs's extent items (compsize, the exact figure)");
        NativeCompressionTest::SetUp();
    }
};

TEST_F(NativeCompressionTest, CompressedFilesReadTheSameInEveryProgram) { compressedFilesReadTheSame(false); }

// The right to read the exact figure is told without reading it, and agrees
// with a reading of it: as root and as an ordinary user.
void checkExactFigureRightAgreesWithAReading(const std::string& folder) {
    const std::string path = makeFlushedFile(folder, "right.bin", seededBytes(100000, 3));
    const bool readable = exactDiskBytes(path).has_value();
    EXPECT_EQ(sys::mayReadExactDiskBytes(), readable);
    EXPECT_EQ(readable, ::geteuid() == 0);
}

TEST_F(NativeCompressionTest, TheRightToReadTheExactFigureAgreesWithAReading) {
    checkExactFigureRightAgreesWithAReading(dir_->path());
}

TEST_F(NativeCompressionAsRoot, TheRightToReadTheExactFigureAgreesWithAReading) {
    checkExactFigureRightAgreesWithAReading(dir_->path());
}

TEST_F(NativeCompressionAsRoot, CompressedFilesReadTheSameInEveryProgramAndSaveWhatCompsizeShows) {
    compressedFilesReadTheSame(true);
}

// Bytes another program wrote to a compressed file and the kernel has not
// written back yet have no extent item, though their blocks count already:
// what the file saves is the same before and after their write-back.
TEST_F(NativeCompressionAsRoot, BytesNotYetWrittenBackCountAsPlainInTheSaving) {
    FileOperations operations(journal_);
    const std::string path = makeFlushedFile(dir_->path(), "growing.log", textBytes(1 << 20, 25));
    ASSERT_EQ(operations.compress(path, CompressOptions{}).kind(), OperationOutcome::Kind::compressed);
    const auto more = textBytes(3 << 20, 26);
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, more.data(), more.size()), static_cast<ssize_t>(more.size()));
    const auto savedNow = [&] {
        sys::UniqueFd reader(sys::open(path, O_RDONLY));
        return FileOperations::savedBytes(reader.get(), FileFacts::read(reader.get()));
    };
    const std::int64_t beforeWriteBack = savedNow();
    ASSERT_EQ(::fsync(fd), 0);
    ::close(fd);
    const std::int64_t afterWriteBack = savedNow();
    EXPECT_GT(afterWriteBack, 0);
    EXPECT_EQ(beforeWriteBack, afterWriteBack);
}

TEST_F(NativeCompressionAsRoot, EstimateIsWithinThreePercentOfTheExactFigure) {
    const std::vector<std::vector<std::uint8_t>> corpus = {
        textBytes(1 << 20, 4), mixedBytes(300000, 500000, 5), textBytes(150000, 6), mixedBytes(1 << 20, 131072, 7),
        seededBytes(400000, 8)};
    // A plain file takes its length rounded up to blocks.
    const std::string plain = makeFlushedFile(dir_->path(), "plain.bin", seededBytes(100000, 9));
    EXPECT_EQ(exactDiskBytes(plain), 102400);

    std::int64_t estimated = 0, exact = 0;
    for (std::size_t i = 0; i < corpus.size(); ++i) {
        const std::string path = makeFlushedFile(dir_->path(), "corpus-" + std::to_string(i), corpus[i]);
        sys::UniqueFd fd(sys::open(path, O_RDWR));
        ASSERT_EQ(sys::compressInPlace(fd.get()), 0) << path;
        const auto measured = sys::exactDiskBytes(fd.get());
        ASSERT_TRUE(measured.has_value()) << path;
        estimated += codec::NativeDiskEstimate::diskBytes(corpus[i]);
        exact += *measured;
    }
    EXPECT_LT(exact, 3 << 20);
    EXPECT_NEAR(static_cast<double>(estimated), static_cast<double>(exact), 0.03 * static_cast<double>(exact))
        << "estimate " << estimated << ", exact " << exact;
}

TEST_F(NativeCompressionTest, FilesThatAreNotToBeCompressedAreLeftAlone) {
    FileOperations operations(journal_);
    // A reflink copy shares its blocks with the original.
    const auto bytes = textBytes(300000, 10);
    const std::string original = makeFlushedFile(dir_->path(), "original.txt", bytes);
    const std::string copy = (*dir_) / "copy.txt";
    {
        sys::UniqueFd from(sys::open(original, O_RDONLY));
        const int to = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        ASSERT_GE(to, 0);
        ASSERT_EQ(::ioctl(to, FICLONE, from.get()), 0);
        ::close(to);
    }
    EXPECT_EQ(operations.compress(copy, CompressOptions{}), OperationOutcome::skipped(SkipReason::sharesBlocks));
    sys::CloneFacts facts;
    ASSERT_EQ(sys::cloneFacts(copy, &facts), 0);
    EXPECT_TRUE(facts.extFlags & sys::EF_SHARES_ALL_BLOCKS) << "the copy still shares every block";

    // Random data: the sample already says it does not compress.
    const std::string noise = makeFlushedFile(dir_->path(), "noise.bin", seededBytes(300000, 11));
    EXPECT_EQ(operations.compress(noise, CompressOptions{}), OperationOutcome::skipped(SkipReason::incompressible));
    EXPECT_FALSE(FileFacts::read(noise).isCompressed());

    // Compressed already: passed by.
    const std::string done = makeFlushedFile(dir_->path(), "done.txt", textBytes(200000, 12));
    ASSERT_EQ(operations.compress(done, CompressOptions{}).kind(), OperationOutcome::Kind::compressed);
    EXPECT_EQ(operations.compress(done, CompressOptions{}), OperationOutcome::skipped(SkipReason::alreadyCompressed));
    EXPECT_TRUE(journalFiles(*journal_).empty());
}

// The sample is the kernel's own estimate of the first piece: a file it
// would keep plain is passed by before any clone or journal entry is made,
// with one piece encoded.
TEST_F(NativeCompressionTest, TheSampleIsTheKernelsEstimateAndPassesAnIncompressibleFileByBeforeAnyClone) {
    std::vector<OperationStep> steps;
    FileOperations operations(journal_, [&steps](OperationStep step) { steps.push_back(step); });
    const std::string noise = makeFlushedFile(dir_->path(), "noise.bin", seededBytes(300000, 31));
    const std::uint64_t before = codec::NativeDiskEstimate::testing::encodedBytes();
    EXPECT_EQ(operations.compress(noise, CompressOptions{}), OperationOutcome::skipped(SkipReason::incompressible));
    EXPECT_EQ(codec::NativeDiskEstimate::testing::encodedBytes() - before, codec::NativeDiskEstimate::pieceBytes);
    EXPECT_TRUE(steps.empty()) << "reached " << toString(steps.front());
    EXPECT_TRUE(journalFiles(*journal_).empty());
    EXPECT_FALSE(FileFacts::read(noise).isCompressed());
}

// The comparison takes the sample's figure for the first piece instead of
// encoding it again, whether the sample was the compression's own or its
// caller's, but only while the file shows the status it was sampled at: a
// file written since is estimated from the bytes it holds now. Without the
// right to read the exact figure each byte is encoded once and the saving
// told is the estimate; with it the first piece alone proves the saving.
TEST_F(NativeCompressionTest, TheFirstPieceIsEncodedOnceAndOnlyTheBytesSampledTakeTheSamplesFigure) {
    // A first piece of hex digits, which takes about half its blocks, then text.
    auto bytes = textBytes(300000, 32);
    const auto digits = hexDigits(codec::NativeDiskEstimate::pieceBytes, 32);
    std::copy(digits.begin(), digits.end(), bytes.begin());
    const auto piece = static_cast<std::int64_t>(codec::NativeDiskEstimate::pieceBytes);
    const auto size = static_cast<std::int64_t>(bytes.size());
    const bool exact = sys::mayReadExactDiskBytes();
    enum class Sample { own, caller, callerThenWritten };
    struct Case {
        Sample sample;
        // Bytes encoded by the compression after the caller's sample, without
        // and with the right to read the exact figure.
        std::int64_t estimated, exactRight;
    };
    const std::vector<Case> cases = {
        {Sample::own, size, piece},
        {Sample::caller, size - piece, 0},
        {Sample::callerThenWritten, size, piece},
    };
    FileOperations operations(journal_);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(i);
        auto expected = bytes;
        const std::string path = makeFlushedFile(dir_->path(), "piece-" + std::to_string(i) + ".txt", bytes);
        CompressOptions options;
        if (c.sample != Sample::own) {
            sys::UniqueFd fd(sys::open(path, O_RDWR));
            sys::FileStamp stamp;
            ASSERT_EQ(sys::fstamp(fd.get(), &stamp), 0);
            std::optional<SampledPiece> sampled;
            ASSERT_TRUE(FileOperations::sampleRatio(fd.get(), stamp, &sampled).has_value());
            ASSERT_TRUE(sampled.has_value());
            EXPECT_EQ(sampled->length, piece);
            EXPECT_EQ(sampled->diskBytes, codec::NativeDiskEstimate::pieceDiskBytes(
                                              std::span<const std::uint8_t>(bytes.data(), codec::NativeDiskEstimate::pieceBytes)));
            if (c.sample == Sample::callerThenWritten) {
                // The same length, a first piece that takes one block.
                const std::vector<std::uint8_t> same(codec::NativeDiskEstimate::pieceBytes, 'a');
                std::copy(same.begin(), same.end(), expected.begin());
                ASSERT_EQ(::pwrite(fd.get(), same.data(), same.size(), 0), static_cast<ssize_t>(same.size()));
                ASSERT_EQ(::fsync(fd.get()), 0);
            }
            options.skipSample = true;
            options.sampled = sampled;
        }
        const std::int64_t reclaimable = FileFacts::read(path).reclaimableBytes();
        const std::uint64_t before = codec::NativeDiskEstimate::testing::encodedBytes();
        const OperationOutcome outcome = operations.compress(path, options);
        ASSERT_EQ(outcome.kind(), OperationOutcome::Kind::compressed) << outcome;
        EXPECT_EQ(static_cast<std::int64_t>(codec::NativeDiskEstimate::testing::encodedBytes() - before),
                  exact ? c.exactRight : c.estimated);
        if (!exact) {
            EXPECT_EQ(outcome.bytes(), reclaimable - codec::NativeDiskEstimate::diskBytes(expected));
        }
        EXPECT_EQ(readRaw(path), expected);
    }
    EXPECT_TRUE(journalFiles(*journal_).empty());
}

// A sample taken ahead may carry the figures of the pieces after the first.
// The comparison takes each in place of encoding that piece, only while the
// file shows the status it was sampled at, and never for a piece in holes,
// which counts as no blocks. Figures made up here show which were taken.
TEST_F(NativeCompressionTest, TheLaterPiecesOfASampleStandOnlyForTheFileAsSampledAndNeverForHoles) {
    const auto piece = static_cast<std::int64_t>(codec::NativeDiskEstimate::pieceBytes);
    const std::int64_t size = 3 * piece + 7000;
    const bool exact = sys::mayReadExactDiskBytes();
    enum class Later { asRead, madeUp, madeUpThenWritten, madeUpOverAHole };
    FileOperations operations(journal_);
    for (const Later later : {Later::asRead, Later::madeUp, Later::madeUpThenWritten, Later::madeUpOverAHole}) {
        const int row = static_cast<int>(later);
        SCOPED_TRACE(row);
        const auto text = textBytes(static_cast<std::size_t>(size), 70 + static_cast<std::uint64_t>(row));
        const bool hole = later == Later::madeUpOverAHole;
        // The second piece a hole: written around, never over.
        DataAt data;
        for (const std::int64_t at : {std::int64_t{0}, piece, 2 * piece}) {
            if (hole && at == piece) continue;
            const std::int64_t end = at == 2 * piece ? size : at + piece;
            data.emplace_back(at, std::vector<std::uint8_t>(text.begin() + at, text.begin() + end));
        }
        const auto bytes = withHoles(size, data);
        const std::string path = (*dir_) / ("later-" + std::to_string(row) + ".txt");
        ASSERT_NO_FATAL_FAILURE(writeWithHoles(path, size, data));
        std::int64_t figures = 0;  // of the pieces the estimate takes from the sample
        std::optional<SampledPiece> sampled;
        {
            sys::UniqueFd fd(sys::open(path, O_RDWR));
            sys::FileStamp stamp;
            ASSERT_EQ(sys::fstamp(fd.get(), &stamp), 0);
            ASSERT_TRUE(FileOperations::sampleRatio(fd.get(), stamp, &sampled).has_value());
            ASSERT_TRUE(sampled.has_value());
            figures = sampled->diskBytes;
            for (std::int64_t at = piece; at < size; at += piece) {
                const auto span = std::span<const std::uint8_t>(bytes.data() + at,
                                                                static_cast<std::size_t>(std::min(piece, size - at)));
                const std::int64_t figure = later == Later::asRead ? codec::NativeDiskEstimate::pieceDiskBytes(span)
                                                                   : 4096;
                sampled->laterDiskBytes.push_back(figure);
                if (!(hole && at == piece)) figures += figure;
            }
            if (later == Later::madeUpThenWritten) {
                ASSERT_EQ(::pwrite(fd.get(), bytes.data() + 2 * piece, 4096, 2 * piece), 4096);
                ASSERT_EQ(::fsync(fd.get()), 0);
            }
        }
        std::int64_t disk = 0;  // of the bytes the file holds, the hole as none
        for (std::int64_t at = 0; at < size; at += piece) {
            if (hole && at == piece) continue;
            disk += codec::NativeDiskEstimate::pieceDiskBytes(
                std::span<const std::uint8_t>(bytes.data() + at, static_cast<std::size_t>(std::min(piece, size - at))));
        }
        const bool taken = later != Later::madeUpThenWritten;
        CompressOptions options;
        options.skipSample = true;
        options.sampled = sampled;
        const std::int64_t reclaimable = FileFacts::read(path).reclaimableBytes();
        const std::uint64_t before = codec::NativeDiskEstimate::testing::encodedBytes();
        const OperationOutcome outcome = operations.compress(path, options);
        ASSERT_EQ(outcome.kind(), OperationOutcome::Kind::compressed) << outcome;
        const auto encoded = static_cast<std::int64_t>(codec::NativeDiskEstimate::testing::encodedBytes() - before);
        if (exact) {
            EXPECT_EQ(encoded, taken ? 0 : piece);
        } else {
            EXPECT_EQ(encoded, taken ? 0 : size - (hole ? piece : 0));
            EXPECT_EQ(outcome.bytes(), reclaimable - (taken ? figures : disk));
        }
        EXPECT_EQ(readRaw(path), bytes);
    }
    EXPECT_TRUE(journalFiles(*journal_).empty());
}

// A dry run tells what the kernel's estimate of the file saves: for a file
// of one piece, the sample is the whole estimate.
TEST_F(NativeCompressionTest, ADryRunTellsWhatTheKernelsEstimateSaves) {
    FileOperations operations(journal_);
    for (const std::size_t size : {std::size_t{20000}, std::size_t{100000}, codec::NativeDiskEstimate::pieceBytes}) {
        SCOPED_TRACE(size);
        const auto bytes = hexDigits(size, 34);
        const std::string path = makeFlushedFile(dir_->path(), "dry-" + std::to_string(size) + ".txt", bytes);
        const std::int64_t reclaimable = FileFacts::read(path).reclaimableBytes();
        CompressOptions options;
        options.dryRun = true;
        EXPECT_EQ(operations.compress(path, options),
                  OperationOutcome::dryRun(reclaimable - codec::NativeDiskEstimate::diskBytes(bytes)));
        EXPECT_EQ(readRaw(path), bytes);
        EXPECT_FALSE(FileFacts::read(path).isCompressed());
    }
    EXPECT_TRUE(journalFiles(*journal_).empty());
}

TEST_F(NativeCompressionTest, CrashAtEveryStepOfACompressionIsRecovered) {
    const auto original = mixedBytes(600000, 140000, 13);
    // The native form has no truncate and no flag to set.
    const auto steps = test::compressionSteps(journal_, makeFlushedFile(dir_->path(), "steps.txt", original));
    ASSERT_EQ(steps, (std::vector<OperationStep>{OperationStep::afterSnapshot, OperationStep::afterMutatingMark,
                                                 OperationStep::whileComparing, OperationStep::afterPayload,
                                                 OperationStep::afterFullSync, OperationStep::beforeStamp,
                                                 OperationStep::afterTimes, OperationStep::whileVerifying,
                                                 OperationStep::afterVerify}));
    // What the same bytes save when nothing interrupts their compression.
    std::vector<std::pair<std::string, std::int64_t>> told;
    const auto tell = [&told](const std::string& path, std::uint64_t, std::uint64_t, std::int64_t saved) {
        told.emplace_back(path, saved);
    };
    FileOperations uninterrupted(journal_);
    uninterrupted.setCompressedHook(tell);
    const std::string reference = makeFlushedFile(dir_->path(), "reference.txt", original);
    const OperationOutcome outcome = uninterrupted.compress(reference, CompressOptions{});
    ASSERT_EQ(outcome.kind(), OperationOutcome::Kind::compressed);
    ASSERT_EQ(told, (std::vector<std::pair<std::string, std::int64_t>>{{reference, outcome.bytes()}}));
    ASSERT_GT(outcome.bytes(), 0);
    for (OperationStep crashAt : steps) {
        const std::string path = makeFlushedFile(dir_->path(), "crash-" + toString(crashAt) + ".txt", original);
        const FileDates dates = FileDates::read(path);
        ASSERT_NO_FATAL_FAILURE(compressCrashingAt(journal_, path, crashAt));

        told.clear();
        FileOperations operations(journal_);
        operations.setCompressedHook(tell);
        auto reports = operations.recover();
        ASSERT_EQ(reports.size(), 1u) << toString(crashAt);
        // A compression found done is completed: "discarded" would say nothing had changed.
        const bool compressed = crashAt >= OperationStep::afterPayload;
        const Action expectedAction = compressed ? Action::completed : Action::discarded;
        EXPECT_EQ(reports[0], (RecoveryReport{path, expectedAction, std::nullopt}))
            << toString(crashAt) << ": " << reports[0].reason.value_or("");
        EXPECT_EQ(FileDates::read(path), dates) << toString(crashAt);  // before a plain read moves the access time
        EXPECT_EQ(readRaw(path), original) << toString(crashAt);
        EXPECT_EQ(FileFacts::read(path).isCompressed(), compressed) << toString(crashAt);
        // A file left compressed is told once, with what the same compression saves uninterrupted.
        using Told = std::vector<std::pair<std::string, std::int64_t>>;
        const Told expectedTold = compressed ? Told{{path, outcome.bytes()}} : Told{};
        EXPECT_EQ(told, expectedTold) << toString(crashAt);
        EXPECT_TRUE(journalFiles(*journal_).empty()) << toString(crashAt);
    }
}

// Another program's write through its own descriptor, keeping the size.
void overwriteByte(const std::string& path, std::int64_t offset) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const char byte = '#';
    ASSERT_EQ(::pwrite(fd, &byte, 1, offset), 1);
    ::close(fd);
}

TEST_F(NativeCompressionTest, ARewrittenFileThatReadsBackWronglyIsPutBackFromTheClone) {
    const auto original = textBytes(900000, 15);
    const std::string path = makeFlushedFile(dir_->path(), "differs.txt", original);
    const FileDates dates = FileDates::read(path);
    // Stands in for compressed data that decompresses wrongly: the
    // verification's read fails, and nobody wrote to the file.
    std::optional<sys::testing::ScopedFault> badRead;
    FileOperations operations(journal_, [&](OperationStep step) {
        if (step == OperationStep::afterTimes) badRead.emplace(sys::FaultKind::read, 1, EIO);
    });
    EXPECT_EQ(operations.compress(path, CompressOptions{}),
              OperationOutcome::rolledBack(PosixError::describe("content differs from the compressed bytes", EIO)));
    badRead.reset();
    EXPECT_EQ(FileDates::read(path), dates);  // before a plain read moves the access time
    EXPECT_EQ(readRaw(path), original);
    EXPECT_FALSE(FileFacts::read(path).isCompressed());
    EXPECT_TRUE(journalFiles(*journal_).empty());
}

// The kernel's rewrite cannot change content: a difference found while the
// rewritten file is verified is another program's write, and it stays.
TEST_F(NativeCompressionTest, AWriteDuringVerificationStaysAndIsAChangeNotARollback) {
    auto original = textBytes(900000, 19);
    const std::string path = makeFlushedFile(dir_->path(), "verified.txt", original);
    const std::string written(105, '#');
    FileOperations operations(journal_, [&](OperationStep step) {
        if (step != OperationStep::afterTimes) return;
        const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, written.data(), written.size(), 500000), 105);
        ::close(fd);
    });
    EXPECT_EQ(operations.compress(path, CompressOptions{}), OperationOutcome::changedDuringOperation());
    std::copy(written.begin(), written.end(), original.begin() + 500000);
    EXPECT_EQ(readRaw(path), original) << "the other program's bytes stay";
    EXPECT_TRUE(journalFiles(*journal_).empty());
}

// Another program writes before the comparison with the clone, or between
// it and the rewrite: either way its write stays and the clone is dropped.
TEST_F(NativeCompressionTest, AWriteDuringTheOperationStaysAndNothingIsPutBack) {
    for (const OperationStep when : {OperationStep::afterMutatingMark, OperationStep::afterPayload}) {
        SCOPED_TRACE(static_cast<int>(when));
        auto original = textBytes(500000, 16);
        const std::string path = makeFlushedFile(dir_->path(), "written.txt", original);
        FileOperations operations(journal_, [&](OperationStep step) {
            if (step == when) overwriteByte(path, 1000);
        });
        EXPECT_EQ(operations.compress(path, CompressOptions{}), OperationOutcome::changedDuringOperation());
        original[1000] = '#';
        EXPECT_EQ(readRaw(path), original) << "the other program's write stays";
        EXPECT_TRUE(journalFiles(*journal_).empty());
        std::filesystem::remove(path);
    }
}

// Another program appends once the kernel's rewrite is over: between the
// rounds that finish a file the first rewrite left partly done, or just
// before the rewritten file's stamp is taken. The rewrite must not be taken
// for the write's author: the appended bytes and their modification time
// stay, and nothing is counted.
void NativeCompressionTest::expectAnAppendAfterTheRewriteStays(std::size_t size, bool uncached) {
    const auto original = textBytes(size, 24);
    const std::string line = "a line another program appends\n";
    for (const OperationStep when : {OperationStep::betweenRewriteRounds, OperationStep::beforeStamp}) {
        SCOPED_TRACE(toString(when));
        const std::string path = makeFlushedFile(dir_->path(), "appended-" + toString(when) + ".log", original);
        if (uncached) {
            ASSERT_TRUE(test::dropPageCache());
        }
        // The first rewrite stops half way; the rounds after it finish the file.
        sys::testing::stopRewritesAt(static_cast<std::int64_t>(size / 2));
        std::optional<struct stat> written;
        std::int64_t told = 0;
        FileOperations operations(journal_, [&](OperationStep step) {
            if (step == OperationStep::afterPayload) sys::testing::stopRewritesAt(std::nullopt);
            if (step != when || written) return;
            const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
            ::close(fd);
            written.emplace();
            ASSERT_EQ(::stat(path.c_str(), &*written), 0);
        });
        operations.setCompressedHook([&told](const std::string&, std::uint64_t, std::uint64_t, std::int64_t saved) {
            told += saved + 1;
        });
        const OperationOutcome outcome = operations.compress(path, CompressOptions{});
        sys::testing::stopRewritesAt(std::nullopt);
        ASSERT_TRUE(written.has_value()) << "the step was never reached: " << outcome;
        EXPECT_EQ(outcome, OperationOutcome::changedDuringOperation());
        struct stat after {};
        ASSERT_EQ(::stat(path.c_str(), &after), 0);
        EXPECT_EQ(after.st_mtim.tv_sec, written->st_mtim.tv_sec);
        EXPECT_EQ(after.st_mtim.tv_nsec, written->st_mtim.tv_nsec) << "the modification time was put back";
        auto expected = original;
        expected.insert(expected.end(), line.begin(), line.end());
        EXPECT_EQ(readRaw(path), expected) << "the appended bytes are lost";
        EXPECT_EQ(told, 0) << "a changed file was recorded as compressed";
        EXPECT_TRUE(journalFiles(*journal_).empty());
    }
}

TEST_F(NativeCompressionTest, AnAppendBetweenRewriteRoundsOrBeforeTheStampStaysWithItsDate) {
    expectAnAppendAfterTheRewriteStays(4 << 20, false);
}

// Dropping the page cache needs root: a large uncached log is what leaves
// the kernel's first rewrite partly done.
class NativeLargeFileAsRoot : public NativeCompressionTest {
protected:
    void SetUp() override {
        TARNWICK_REQUIRE_ROOT("dropping the page cache");
        NativeCompressionTest::SetUp();
    }
};

TEST_F(NativeLargeFileAsRoot, AnAppendToALargeUncachedLogBetweenRewriteRoundsOrBeforeTheStampStays) {
    expectAnAppendAfterTheRewriteStays(48 << 20, true);
}

TEST_F(NativeCompressionTest, ASavingBelowTheMinimumLeavesTheFilePlainAndOneEqualToItCompresses) {
    // One piece of text, then pieces that btrfs keeps plain: only the whole
    // file tells whether the saving reaches the minimum.
    const auto bytes = mixedBytes(131072, 1 << 20, 17);
    const std::string probe = makeFlushedFile(dir_->path(), "probe.dat", bytes);
    const std::int64_t saving =
        FileFacts::read(probe).reclaimableBytes() - codec::NativeDiskEstimate::diskBytes(bytes);
    ASSERT_GT(saving, 0);

    FileOperations operations(journal_);
    CompressOptions above;
    above.minSavedBytes = saving + 1;
    const std::string kept = makeFlushedFile(dir_->path(), "kept.dat", bytes);
    EXPECT_EQ(operations.compress(kept, above), OperationOutcome::skipped(SkipReason::notWorthIt));
    EXPECT_FALSE(FileFacts::read(kept).isCompressed());
    EXPECT_EQ(readRaw(kept), bytes);

    CompressOptions equal;
    equal.minSavedBytes = saving;
    const std::string compressed = makeFlushedFile(dir_->path(), "compressed.dat", bytes);
    EXPECT_EQ(operations.compress(compressed, equal).kind(), OperationOutcome::Kind::compressed);
    EXPECT_TRUE(FileFacts::read(compressed).isCompressed());
    EXPECT_EQ(readRaw(compressed), bytes);
    EXPECT_TRUE(journalFiles(*journal_).empty());
}

// Btrfs writes the rest of a write plain once a piece of it does not
// compress: a retry of the whole plain extent starts at that piece again and
// fares the same, and a retry of the pieces that compress alone leaves the
// extent allocated for the pieces still on it. With `measured`, the disk the
// file takes is also read, which needs root.
void NativeCompressionTest::expectTextAfterAPlainPieceRewritten(bool measured) {
    const std::size_t piece = codec::NativeDiskEstimate::pieceBytes;
    const std::vector<std::vector<std::string>> layouts = {
        {"text", "random", "text", "text", "text"},
        {"random", "text", "text", "text"},
        {"text", "random", "random", "text", "text", "text", "text"},
    };
    FileOperations operations(journal_);
    // A first piece that does not compress would turn the file away at its sample.
    CompressOptions options;
    options.skipSample = true;
    for (std::size_t i = 0; i < layouts.size(); ++i) {
        SCOPED_TRACE(i);
        std::vector<std::uint8_t> bytes;
        for (std::size_t at = 0; at < layouts[i].size(); ++at) {
            const auto part = layouts[i][at] == "text" ? textBytes(piece, 50 + at) : seededBytes(piece, 60 + at);
            bytes.insert(bytes.end(), part.begin(), part.end());
        }
        const std::string path = makeFlushedFile(dir_->path(), "layout-" + std::to_string(i) + ".dat", bytes);
        const OperationOutcome outcome = operations.compress(path, options);
        EXPECT_EQ(outcome.kind(), OperationOutcome::Kind::compressed) << outcome;
        sys::UniqueFd fd(sys::open(path, O_RDONLY));
        ASSERT_TRUE(fd);
        sys::ExtentShares shares;
        ASSERT_EQ(sys::extentShares(fd.get(), &shares), 0);
        EXPECT_TRUE(FileOperations::unfinishedRanges(fd.get(), shares).empty())
            << "a piece that compresses stayed plain";
        EXPECT_EQ(readRaw(path), bytes);
        if (!measured) continue;
        const auto disk = exactDiskBytes(path);
        ASSERT_TRUE(disk.has_value());
        const std::int64_t estimate = codec::NativeDiskEstimate::diskBytes(bytes);
        EXPECT_LE(*disk, estimate + estimate / 20) << "an extent left allocated for the pieces still on it";
        EXPECT_EQ(outcome.bytes(), FileFacts::read(path).reclaimableBytes() - *disk);
    }
    EXPECT_TRUE(journalFiles(*journal_).empty());
}

TEST_F(NativeCompressionTest, TextAfterAPieceKeptPlainIsRewrittenFromWhereItStarts) {
    expectTextAfterAPlainPieceRewritten(false);
}

TEST_F(NativeCompressionAsRoot, TextAfterAPieceKeptPlainTakesTheDiskItsPiecesEstimate) {
    expectTextAfterAPlainPieceRewritten(true);
}

// Where no exact figure follows, every piece is estimated, on several
// encoders at once, and the figures are added in the pieces' order: a piece
// that lies wholly in a hole counts for nothing, one that only touches data
// counts whole. The saving then decides at the minimum exactly.
TEST_F(NativeCompressionTest, AWholeEstimateOfASparseFileDecidesAtTheMinimumExactly) {
    const std::size_t piece = codec::NativeDiskEstimate::pieceBytes;
    // Piece by piece: text, two holes, a hole then text, random bytes, a
    // hole, text, random, text, then a short last piece of text.
    const std::int64_t size = static_cast<std::int64_t>(10 * piece + 5000);
    const DataAt writes = {
        {0, textBytes(piece, 41)},
        {3 * piece + piece / 2, textBytes(piece / 2, 42)},
        {4 * piece, seededBytes(piece, 43)},
        {6 * piece, textBytes(piece, 44)},
        {7 * piece, seededBytes(piece, 45)},
        {8 * piece, textBytes(2 * piece + 5000, 46)},
    };
    const auto bytes = withHoles(size, writes);
    const auto sparseFile = [&](const std::string& name) {
        const std::string path = (*dir_) / name;
        EXPECT_NO_FATAL_FAILURE(writeWithHoles(path, size, writes));
        return path;
    };
    std::int64_t disk = 0;
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
        if (at >= piece && at < 3 * piece) continue;  // the two holes
        if (at == 5 * piece) continue;
        const std::size_t length = std::min(piece, bytes.size() - at);
        disk += codec::NativeDiskEstimate::pieceDiskBytes(std::span<const std::uint8_t>(bytes.data() + at, length));
    }
    const std::string probe = sparseFile("probe.img");
    const std::int64_t saving = FileFacts::read(probe).reclaimableBytes() - disk;
    ASSERT_GT(saving, 0);

    FileOperations operations(journal_);
    for (const std::int64_t minimum : {saving + 1, saving}) {
        SCOPED_TRACE(minimum);
        CompressOptions options;
        options.minSavedBytes = minimum;
        const std::string path = sparseFile("file-" + std::to_string(minimum) + ".img");
        const OperationOutcome outcome = operations.compress(path, options);
        if (minimum > saving) {
            EXPECT_EQ(outcome, OperationOutcome::skipped(SkipReason::notWorthIt));
            EXPECT_FALSE(FileFacts::read(path).isCompressed());
        } else {
            EXPECT_EQ(outcome.kind(), OperationOutcome::Kind::compressed) << outcome;
            EXPECT_TRUE(FileFacts::read(path).isCompressed());
        }
        EXPECT_EQ(readRaw(path), bytes);
    }
    EXPECT_TRUE(journalFiles(*journal_).empty());
}

TEST_F(NativeCompressionTest, AFailedFlushOfTheRewrittenFilePutsItBack) {
    ASSERT_TRUE(sys::supportsCompression(dir_->path()));  // probed before the fault is armed
    const auto original = textBytes(400000, 18);
    const std::string path = makeFlushedFile(dir_->path(), "unflushed.txt", original);
    FileOperations operations(journal_);
    OperationOutcome outcome = OperationOutcome::changedDuringOperation();
    {
        // The entry, the journal folder, then the rewritten file.
        sys::testing::ScopedFault fault(sys::FaultKind::flush, 3, EIO);
        outcome = operations.compress(path, CompressOptions{});
    }
    EXPECT_EQ(outcome, OperationOutcome::rolledBack(PosixError::describe("compress extents", EIO)));
    EXPECT_EQ(readRaw(path), original);
    EXPECT_FALSE(FileFacts::read(path).isCompressed());
    EXPECT_TRUE(journalFiles(*journal_).empty());
}

TEST_F(NativeCompressionTest, DecompressionRewritesThePlainDataAndSurvivesACrashAtEveryStep) {
    const auto original = textBytes(2500000, 14);
    FileOperations operations(journal_);
    auto compressedFile = [&](const std::string& name) {
        const std::string path = makeFlushedFile(dir_->path(), name, original);
        EXPECT_EQ(operations.compress(path, CompressOptions{}).kind(), OperationOutcome::Kind::compressed);
        EXPECT_TRUE(FileFacts::read(path).isCompressed());
        return path;
    };

    const std::string plainAgain = compressedFile("plain-again.txt");
    const FileDates dates = FileDates::read(plainAgain);
    EXPECT_EQ(operations.decompress(plainAgain), OperationOutcome::decompressed());
    EXPECT_FALSE(FileFacts::read(plainAgain).isCompressed());
    EXPECT_EQ(FileDates::read(plainAgain), dates);
    EXPECT_EQ(readRaw(plainAgain), original);
    {
        sys::UniqueFd fd(sys::open(plainAgain, O_RDONLY));
        sys::ExtentShares shares;
        ASSERT_EQ(sys::extentShares(fd.get(), &shares), 0);
        EXPECT_EQ(shares.encodedBytes, 0) << "every block plain again";
        EXPECT_EQ(shares.plainBytes(), shares.dataBytes);
    }
    EXPECT_EQ(operations.decompress(plainAgain), OperationOutcome::skipped(SkipReason::notCompressed));

    struct Point {
        std::string name;
        std::optional<OperationStep> step;
        std::optional<RestoreStep> restoreStep;
        Action action;
        bool compressedAfter;
    };
    // In place where the kernel rewrites plain (a file plain and equal to
    // its clone is left as it is by recovery); from the clone where it cannot
    // (older kernels), through the restore's own steps.
    struct Road {
        bool plainRewrite;
        std::vector<Point> points;
    };
    const std::vector<Road> roads = {
        {true,
         {{"afterSnapshot", OperationStep::afterSnapshot, std::nullopt, Action::discarded, true},
          {"afterPayload", OperationStep::afterPayload, std::nullopt, Action::discarded, false},
          {"afterTimes", OperationStep::afterTimes, std::nullopt, Action::discarded, false}}},
        {false,
         {{"afterSnapshot", OperationStep::afterSnapshot, std::nullopt, Action::discarded, true},
          {"afterXattrRemoval", std::nullopt, RestoreStep::afterXattrRemoval, Action::restored, false},
          {"afterTruncate", std::nullopt, RestoreStep::afterTruncate, Action::restored, false},
          {"afterCopyChunk", std::nullopt, RestoreStep::afterCopyChunk, Action::restored, false},
          {"afterTimes", OperationStep::afterTimes, std::nullopt, Action::restored, false}}},
    };
    for (const Road& road : roads) {
        for (const Point& point : road.points) {
            SCOPED_TRACE(road.plainRewrite ? "in place" : "from the clone");
            struct Refused {
                explicit Refused(bool refused) { sys::testing::refusePlainRewrites(refused); }
                ~Refused() { sys::testing::refusePlainRewrites(false); }
            } refused(!road.plainRewrite);
            const std::string path =
                compressedFile("crash-" + std::string(road.plainRewrite ? "in-place-" : "clone-") + point.name + ".txt");
            const FileDates before = FileDates::read(path);
            pid_t child = ::fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                FileOperations crashing(
                    journal_, [&](OperationStep step) { if (point.step == step) ::_exit(0); },
                    [&](RestoreStep step) { if (point.restoreStep == step) ::_exit(0); });
                try {
                    crashing.decompress(path);
                } catch (...) {
                }
                ::_exit(1);
            }
            int status = 0;
            ASSERT_EQ(::waitpid(child, &status, 0), child);
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << point.name;

            auto reports = operations.recover();
            ASSERT_EQ(reports.size(), 1u) << point.name;
            EXPECT_EQ(reports[0], (RecoveryReport{path, point.action, std::nullopt}))
                << point.name << ": " << reports[0].reason.value_or("");
            EXPECT_EQ(FileFacts::read(path).isCompressed(), point.compressedAfter) << point.name;
            EXPECT_EQ(FileDates::read(path), before) << point.name;
            EXPECT_EQ(readRaw(path), original) << point.name;
            EXPECT_TRUE(journalFiles(*journal_).empty()) << point.name;
        }
    }
}

// Every block of a decompressed file is plain again, as its extent items count it.
TEST_F(NativeCompressionAsRoot, ADecompressedFileTakesEveryBlockPlainAgain) {
    const auto original = textBytes(2500000, 14);
    FileOperations operations(journal_);
    const std::string path = makeFlushedFile(dir_->path(), "plain-again.txt", original);
    ASSERT_EQ(operations.compress(path, CompressOptions{}).kind(), OperationOutcome::Kind::compressed);
    ASSERT_LT(exactDiskBytes(path).value_or(INT64_MAX), 2502656);
    EXPECT_EQ(operations.decompress(path), OperationOutcome::decompressed());
    EXPECT_EQ(exactDiskBytes(path).value_or(0), 2502656) << "every block plain again";
}

// Fills the volume until at most `left` bytes stay free, with preallocated
// files in `dir`; removes them when destroyed.
class VolumeFiller {
public:
    VolumeFiller(const std::string& dir, std::int64_t left) : dir_(dir) {
        for (int i = 0; i < 64; ++i) {
            struct statvfs vfs {};
            if (::statvfs(dir.c_str(), &vfs) != 0) return;
            const auto free = static_cast<std::int64_t>(vfs.f_bavail) * static_cast<std::int64_t>(vfs.f_frsize);
            if (free <= left) return;
            const std::string path = dir + "/filler-" + std::to_string(i);
            const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
            if (fd < 0) return;
            files_.push_back(path);
            // Btrfs may refuse one large request near the end: ask for less.
            for (std::int64_t want = free - left; want >= 4096; want /= 2) {
                if (::fallocate(fd, 0, 0, want) == 0) break;
            }
            ::fsync(fd);
            ::close(fd);
        }
    }
    ~VolumeFiller() {
        for (const auto& path : files_) ::unlink(path.c_str());
    }
    VolumeFiller(const VolumeFiller&) = delete;
    VolumeFiller& operator=(const VolumeFiller&) = delete;

private:
    std::string dir_;
    std::vector<std::string> files_;
};

// The native set-up on a btrfs volume of the test's own: filling the shared
// test volume would fail every other test that writes to it meanwhile.
// Mounting that volume needs root.
class NativeFullVolumeAsRoot : public JournalVolumeTest {
protected:
    void SetUp() override {
        TARNWICK_REQUIRE_ROOT("mounting a volume of its own to fill");
        const auto mounted = LoopVolume::mount(loop_, "mkfs.btrfs -q -f", 256);
        if (!mounted) {
            if (runningInCI()) FAIL() << "a btrfs loop volume cannot be mounted";
            GTEST_SKIP() << "needs root to mount a btrfs loop volume";
        }
        setUpOn(mounted, "private btrfs", false);
    }
    void TearDown() override {
        JournalVolumeTest::TearDown();
        // Everything on the volume goes before it is unmounted.
        journal_.reset();
        support_.reset();
        tz_.reset();
        home_.reset();
        dir_.reset();
    }

private:
    LoopVolume loop_;
};

// A full volume makes the kernel's rewrite fail; the file is never touched,
// so there is nothing to put back, and no attempt to write on a full disk.
TEST_F(NativeFullVolumeAsRoot, AVolumeThatFillsUpAtTheJournalEntryLeavesTheFileIntact) {
    ASSERT_TRUE(sys::supportsCompression(dir_->path()));
    const auto original = textBytes(48 << 20, 20);
    const std::string path = makeFlushedFile(dir_->path(), "large.log", original);
    const std::string sum = sha256sum(path);
    std::unique_ptr<VolumeFiller> filler;
    FileOperations operations(journal_, [&](OperationStep step) {
        if (step == OperationStep::afterMutatingMark) filler = std::make_unique<VolumeFiller>(dir_->path(), 160 << 10);
    });
    OperationOutcome outcome = OperationOutcome::changedDuringOperation();
    EXPECT_NO_THROW(outcome = operations.compress(path, CompressOptions{}));
    EXPECT_EQ(outcome, OperationOutcome::skipped(SkipReason::lowDiskSpace));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, static_cast<off_t>(original.size()));
    EXPECT_EQ(sha256sum(path), sum);
    EXPECT_TRUE(journalFiles(*journal_).empty());
    filler.reset();
}

// The volume fills up once the kernel's first rewrite stopped part way: the
// rounds that would finish it cannot, and the reason given is the full
// volume, which passes, not a rewrite left unfinished. The file keeps its bytes.
TEST_F(NativeFullVolumeAsRoot, AVolumeThatFillsUpDuringTheRewriteSaysSo) {
    ASSERT_TRUE(sys::supportsCompression(dir_->path()));
    const auto original = textBytes(8 << 20, 24);
    const std::string path = makeFlushedFile(dir_->path(), "filling.log", original);
    std::unique_ptr<VolumeFiller> filler;
    sys::testing::stopRewritesAt(std::int64_t{1} << 20);
    FileOperations operations(journal_, [&](OperationStep step) {
        if (step == OperationStep::afterPayload) filler = std::make_unique<VolumeFiller>(dir_->path(), 160 << 10);
    });
    OperationOutcome outcome = OperationOutcome::changedDuringOperation();
    EXPECT_NO_THROW(outcome = operations.compress(path, CompressOptions{}));
    sys::testing::stopRewritesAt(std::nullopt);
    EXPECT_EQ(outcome, OperationOutcome::skipped(SkipReason::lowDiskSpace));
    EXPECT_EQ(readRaw(path), original);
    EXPECT_TRUE(journalFiles(*journal_).empty());
    filler.reset();
}

// A rewrite the kernel stopped part way (memory or space pressure) is no
// compression: the file keeps its bytes and nothing is counted; a retry of
// the ranges left plain that completes it makes it one.
void NativeCompressionTest::expectPartWayRewriteNotCounted() {
    const auto original = textBytes(4 << 20, 21);
    struct Case {
        const char* name;
        bool retryCompletes;
        OperationOutcome::Kind kind;
    };
    for (const Case& c : {Case{"stopped", false, OperationOutcome::Kind::skipped},
                          Case{"completed by the retry", true, OperationOutcome::Kind::compressed}}) {
        SCOPED_TRACE(c.name);
        const std::string path = makeFlushedFile(dir_->path(), std::string(c.name) + ".txt", original);
        // The extent items are read by root alone.
        const auto before = exactDiskBytes(path);
        if (::geteuid() == 0) {
            ASSERT_TRUE(before);
        }
        sys::testing::stopRewritesAt(std::int64_t{1} << 20);
        FileOperations operations(journal_, [&](OperationStep step) {
            if (step == OperationStep::afterPayload && c.retryCompletes) sys::testing::stopRewritesAt(std::nullopt);
        });
        const auto outcome = operations.compress(path, CompressOptions{});
        sys::testing::stopRewritesAt(std::nullopt);
        EXPECT_EQ(outcome.kind(), c.kind) << outcome;
        if (!c.retryCompletes) {
            EXPECT_EQ(outcome, OperationOutcome::skipped(SkipReason::partlyRewritten));
        }
        sys::UniqueFd fd(sys::open(path, O_RDONLY));
        sys::ExtentShares shares;
        ASSERT_EQ(sys::extentShares(fd.get(), &shares), 0);
        EXPECT_EQ(shares.plain.empty(), c.retryCompletes) << shares.plainBytes() << " plain bytes";
        // A dropped attempt takes no more room than the file took before.
        if (before) {
            EXPECT_LE(exactDiskBytes(path), before);
        }
        EXPECT_EQ(readRaw(path), original);
        EXPECT_TRUE(journalFiles(*journal_).empty());
    }
}

TEST_F(NativeCompressionTest, ARewriteThatStopsPartWayIsNotCountedUnlessItsRetryCompletesIt) {
    expectPartWayRewriteNotCounted();
}

// The same, where the disk bytes before and after can be read.
TEST_F(NativeCompressionAsRoot, ARewriteThatStopsPartWayTakesNoMoreDiskThanBefore) {
    expectPartWayRewriteNotCounted();
}

// The journal entry cannot be saved once the kernel has rewritten the file:
// the file's bytes never changed, so it is not rewritten plain from the
// clone (a needless write that moves its change time); its old extents come
// back instead, nothing is counted, and the journal's trouble is reported.
void NativeCompressionTest::expectLostEntryDropsTheAttempt() {
    const auto original = textBytes(3 << 20, 23);
    for (const auto& fault : test::entrySaveFaults()) {
        SCOPED_TRACE(fault.step);
        const std::string path = makeFlushedFile(dir_->path(), "entry-" + std::to_string(static_cast<int>(fault.kind)) +
                                                                   "-" + std::to_string(fault.nth) + ".txt",
                                                 original);
        const auto diskBefore = exactDiskBytes(path);
        struct stat before {};
        ASSERT_EQ(::stat(path.c_str(), &before), 0);
        ::usleep(20000);
        std::optional<sys::testing::ScopedFault> armed;
        // Armed after the last rewrite round: a round's own write-out must
        // not take the fault meant for the entry's save.
        FileOperations operations(journal_, [&](OperationStep step) {
            if (step == OperationStep::beforeStamp) armed.emplace(fault.kind, fault.nth, EIO);
        });
        try {
            ADD_FAILURE() << operations.compress(path, CompressOptions{});
        } catch (const JournalUnavailable& e) {
            EXPECT_EQ(std::string(e.what()), "journal: " + PosixError::describe(fault.step, EIO));
        }
        armed.reset();
        struct stat after {};
        ASSERT_EQ(::stat(path.c_str(), &after), 0);
        EXPECT_EQ(after.st_ctim.tv_sec, before.st_ctim.tv_sec);
        EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec) << "the file was written again";
        EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
        EXPECT_FALSE(FileFacts::read(path).isCompressed()) << "the attempt counts for nothing";
        if (diskBefore) {
            EXPECT_LE(exactDiskBytes(path), diskBefore);
        }
        EXPECT_EQ(readRaw(path), original);
        // A half-saved entry's temporary file is swept as an orphan later.
        for (const std::string& name : journalFiles(*journal_)) {
            EXPECT_EQ(name.find(".clone"), std::string::npos) << name;
            EXPECT_EQ(name.find(".json"), std::string::npos) << name;
        }
    }
}

TEST_F(NativeCompressionTest, AJournalEntryLostAfterTheRewriteDropsTheAttemptWithoutRewritingTheFile) {
    expectLostEntryDropsTheAttempt();
}

// The same, where the disk bytes before and after can be read.
TEST_F(NativeCompressionAsRoot, AJournalEntryLostAfterTheRewriteTakesNoMoreDiskThanBefore) {
    expectLostEntryDropsTheAttempt();
}

// A crash after the kernel's rewrite, then another program's write: the
// rewrite changed no content, so recovery keeps the newer version. The
// earlier version is kept beside it only where it holds bytes the file no
// longer has: a log only appended to begins with all of it, and keeps none.
TEST_F(NativeCompressionTest, ARecoveryAfterACrashKeepsALaterWriteAndACopyOnlyOfBytesItNoLongerHas) {
    const auto original = textBytes(700000, 22);
    struct Row {
        std::string name;
        std::string shell;  // the other program's write, on the file "$1"
        bool copyKept;
    };
    const std::vector<Row> rows = {
        {"appended", "echo appended >> \"$1\"", false},
        {"first bytes rewritten", "printf X | dd of=\"$1\" conv=notrunc status=none", true},
        {"cut short", "truncate -s 350000 \"$1\"", true},
        {"emptied then written anew", "echo anew > \"$1\"", true},
    };
    for (OperationStep crashAt : {OperationStep::afterFullSync, OperationStep::afterTimes}) {
        for (const Row& row : rows) {
            SCOPED_TRACE(toString(crashAt) + ", " + row.name);
            const std::string folder = (*dir_) / (toString(crashAt) + "-" + std::to_string(&row - rows.data()));
            std::filesystem::create_directories(folder);
            const std::string path = makeFlushedFile(folder, "server.log", original);
            ASSERT_NO_FATAL_FAILURE(compressCrashingAt(journal_, path, crashAt));
            const std::string id = journal_->pending().at(0).id;
            ASSERT_EQ(std::system(("sh -c '" + row.shell + "' sh '" + path + "'").c_str()), 0);
            const auto written = readRaw(path);
            ASSERT_NE(written, original);

            FileOperations operations(journal_);
            std::vector<std::pair<std::string, std::int64_t>> told;
            operations.setCompressedHook([&told](const std::string& at, std::uint64_t, std::uint64_t, std::int64_t saved) {
                told.emplace_back(at, saved);
            });
            const auto reports = operations.recover();
            ASSERT_EQ(reports.size(), 1u);
            // What stays compressed of the user's version counts, as the
            // file's compressed parts save now; a file written anew saves nothing.
            {
                sys::UniqueFd fd(sys::open(path, O_RDONLY));
                ASSERT_TRUE(fd);
                const std::int64_t savedNow = FileOperations::savedBytes(fd.get(), FileFacts::read(fd.get()));
                using Told = std::vector<std::pair<std::string, std::int64_t>>;
                const Told expectedTold = savedNow > 0 ? Told{{path, savedNow}} : Told{};
                EXPECT_EQ(told, expectedTold);
                if (row.name == "appended") {
                    EXPECT_GT(savedNow, 0);
                }
            }
            RecoveryReport expected{path, Action::keptUserChange, std::nullopt};
            const std::string copy = folder + "/Tarnwick recovered " + id;
            if (row.copyKept) expected.keptCopy = copy;
            EXPECT_EQ(reports[0], expected) << reports[0].reason.value_or("");
            EXPECT_EQ(readRaw(path), written) << "the other program's write stays";
            std::vector<std::string> beside;
            for (const auto& item : std::filesystem::directory_iterator(folder)) {
                if (item.path().filename() != "server.log") beside.push_back(item.path());
            }
            if (row.copyKept) {
                EXPECT_EQ(beside, std::vector<std::string>{copy});
                EXPECT_EQ(readRaw(copy), original);
            } else {
                EXPECT_TRUE(beside.empty()) << ::testing::PrintToString(beside);
            }
            EXPECT_TRUE(journalFiles(*journal_).empty());
        }
    }
}

// A sparse file (a disk image, a database) keeps its holes when it is
// rewritten plain, by a decompression or a rollback.
TEST_F(NativeCompressionTest, ASparseFileKeepsItsHolesAfterDecompressionAndRollback) {
    const std::int64_t size = 50 << 20;
    std::vector<std::uint8_t> expected(static_cast<std::size_t>(size), 0);
    auto sparseFile = [&](const std::string& name) {
        const std::string path = (*dir_) / name;
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(::ftruncate(fd, size), 0);
        for (int i = 0; i < 8; ++i) {
            const auto bytes = textBytes(1 << 20, 30 + i);
            const std::int64_t at = std::int64_t{i} * (6 << 20);
            EXPECT_EQ(::pwrite(fd, bytes.data(), bytes.size(), at), static_cast<ssize_t>(bytes.size()));
            std::copy(bytes.begin(), bytes.end(), expected.begin() + at);
        }
        ::fsync(fd);
        ::close(fd);
        return path;
    };
    const auto allocated = [](const std::string& path) {
        struct stat st {};
        EXPECT_EQ(::stat(path.c_str(), &st), 0);
        return static_cast<std::int64_t>(st.st_blocks) * 512;
    };
    FileOperations operations(journal_);

    const std::string decompressed = sparseFile("disk.img");
    ASSERT_LE(allocated(decompressed), 9 << 20);
    ASSERT_EQ(operations.compress(decompressed, CompressOptions{}).kind(), OperationOutcome::Kind::compressed);
    EXPECT_EQ(operations.decompress(decompressed), OperationOutcome::decompressed());
    EXPECT_LE(allocated(decompressed), 9 << 20) << "the holes stay holes";
    EXPECT_EQ(readRaw(decompressed), expected);

    // A rollback: the verification's read fails, and the file is put back.
    const std::string rolledBack = sparseFile("rolled-back.img");
    std::optional<sys::testing::ScopedFault> badRead;
    FileOperations failing(journal_, [&](OperationStep step) {
        if (step == OperationStep::afterTimes) badRead.emplace(sys::FaultKind::read, 1, EIO);
    });
    EXPECT_EQ(failing.compress(rolledBack, CompressOptions{}).kind(), OperationOutcome::Kind::rolledBack);
    badRead.reset();
    EXPECT_LE(allocated(rolledBack), 9 << 20) << "the holes stay holes";
    EXPECT_EQ(readRaw(rolledBack), expected);
    EXPECT_TRUE(journalFiles(*journal_).empty());
}

// The kernel neither clones nor compresses a no-copy-on-write file: it is
// skipped with its own reason before any clone is tried.
TEST_F(NativeCompressionTest, ANoCopyOnWriteFileIsSkippedWithItsOwnReason) {
    const std::string folder = (*dir_) / "images";
    std::filesystem::create_directories(folder);
    {
        const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        int attrs = 0;
        ASSERT_EQ(::ioctl(fd, FS_IOC_GETFLAGS, &attrs), 0);
        attrs |= FS_NOCOW_FL;
        ASSERT_EQ(::ioctl(fd, FS_IOC_SETFLAGS, &attrs), 0);
        ::close(fd);
    }
    const auto bytes = textBytes(600000, 40);
    const std::string path = makeFlushedFile(folder, "disk.txt", bytes);
    ASSERT_TRUE(sys::noCopyOnWrite(path));
    FileOperations operations(journal_);
    EXPECT_EQ(operations.compress(path, CompressOptions{}), OperationOutcome::skipped(SkipReason::noCopyOnWrite));
    EXPECT_EQ(readRaw(path), bytes);
    EXPECT_TRUE(journalFiles(*journal_).empty());

    // What it would meet: the kernel refuses to clone it.
    EXPECT_EQ(sys::clonefile(path, (*dir_) / "probe-clone", 0), -1);
    EXPECT_EQ(errno, EINVAL);
}

// Compression and decompression on btrfs leave every date and attribute as
// it was, and a record an earlier version left goes at the first of them.
TEST_F(NativeCompressionTest, CompressionAndDecompressionWriteNoAttributeAndMoveNoDate) {
    const auto statxOf = [](const std::string& path) {
        struct statx sx {};
        EXPECT_EQ(::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &sx), 0);
        return sx;
    };
    const auto sameTime = [](const struct statx_timestamp& a, const struct statx_timestamp& b) {
        return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
    };
    const auto bytes = textBytes(1 << 20, 41);
    const std::string plain = makeFlushedFile(dir_->path(), "plain.txt", bytes);
    const std::string old = makeFlushedFile(dir_->path(), "old.txt", bytes);
    {
        test::ScopedEmulatedCompression emulated;  // what an earlier version wrote
        ASSERT_EQ(sys::setAddedTime(old, sys::Timespec{1000000000, 0}), 0);
    }
    ASSERT_FALSE(ownAttributes(old).empty());
    ::usleep(20000);
    const struct statx before = statxOf(plain);

    FileOperations operations(journal_);
    for (const auto& path : {plain, old}) {
        ASSERT_EQ(operations.compress(path, CompressOptions{}).kind(), OperationOutcome::Kind::compressed) << path;
        EXPECT_TRUE(ownAttributes(path).empty()) << path;
    }
    struct statx after = statxOf(plain);
    EXPECT_TRUE(sameTime(after.stx_mtime, before.stx_mtime));
    EXPECT_TRUE(sameTime(after.stx_ctime, before.stx_ctime)) << "the change time did not move";
    EXPECT_TRUE(sameTime(after.stx_btime, before.stx_btime));

    EXPECT_EQ(operations.decompress(plain), OperationOutcome::decompressed());
    EXPECT_TRUE(ownAttributes(plain).empty());
    after = statxOf(plain);
    EXPECT_TRUE(sameTime(after.stx_mtime, before.stx_mtime));
    EXPECT_TRUE(sameTime(after.stx_btime, before.stx_btime));
    EXPECT_EQ(readRaw(plain), bytes);
}

// A record an earlier version left goes at a decompression too, and a file
// put back from its clone after a failed check does not get it back from
// the clone.
TEST_F(NativeCompressionTest, AnOldRecordGoesAtDecompressionAndIsNotRestoredFromTheClone) {
    const auto bytes = textBytes(1 << 20, 42);
    const auto leaveOldRecord = [](const std::string& path) {
        test::ScopedEmulatedCompression emulated;  // what an earlier version wrote
        ASSERT_EQ(sys::setAddedTime(path, sys::Timespec{1000000000, 0}), 0);
        ASSERT_FALSE(ownAttributes(path).empty());
    };
    FileOperations operations(journal_);
    const std::string decompressed = makeFlushedFile(dir_->path(), "decompressed.txt", bytes);
    ASSERT_EQ(operations.compress(decompressed, CompressOptions{}).kind(), OperationOutcome::Kind::compressed);
    ASSERT_NO_FATAL_FAILURE(leaveOldRecord(decompressed));
    EXPECT_EQ(operations.decompress(decompressed), OperationOutcome::decompressed());
    EXPECT_TRUE(ownAttributes(decompressed).empty());
    EXPECT_EQ(readRaw(decompressed), bytes);

    const std::string rolledBack = makeFlushedFile(dir_->path(), "rolled-back.txt", bytes);
    ASSERT_NO_FATAL_FAILURE(leaveOldRecord(rolledBack));
    std::optional<sys::testing::ScopedFault> badRead;
    FileOperations failing(journal_, [&](OperationStep step) {
        if (step == OperationStep::afterTimes) badRead.emplace(sys::FaultKind::read, 1, EIO);
    });
    EXPECT_EQ(failing.compress(rolledBack, CompressOptions{}).kind(), OperationOutcome::Kind::rolledBack);
    badRead.reset();
    EXPECT_TRUE(ownAttributes(rolledBack).empty());
    EXPECT_EQ(readRaw(rolledBack), bytes);
    EXPECT_TRUE(journalFiles(*journal_).empty());
}

TEST(NativeCompressionVolumes, AVolumeThatCompressesEveryWriteSaysSo) {
    TARNWICK_REQUIRE_BTRFS_FORCE(dir);
    auto journal = std::make_shared<Journal>(dir / "support/journal");
    FileOperations operations(journal);
    const auto bytes = textBytes(300000, 15);
    const std::string path = makeFlushedFile(dir.path(), "stored-compressed.txt", bytes);
    EXPECT_TRUE(sys::compressesOnWrite(path));
    EXPECT_TRUE(FileFacts::read(path).isCompressed());
    EXPECT_EQ(operations.compress(path, CompressOptions{}), OperationOutcome::skipped(SkipReason::alreadyCompressed));
    EXPECT_EQ(operations.decompress(path), OperationOutcome::skipped(SkipReason::compressedOnWrite));
    EXPECT_EQ(readRaw(path), bytes);
    EXPECT_TRUE(journal->pending().empty());
}

TEST(NativeCompressionVolumes, XfsOnlyEstimatesAndNeverWritesTheEmulatedForm) {
    TARNWICK_REQUIRE_XFS(dir);
    auto journal = std::make_shared<Journal>(dir / "support/journal");
    FileOperations operations(journal);
    const auto bytes = textBytes(300000, 16);
    const std::string path = makeFlushedFile(dir.path(), "document.txt", bytes);
    EXPECT_FALSE(sys::supportsCompression(path));
    EXPECT_TRUE(sys::canClone(path));
    EXPECT_FALSE(sys::compressesOnWrite(path));

    CompressOptions dryRun;
    dryRun.dryRun = true;
    const auto estimate = operations.compress(path, dryRun);
    ASSERT_EQ(estimate.kind(), OperationOutcome::Kind::dryRun);
    EXPECT_GT(estimate.bytes(), 100000);

    EXPECT_EQ(operations.compress(path, CompressOptions{}),
              OperationOutcome::skipped(SkipReason::noTransparentCompression));
    EXPECT_EQ(readRaw(path), bytes);
    EXPECT_EQ(sys::listxattr(path, nullptr, 0, sys::xattrNoFollow), 0);
    EXPECT_TRUE(journal->pending().empty());
}

TEST(NativeCompressionVolumes, BtrfsVolumeIsNamedByItsFileSystem) {
    TARNWICK_REQUIRE_BTRFS(dir);
    const std::string path = makeFlushedFile(dir.path(), "named.txt", textBytes(5000, 17));
    sys::UniqueFd fd(sys::open(path, O_RDONLY));
    const auto uuid = sys::volumeUUID(fd.get());
    ASSERT_TRUE(uuid.has_value());
    EXPECT_EQ(uuid, sys::btrfsFileSystemUUID(fd.get()));
    EXPECT_TRUE(sys::supportsCompression(dir.path()));
    EXPECT_FALSE(sys::compressesOnWrite(path));
}

// ---- Snapshots prepared as a group ----

// Files of one group, each of its own bytes.
std::vector<std::string> groupFiles(const std::string& folder, const std::string& stem, std::size_t count) {
    std::vector<std::string> paths;
    for (std::size_t i = 0; i < count; ++i) {
        paths.push_back(makeFlushedFile(folder, stem + "-" + std::to_string(i) + ".txt", textBytes(200000, 40 + i)));
    }
    return paths;
}

// Each file compressed from the snapshot prepared for it (no clone can be
// made meanwhile), reading as it did: textBytes(size, 40 + its place).
void expectCompressedFromSnapshots(FileOperations& operations, const std::vector<std::string>& paths, std::size_t size,
                                   const CompressOptions& options) {
    for (std::size_t i = 0; i < paths.size(); ++i) {
        sys::testing::ScopedFault noClone(sys::FaultKind::clone, 1, EIO);
        const OperationOutcome outcome = operations.compress(paths[i], options);
        EXPECT_EQ(outcome.kind(), OperationOutcome::Kind::compressed) << paths[i] << ": " << outcome;
        EXPECT_TRUE(FileFacts::read(paths[i]).isCompressed()) << paths[i];
        EXPECT_EQ(readRaw(paths[i]), textBytes(size, 40 + i)) << paths[i];
    }
}

// The comparison hands pieces to an encoder thread it starts on first use.
// Where no thread can start (the user's process limit reached), the
// compression fails before the rewrite, leaves the file as it was, and
// waits for no piece that was never handed on. Root passes the limit by.
TEST_F(NativeCompressionTest, ACompressionWhoseEncoderCannotStartFailsAndLeavesTheFile) {
    if (::geteuid() == 0) GTEST_SKIP() << "root is not held to the process limit";
    ASSERT_TRUE(sys::supportsCompression(dir_->path()));
    const std::vector<std::uint8_t> bytes = textBytes(600000, 61);
    const std::string path = makeFlushedFile(dir_->path(), "pieces.log", bytes);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A wait for ever ends here, as a signal the parent sees.
        ::alarm(120);
        FileOperations operations(journal_);
        const rlimit none{0, 0};
        if (::setrlimit(RLIMIT_NPROC, &none) != 0) ::_exit(2);
        try {
            const OperationOutcome outcome = operations.compress(path, CompressOptions{});
            ::_exit(outcome.kind() == OperationOutcome::Kind::compressed ? 3 : 0);
        } catch (const std::exception&) {
            ::_exit(0);
        }
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the compression waited for an encoder that never ran";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2: no limit set; 3: compressed without the whole estimate";
    EXPECT_EQ(readRaw(path), bytes);
    EXPECT_FALSE(FileFacts::read(path).isCompressed());
    EXPECT_TRUE(journalFiles(*journal_).empty());
}

// The group prepared, then its files compressed in order, in a child process
// that dies at `crashAt` of the file at `crashing`; at `crashing` one past the
// last file, once every file is compressed and before the group's flush.
void compressGroupCrashingAt(const std::shared_ptr<Journal>& journal, const std::vector<std::string>& paths,
                             std::size_t crashing, OperationStep crashAt) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::size_t file = 0;
        FileOperations operations(journal, [&file, crashing, crashAt](OperationStep step) {
            if (file == crashing && step == crashAt) ::_exit(0);
        });
        try {
            journal->acquire();
            operations.prepare(paths, CompressOptions{});
            for (; file < paths.size(); ++file) operations.compress(paths[file], CompressOptions{});
        } catch (...) {
        }
        ::_exit(file == crashing ? 0 : 1);  // 1: the crash point was never reached
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << toString(crashAt);
}

TEST_F(NativeCompressionTest, AGroupIsSnapshotWithTwoFlushesAndEachFileCompressesFromIt) {
    const auto paths = groupFiles(dir_->path(), "group", 5);
    ASSERT_TRUE(sys::supportsCompression(dir_->path()));
    journal_->acquire();
    FileOperations operations(journal_);
    // The folder's flush comes second; a third is one per file again.
    bool second = false, third = false;
    sys::testing::callBeforeNth(sys::FaultKind::flush, 2, [&second] { second = true; });
    operations.prepare(paths, CompressOptions{});
    sys::testing::clearFaults();
    EXPECT_TRUE(second);
    const auto pending = journal_->pending();
    ASSERT_EQ(pending.size(), paths.size()) << "every file of the group has its entry before any is touched";
    for (const auto& entry : pending) {
        EXPECT_TRUE(std::filesystem::exists(journal_->clonePath(entry.id))) << entry.path;
    }
    sys::testing::callBeforeNth(sys::FaultKind::flush, 3, [&third] { third = true; });
    operations.prepare(groupFiles(dir_->path(), "second", 4), CompressOptions{});
    sys::testing::clearFaults();
    EXPECT_FALSE(third) << "the group took more than two flushes";

    expectCompressedFromSnapshots(operations, paths, 200000, CompressOptions{});
    operations.dropPrepared();
    EXPECT_TRUE(journalFiles(*journal_).empty());
}

// Files the gate passes by take no place in a group: prepare() goes through
// the paths until preparedGroup files are snapshot and says how far it went,
// so the caller hands the rest to the next group.
TEST_F(NativeCompressionTest, AGroupGoesThroughThePathsUntilItIsFullAndSaysHowFar) {
    ASSERT_TRUE(sys::supportsCompression(dir_->path()));
    journal_->acquire();
    FileOperations operations(journal_);
    CompressOptions options;
    options.eligibility.minSize = 16384;
    std::vector<std::string> paths, large;
    for (std::size_t i = 0; i <= FileOperations::preparedGroup; ++i) {
        const std::string stem = std::to_string(1000 + i);
        paths.push_back(makeFlushedFile(dir_->path(), stem + "-small.txt", textBytes(1000, i)));
        large.push_back(makeFlushedFile(dir_->path(), stem + "-large.txt", textBytes(20000, 40 + i)));
        paths.push_back(large.back());
    }
    CompressOptions dry = options;
    dry.dryRun = true;
    EXPECT_EQ(operations.prepare(paths, dry), paths.size()) << "a dry run snapshots nothing";
    EXPECT_TRUE(journal_->pending().empty());

    const std::size_t full = 2 * FileOperations::preparedGroup;
    EXPECT_EQ(operations.prepare(paths, options), full);
    EXPECT_EQ(journal_->pending().size(), FileOperations::preparedGroup);
    const std::vector<std::string> rest(paths.begin() + static_cast<std::ptrdiff_t>(full), paths.end());
    EXPECT_EQ(operations.prepare(rest, options), rest.size());
    std::set<std::string> snapshot;
    for (const auto& entry : journal_->pending()) snapshot.insert(entry.path);
    EXPECT_EQ(snapshot, std::set<std::string>(large.begin(), large.end()));

    expectCompressedFromSnapshots(operations, large, 20000, options);
    operations.dropPrepared();
    EXPECT_TRUE(journalFiles(*journal_).empty());
}

// The gate looks at each file of a group when its snapshot is made; the
// compression that finds the file as the snapshot did, under the same gate,
// does not ask it again. One without a snapshot, or whose snapshot another
// gate passed, is looked at by its compression.
TEST_F(NativeCompressionTest, AGroupedFileIsLookedAtByTheGateOnceWhenItsSnapshotIsMade) {
    ASSERT_TRUE(sys::supportsCompression(dir_->path()));
    journal_->acquire();
    FileOperations operations(journal_);
    CompressOptions otherGate;
    otherGate.eligibility.minSize = 2;
    struct Row {
        const char* name;
        std::optional<CompressOptions> prepared;  // the options of the group's snapshot, if any
        std::uint64_t looksByCompression;
    };
    const std::vector<Row> rows = {
        {"same-gate", CompressOptions{}, 0},
        {"other-gate", otherGate, 1},
        {"no-snapshot", std::nullopt, 1},
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        SCOPED_TRACE(row.name);
        const auto paths = groupFiles(dir_->path(), row.name, 2);
        if (row.prepared) {
            const std::uint64_t beforeGroup = Eligibility::checksRun();
            operations.prepare(paths, *row.prepared);
            EXPECT_EQ(Eligibility::checksRun() - beforeGroup, paths.size());
        }
        for (std::size_t f = 0; f < paths.size(); ++f) {
            const std::uint64_t before = Eligibility::checksRun();
            const OperationOutcome outcome = operations.compress(paths[f], CompressOptions{});
            EXPECT_EQ(outcome.kind(), OperationOutcome::Kind::compressed) << outcome;
            EXPECT_EQ(Eligibility::checksRun() - before, row.looksByCompression);
            EXPECT_TRUE(FileFacts::read(paths[f]).isCompressed());
            EXPECT_EQ(readRaw(paths[f]), textBytes(200000, 40 + f));
        }
        operations.dropPrepared();
    }
    EXPECT_TRUE(journalFiles(*journal_).empty());
}

// The files of a group are rewritten, stamped and verified with no flush of
// their own: the volume is flushed once for the whole group, by the next
// group's snapshots or when the prepared snapshots go.
TEST_F(NativeCompressionTest, AGroupsRewritesAreFlushedOnceForTheWholeGroup) {
    ASSERT_TRUE(sys::supportsCompression(dir_->path()));
    journal_->acquire();
    FileOperations operations(journal_);
    struct Row {
        std::size_t count;
        int nth;       // the flush looked for when the group ends, twice over
        bool reached;  // the first is the group's; a second would be one too many
    };
    for (const Row& row : {Row{4, 1, true}, Row{2, 2, false}}) {
        SCOPED_TRACE(row.count);
        const auto paths = groupFiles(dir_->path(), "flushed-" + std::to_string(row.count), row.count);
        operations.prepare(paths, CompressOptions{});
        bool flushed = false;
        sys::testing::callBeforeNth(sys::FaultKind::flush, 1, [&flushed] { flushed = true; });
        for (std::size_t i = 0; i < paths.size(); ++i) {
            EXPECT_EQ(operations.compress(paths[i], CompressOptions{}).kind(), OperationOutcome::Kind::compressed);
            EXPECT_TRUE(FileFacts::read(paths[i]).isCompressed());
            EXPECT_EQ(readRaw(paths[i]), textBytes(200000, 40 + i));
        }
        sys::testing::clearFaults();
        EXPECT_FALSE(flushed) << "a file of the group was flushed on its own";
        EXPECT_TRUE(journalFiles(*journal_).empty());

        bool reached = false;
        sys::testing::callBeforeNth(sys::FaultKind::flush, row.nth, [&reached] { reached = true; });
        operations.dropPrepared();
        operations.dropPrepared();  // nothing compressed since: no flush
        sys::testing::clearFaults();
        EXPECT_EQ(reached, row.reached);
    }
}

// The next group's snapshots flush the volume, which covers a grouped
// rewrite written out, and its stamped entry saved, before them; either
// written after that flush, while the group is saved or after (a compression
// beside the batch's thread), is flushed when the prepared snapshots go.
TEST_F(NativeCompressionTest, ARewriteWrittenOutWhileTheNextGroupIsSavedIsStillFlushed) {
    ASSERT_TRUE(sys::supportsCompression(dir_->path()));
    journal_->acquire();
    std::function<void()> atStamp;
    FileOperations operations(journal_, [&atStamp](OperationStep step) {
        if (step == OperationStep::beforeStamp && atStamp) std::exchange(atStamp, nullptr)();
    });
    enum class When { before, writtenOutWhileSaved, stampedAfter };
    struct Row {
        const char* name;
        When when;     // when the first group's file is compressed, against the next group's snapshots
        bool flushed;  // the volume is flushed again when the snapshots go
    };
    for (const Row& row : {Row{"before the next group", When::before, false},
                           Row{"written out after the next group's flush", When::writtenOutWhileSaved, true},
                           Row{"stamped after the next group", When::stampedAfter, true}}) {
        SCOPED_TRACE(row.name);
        const std::string stem = "beside-" + std::to_string(static_cast<int>(row.when));
        const auto first = groupFiles(dir_->path(), stem + "-a", 1);
        const auto next = groupFiles(dir_->path(), stem + "-b", 1);
        ASSERT_EQ(operations.prepare(first, CompressOptions{}), 1u);
        const auto prepareNext = [&] { EXPECT_EQ(operations.prepare(next, CompressOptions{}), 1u); };
        OperationOutcome outcome = OperationOutcome::changedDuringOperation();
        bool ran = false;
        const auto compressFirst = [&] {
            ran = true;
            outcome = operations.compress(first[0], CompressOptions{});
        };
        switch (row.when) {
            case When::before:
                compressFirst();
                prepareNext();
                break;
            case When::writtenOutWhileSaved:
                // The group's flushes: the volume's, then the journal folder's.
                sys::testing::callBeforeNth(sys::FaultKind::flush, 2, compressFirst);
                prepareNext();
                sys::testing::clearFaults();
                break;
            case When::stampedAfter:
                atStamp = prepareNext;
                compressFirst();
                EXPECT_FALSE(atStamp) << "the file was never stamped";
                break;
        }
        ASSERT_TRUE(ran);
        EXPECT_EQ(outcome.kind(), OperationOutcome::Kind::compressed) << outcome;
        EXPECT_TRUE(FileFacts::read(first[0]).isCompressed());

        bool flushed = false;
        sys::testing::callBeforeNth(sys::FaultKind::flush, 1, [&flushed] { flushed = true; });
        operations.dropPrepared();
        sys::testing::clearFaults();
        EXPECT_EQ(flushed, row.flushed);
        EXPECT_EQ(readRaw(first[0]), textBytes(200000, 40));
        EXPECT_TRUE(journalFiles(*journal_).empty());
    }
}

// Waits until the process handed `bytes` more than `before` to the encoder:
// a sample taken ahead reached it. False when it never does.
bool encodedBeyond(std::uint64_t before, std::uint64_t bytes) {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (codec::NativeDiskEstimate::testing::encodedBytes() - before < bytes) {
        if (std::chrono::steady_clock::now() > giveUp) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The files of a group after its first are sampled ahead, on another thread,
// without moving a date. The sample stands for a file only while the file
// keeps the status it was read at; a compression that takes it encodes no
// byte the sample read again and tells the same saving.
TEST_F(NativeCompressionTest, ASampleTakenAheadStandsOnlyForTheFileAsItWasRead) {
    ASSERT_TRUE(sys::supportsCompression(dir_->path()));
    journal_->acquire();
    FileOperations operations(journal_);
    const auto piece = static_cast<std::int64_t>(codec::NativeDiskEstimate::pieceBytes);
    const bool exact = sys::mayReadExactDiskBytes();
    enum class Change { none, written, truncated, renamedOver, datesSetBack };
    for (const Change change :
         {Change::none, Change::written, Change::truncated, Change::renamedOver, Change::datesSetBack}) {
        const int row = static_cast<int>(change);
        SCOPED_TRACE(row);
        const auto bytes = textBytes(300000, 50 + static_cast<std::uint64_t>(row));
        const auto size = static_cast<std::int64_t>(bytes.size());
        const std::string lead = makeFlushedFile(dir_->path(), "ahead-lead-" + std::to_string(row) + ".txt",
                                                 textBytes(200000, 60));
        const std::string path = makeFlushedFile(dir_->path(), "ahead-" + std::to_string(row) + ".txt", bytes);
        // Read two days after it was last read: any read moves the access time.
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        const struct timespec times[2] = {{st.st_mtim.tv_sec - 2 * 86400, 0}, st.st_mtim};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
        const FileDates dates = FileDates::read(path);
        // Before the prepared clone shares the file's blocks.
        const std::int64_t reclaimable = FileFacts::read(path).reclaimableBytes();

        const std::uint64_t before = codec::NativeDiskEstimate::testing::encodedBytes();
        operations.prepare({lead, path}, CompressOptions{});
        // Where the estimate tells the saving, the sample reads on to the end.
        ASSERT_TRUE(encodedBeyond(before, static_cast<std::uint64_t>(exact ? piece : size)))
            << "no sample was taken ahead";
        EXPECT_EQ(FileDates::read(path), dates) << "the sample ahead moved a date";

        switch (change) {
            case Change::none: {
                const std::uint64_t start = codec::NativeDiskEstimate::testing::encodedBytes();
                const OperationOutcome outcome = operations.compress(path, CompressOptions{});
                ASSERT_EQ(outcome.kind(), OperationOutcome::Kind::compressed) << outcome;
                EXPECT_EQ(codec::NativeDiskEstimate::testing::encodedBytes() - start, 0u);
                if (!exact) {
                    EXPECT_EQ(outcome.bytes(), reclaimable - codec::NativeDiskEstimate::diskBytes(bytes));
                }
                EXPECT_EQ(FileDates::read(path), dates);
                EXPECT_EQ(readRaw(path), bytes);
                break;
            }
            case Change::written: {
                const std::vector<std::uint8_t> other(4096, 'a');
                sys::UniqueFd fd(sys::open(path, O_RDWR));
                ASSERT_EQ(::pwrite(fd.get(), other.data(), other.size(), 0), static_cast<ssize_t>(other.size()));
                break;
            }
            case Change::truncated: ASSERT_EQ(::truncate(path.c_str(), size - 4096), 0); break;
            case Change::renamedOver: {
                const std::string twin = makeFlushedFile(dir_->path(), "ahead-twin.txt", bytes);
                ASSERT_EQ(::rename(twin.c_str(), path.c_str()), 0);
                break;
            }
            case Change::datesSetBack: {
                sys::UniqueFd fd(sys::open(path, O_RDWR));
                ASSERT_EQ(::pwrite(fd.get(), bytes.data(), 4096, 0), 4096);
                const struct timespec back[2] = {times[0], st.st_mtim};
                ASSERT_EQ(::futimens(fd.get(), back), 0);
                break;
            }
        }
        if (change != Change::none) {
            sys::FileStamp now;
            ASSERT_EQ(sys::lstamp(path, &now), 0);
            EXPECT_FALSE(operations.sampledAhead(path, now).has_value());
        }
        operations.dropPrepared();
        EXPECT_EQ(FileFacts::read(path).isCompressed(), change == Change::none);
    }
}

// A sample taken ahead reads on only where the estimate tells the saving,
// only past a first piece that saves a block, and at most
// estimatedAheadBytes into the file; a compression that takes it encodes
// the pieces it did not reach, and every piece is encoded once in all.
TEST_F(NativeCompressionTest, ASampleAheadEstimatesAtMostItsShareAndTheCompressionTheRestOnce) {
    ASSERT_TRUE(sys::supportsCompression(dir_->path()));
    journal_->acquire();
    FileOperations operations(journal_);
    const auto piece = static_cast<std::int64_t>(codec::NativeDiskEstimate::pieceBytes);
    const std::int64_t share = FileOperations::estimatedAheadBytes;
    const bool exact = sys::mayReadExactDiskBytes();
    struct Row {
        const char* name;
        std::int64_t size;
        DataAt data;  // the rest a hole
        std::int64_t ahead;  // bytes the sample estimates
        // The text after a piece kept plain is estimated again for its retry.
        bool retried;
    };
    const std::vector<Row> rows = {
        // A hole between: the share is read quickly and takes no room.
        {"text past the share",
         share + 2 * piece + 5000,
         {{0, textBytes(static_cast<std::size_t>(piece), 80)},
          {share - piece, textBytes(static_cast<std::size_t>(3 * piece + 5000), 81)}},
         exact ? piece : share,
         false},
        {"a first piece that saves no block",
         4 * piece,
         {{0, seededBytes(static_cast<std::size_t>(piece), 82)}, {piece, textBytes(static_cast<std::size_t>(3 * piece), 83)}},
         piece,
         true},
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        SCOPED_TRACE(row.name);
        const auto bytes = withHoles(row.size, row.data);
        const std::string path = (*dir_) / ("share-" + std::to_string(i) + ".txt");
        ASSERT_NO_FATAL_FAILURE(writeWithHoles(path, row.size, row.data));
        // What the compression encodes after the sample, and the whole
        // estimate: pieces in holes take neither.
        std::int64_t rest = 0, disk = 0;
        for (std::int64_t at = 0; at < row.size; at += piece) {
            const std::int64_t length = std::min(piece, row.size - at);
            const bool holdsData = std::any_of(row.data.begin(), row.data.end(), [&](const auto& segment) {
                return segment.first < at + length && at < segment.first + static_cast<std::int64_t>(segment.second.size());
            });
            if (!holdsData) continue;
            if (at >= row.ahead) rest += length;
            disk += codec::NativeDiskEstimate::pieceDiskBytes(
                std::span<const std::uint8_t>(bytes.data() + at, static_cast<std::size_t>(length)));
        }
        const std::string lead =
            makeFlushedFile(dir_->path(), "share-lead-" + std::to_string(i) + ".txt", textBytes(20000, 84 + i));
        const std::int64_t reclaimable = FileFacts::read(path).reclaimableBytes();
        const std::uint64_t before = codec::NativeDiskEstimate::testing::encodedBytes();
        operations.prepare({lead, path}, CompressOptions{});
        ASSERT_TRUE(encodedBeyond(before, static_cast<std::uint64_t>(row.ahead))) << "no sample was taken ahead";
        sys::FileStamp now;
        ASSERT_EQ(sys::lstamp(path, &now), 0);
        const std::optional<SampledPiece> sampled = operations.sampledAhead(path, now);
        ASSERT_TRUE(sampled.has_value());
        EXPECT_EQ(static_cast<std::int64_t>(codec::NativeDiskEstimate::testing::encodedBytes() - before), row.ahead);
        EXPECT_EQ(static_cast<std::int64_t>(sampled->laterDiskBytes.size()), row.ahead / piece - 1);

        CompressOptions options;
        options.skipSample = true;
        options.sampled = sampled;
        const std::uint64_t sampledBytes = codec::NativeDiskEstimate::testing::encodedBytes();
        const OperationOutcome outcome = operations.compress(path, options);
        ASSERT_EQ(outcome.kind(), OperationOutcome::Kind::compressed) << outcome;
        if (!exact && !row.retried) {
            EXPECT_EQ(static_cast<std::int64_t>(codec::NativeDiskEstimate::testing::encodedBytes() - sampledBytes), rest);
            EXPECT_EQ(outcome.bytes(), reclaimable - disk);
        }
        EXPECT_EQ(readRaw(path), bytes);
        operations.dropPrepared();
    }
    EXPECT_TRUE(journalFiles(*journal_).empty());
}

// A sample reading ahead for a file passed by stops at its next piece once
// the next file's sample is queued: one file ahead, the sampler's one thread
// free for it.
TEST_F(NativeCompressionTest, ASampleReadingAheadStopsOnceTheNextFilesSampleIsQueued) {
    ASSERT_TRUE(sys::supportsCompression(dir_->path()));
    journal_->acquire();
    FileOperations operations(journal_);
    const auto piece = static_cast<std::int64_t>(codec::NativeDiskEstimate::pieceBytes);
    const bool exact = sys::mayReadExactDiskBytes();
    const std::string lead = makeFlushedFile(dir_->path(), "passed-lead.txt", textBytes(20000, 95));
    const std::string large =
        makeFlushedFile(dir_->path(), "passed-by.txt", textBytes(static_cast<std::size_t>(10 * piece), 96));
    const std::string other = makeFlushedFile(dir_->path(), "other-lead.txt", textBytes(20000, 97));
    const std::string next = makeFlushedFile(dir_->path(), "other-next.txt", textBytes(20000, 98));
    // At the large file's fourth piece, the next group is made, which samples its second file.
    const std::int64_t stop = 3 * piece;
    std::vector<std::int64_t> offsets;
    operations.setSampleHook([&](const std::string& path, std::int64_t offset) {
        if (path != large) return;
        offsets.push_back(offset);
        if (offset == stop) operations.prepare({other, next}, CompressOptions{});
    });
    const std::uint64_t before = codec::NativeDiskEstimate::testing::encodedBytes();
    operations.prepare({lead, large}, CompressOptions{});
    // Where the sample does not read on, the next group is made once it is taken.
    if (exact) {
        ASSERT_TRUE(encodedBeyond(before, static_cast<std::uint64_t>(piece)));
        operations.prepare({other, next}, CompressOptions{});
    }
    // The next file's sample is only taken once the large file's ended.
    const std::int64_t sampledLarge = exact ? piece : stop;
    ASSERT_TRUE(encodedBeyond(before, static_cast<std::uint64_t>(sampledLarge + 20000)));
    sys::FileStamp now;
    ASSERT_EQ(sys::lstamp(large, &now), 0);
    const std::optional<SampledPiece> sampled = operations.sampledAhead(large, now);
    ASSERT_TRUE(sampled.has_value());
    EXPECT_EQ(static_cast<std::int64_t>(codec::NativeDiskEstimate::testing::encodedBytes() - before),
              sampledLarge + 20000);
    EXPECT_EQ(static_cast<std::int64_t>(sampled->laterDiskBytes.size()), sampledLarge / piece - 1);
    const std::vector<std::int64_t> reached = exact ? std::vector<std::int64_t>() : std::vector{piece, 2 * piece, stop};
    EXPECT_EQ(offsets, reached);
    operations.setSampleHook(nullptr);
    operations.dropPrepared();
    EXPECT_TRUE(journal_->pending().empty());
}

// A group closes at preparedBytes too, however few files it holds: the
// file that reaches it is the group's last.
TEST_F(NativeCompressionTest, AGroupAlsoClosesOnceItsFilesHoldItsBytes) {
    ASSERT_TRUE(sys::supportsCompression(dir_->path()));
    journal_->acquire();
    FileOperations operations(journal_);
    std::vector<std::string> paths;
    for (int i = 0; i < 3; ++i) {
        // Mostly a hole: the bytes count, not the blocks.
        const std::string path = makeFlushedFile(dir_->path(), "half-" + std::to_string(i) + ".txt",
                                                 textBytes(65536, 90 + static_cast<std::uint64_t>(i)));
        ASSERT_EQ(::truncate(path.c_str(), FileOperations::preparedBytes / 2 + 4096), 0);
        paths.push_back(path);
    }
    EXPECT_EQ(operations.prepare(paths, CompressOptions{}), 2u);
    EXPECT_EQ(journal_->pending().size(), 2u);
    EXPECT_EQ(operations.prepare({paths[2]}, CompressOptions{}), 1u);
    EXPECT_EQ(journal_->pending().size(), 3u);
    operations.dropPrepared();
    EXPECT_TRUE(journal_->pending().empty());
}

// While a grouped file's rewrite is waited for, the disk reads the next file
// of its group and that file's clone, which its compression reads first;
// the files after it are left to their turn.
TEST_F(NativeCompressionTest, TheNextFileOfAGroupAndItsCloneAreReadWhileARewriteIsWaitedFor) {
    ASSERT_TRUE(sys::supportsCompression(dir_->path()));
    journal_->acquire();
    const auto paths = groupFiles(dir_->path(), "ahead", 3);
    FileOperations operations(journal_);
    operations.prepare(paths, CompressOptions{});
    std::map<std::string, std::string> clones;
    for (const auto& entry : journal_->pending()) clones[entry.path] = journal_->clonePath(entry.id);
    ASSERT_EQ(clones.size(), paths.size());
    const std::vector<std::string> next{paths[1], clones[paths[1]]}, later{paths[2], clones[paths[2]]};
    for (const auto& path : next) ASSERT_TRUE(test::uncache(path)) << path;
    for (const auto& path : later) ASSERT_TRUE(test::uncache(path)) << path;

    EXPECT_EQ(operations.compress(paths[0], CompressOptions{}).kind(), OperationOutcome::Kind::compressed);
    const std::size_t pages = (200000 + 4095) / 4096;
    for (const auto& path : next) EXPECT_TRUE(test::waitUntilCached(path, pages)) << path;
    for (const auto& path : later) EXPECT_EQ(test::cachedPageCount(path), 0u) << path;

    for (std::size_t i = 1; i < paths.size(); ++i) {
        const OperationOutcome outcome = operations.compress(paths[i], CompressOptions{});
        EXPECT_EQ(outcome.kind(), OperationOutcome::Kind::compressed) << outcome;
        EXPECT_EQ(readRaw(paths[i]), textBytes(200000, 40 + i));
    }
    operations.dropPrepared();
    EXPECT_TRUE(journalFiles(*journal_).empty());
}

// A grouped file whose rewrite cannot be written out is put back, as one
// whose flush fails; the rest of its group compresses.
TEST_F(NativeCompressionTest, AGroupedRewriteThatCannotBeWrittenOutIsPutBack) {
    ASSERT_TRUE(sys::supportsCompression(dir_->path()));
    journal_->acquire();
    const auto paths = groupFiles(dir_->path(), "unwritten", 2);
    FileOperations operations(journal_);
    operations.prepare(paths, CompressOptions{});
    OperationOutcome outcome = OperationOutcome::changedDuringOperation();
    {
        sys::testing::ScopedFault fault(sys::FaultKind::writeBack, 1, EIO);
        outcome = operations.compress(paths[0], CompressOptions{});
    }
    EXPECT_EQ(outcome, OperationOutcome::rolledBack(PosixError::describe("compress extents", EIO)));
    EXPECT_EQ(readRaw(paths[0]), textBytes(200000, 40));
    EXPECT_FALSE(FileFacts::read(paths[0]).isCompressed());
    EXPECT_EQ(operations.compress(paths[1], CompressOptions{}).kind(), OperationOutcome::Kind::compressed);
    EXPECT_EQ(readRaw(paths[1]), textBytes(200000, 41));
    operations.dropPrepared();
    EXPECT_TRUE(journalFiles(*journal_).empty());
}

// A grouped file whose stamped entry cannot be written out or renamed is
// dropped as a single file is: never rewritten from the clone, nothing
// counted, and the journal's trouble reported.
TEST_F(NativeCompressionTest, AGroupedFileWhoseStampedEntryIsLostIsDroppedWithoutBeingRewritten) {
    ASSERT_TRUE(sys::supportsCompression(dir_->path()));
    journal_->acquire();
    const std::vector<test::EntrySaveFault> faults = {{sys::FaultKind::write, 1, "pwrite"},
                                                      {sys::FaultKind::writeBack, 1, "write back journal entry"},
                                                      {sys::FaultKind::rename, 1, "rename journal entry"}};
    for (const auto& fault : faults) {
        SCOPED_TRACE(fault.step);
        const auto paths = groupFiles(dir_->path(), "stamp-" + std::to_string(static_cast<int>(fault.kind)), 1);
        struct stat before {};
        ASSERT_EQ(::stat(paths[0].c_str(), &before), 0);
        ::usleep(20000);
        std::optional<sys::testing::ScopedFault> armed;
        bool told = false;
        FileOperations operations(journal_, [&](OperationStep step) {
            if (step == OperationStep::afterFullSync) armed.emplace(fault.kind, fault.nth, EIO);
        });
        operations.setCompressedHook([&told](const std::string&, std::uint64_t, std::uint64_t, std::int64_t) { told = true; });
        operations.prepare(paths, CompressOptions{});
        ASSERT_EQ(journal_->pending().size(), 1u);
        try {
            ADD_FAILURE() << operations.compress(paths[0], CompressOptions{});
        } catch (const JournalUnavailable& e) {
            EXPECT_EQ(std::string(e.what()), "journal: " + PosixError::describe(fault.step, EIO));
        }
        armed.reset();
        struct stat after {};
        ASSERT_EQ(::stat(paths[0].c_str(), &after), 0);
        EXPECT_EQ(after.st_ctim.tv_sec, before.st_ctim.tv_sec);
        EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec) << "the file was written again";
        EXPECT_FALSE(FileFacts::read(paths[0]).isCompressed()) << "the attempt counts for nothing";
        EXPECT_FALSE(told);
        EXPECT_EQ(readRaw(paths[0]), textBytes(200000, 40));
        operations.dropPrepared();
        journal_->removeOrphans();
        EXPECT_TRUE(journalFiles(*journal_).empty());
    }
}

// A kill at every step of a grouped file's compression, whose rewrite and
// stamped entry are not yet flushed, and once the whole group is compressed
// before its flush: the files before it stay compressed, the file itself is
// completed or left as it was, the files after it are left as they were,
// each reads as before, and no copy is kept of a file nobody else wrote.
TEST_F(NativeCompressionTest, AKillAtEveryStepOfAGroupedCompressionIsRecovered) {
    constexpr std::size_t count = 3;
    const auto steps = test::compressionSteps(journal_, makeFlushedFile(dir_->path(), "steps.txt", textBytes(200000, 40)));
    ASSERT_FALSE(steps.empty());
    std::vector<std::pair<std::size_t, OperationStep>> cases;
    for (const OperationStep step : steps) cases.emplace_back(1, step);
    cases.emplace_back(count, OperationStep::afterVerify);
    for (const auto& [crashing, crashAt] : cases) {
        const std::string name = std::to_string(crashing) + "-" + toString(crashAt);
        SCOPED_TRACE(name);
        const std::string folder = (*dir_) / ("grouped-" + name);
        std::filesystem::create_directories(folder);
        const auto paths = groupFiles(folder, "file", count);
        ASSERT_NO_FATAL_FAILURE(compressGroupCrashingAt(journal_, paths, crashing, crashAt));

        std::vector<std::string> told;
        FileOperations operations(journal_);
        operations.setCompressedHook([&told](const std::string& at, std::uint64_t, std::uint64_t, std::int64_t saved) {
            EXPECT_GT(saved, 0);
            told.push_back(at);
        });
        const auto reports = operations.recover();
        const bool crashedCompressed = crashing < count && crashAt >= OperationStep::afterPayload;
        std::vector<RecoveryReport> expected;
        for (std::size_t i = crashing; i < count; ++i) {
            expected.push_back({paths[i], i == crashing && crashedCompressed ? Action::completed : Action::discarded,
                                std::nullopt});
        }
        auto sorted = reports;
        std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
        EXPECT_EQ(sorted, expected);
        EXPECT_EQ(told, crashedCompressed ? std::vector<std::string>{paths[crashing]} : std::vector<std::string>{});
        for (std::size_t i = 0; i < count; ++i) {
            EXPECT_EQ(readRaw(paths[i]), textBytes(200000, 40 + i)) << paths[i];
            EXPECT_EQ(FileFacts::read(paths[i]).isCompressed(), i < crashing || (i == crashing && crashedCompressed))
                << paths[i];
        }
        std::size_t beside = 0;
        for (const auto& item : std::filesystem::directory_iterator(folder)) beside += item.is_regular_file() ? 1 : 0;
        EXPECT_EQ(beside, count) << "a copy was kept";
        EXPECT_TRUE(journalFiles(*journal_).empty());
    }
}

// A kill between the group's flush and its first rewrite, and at steps of
// files in the middle and at the end of the group: recovery finds an entry
// for every file not finished, and leaves each reading as it did.
TEST_F(NativeCompressionTest, AKillWhileAGroupIsCompressedIsRecovered) {
    constexpr std::size_t count = 4;
    const std::vector<std::pair<std::size_t, OperationStep>> cases = {
        {0, OperationStep::afterSnapshot},
        {1, OperationStep::afterPayload},
        {2, OperationStep::whileVerifying},
        {count - 1, OperationStep::afterVerify},
    };
    for (const auto& [crashing, crashAt] : cases) {
        SCOPED_TRACE(std::to_string(crashing) + " " + toString(crashAt));
        const auto paths = groupFiles(dir_->path(), "kill-" + std::to_string(crashing), count);
        ASSERT_NO_FATAL_FAILURE(compressGroupCrashingAt(journal_, paths, crashing, crashAt));
        EXPECT_EQ(journal_->pending().size(), count - crashing);

        FileOperations operations(journal_);
        const auto reports = operations.recover();
        EXPECT_EQ(reports.size(), count - crashing);
        for (const auto& report : reports) {
            const auto at = std::find(paths.begin(), paths.end(), report.path) - paths.begin();
            if (static_cast<std::size_t>(at) > crashing) {
                EXPECT_EQ(report.action, Action::discarded) << report.path;
            }
        }
        for (std::size_t i = 0; i < count; ++i) {
            EXPECT_EQ(readRaw(paths[i]), textBytes(200000, 40 + i)) << paths[i];
            if (i < crashing) {
                EXPECT_TRUE(FileFacts::read(paths[i]).isCompressed()) << paths[i];
            }
            if (i > crashing) {
                EXPECT_FALSE(FileFacts::read(paths[i]).isCompressed()) << paths[i];
            }
        }
        EXPECT_TRUE(journalFiles(*journal_).empty());
    }
}

// A group whose entries cannot all be saved leaves no entry and no clone:
// each file is then snapshot on its own.
TEST_F(NativeCompressionTest, AGroupThatCannotBeSavedLeavesEachFileToItsOwnSnapshot) {
    ASSERT_TRUE(sys::supportsCompression(dir_->path()));
    journal_->acquire();
    const std::vector<test::EntrySaveFault> faults = {{sys::FaultKind::flush, 1, "fsync journal entry"},
                                                      {sys::FaultKind::rename, 2, "rename journal entry"},
                                                      {sys::FaultKind::flush, 2, "fsync journal folder"}};
    for (const auto& fault : faults) {
        SCOPED_TRACE(fault.step);
        const auto paths = groupFiles(dir_->path(), "unsaved-" + std::to_string(fault.nth) + fault.step.substr(0, 5), 3);
        FileOperations operations(journal_);
        {
            sys::testing::ScopedFault armed(fault.kind, fault.nth, EIO);
            operations.prepare(paths, CompressOptions{});
        }
        for (const std::string& name : journalFiles(*journal_)) {
            EXPECT_EQ(name.find(".clone"), std::string::npos) << name;
            EXPECT_EQ(name.find(".json"), std::string::npos) << name;
        }
        for (std::size_t i = 0; i < paths.size(); ++i) {
            EXPECT_EQ(operations.compress(paths[i], CompressOptions{}).kind(), OperationOutcome::Kind::compressed);
            EXPECT_EQ(readRaw(paths[i]), textBytes(200000, 40 + i));
        }
        journal_->removeOrphans();
        EXPECT_TRUE(journalFiles(*journal_).empty());
    }
}

// A file written after its group was snapshot is not compressed from that
// snapshot: it keeps the write and its date, and is tried again later.
// Snapshots never taken go, and a process without the journal's lock
// prepares none.
TEST_F(NativeCompressionTest, APreparedSnapshotIsNotTakenForAFileWrittenSinceAndGoesWhenUnused) {
    const auto paths = groupFiles(dir_->path(), "later", 3);
    FileOperations operations(journal_);
    operations.prepare(paths, CompressOptions{});
    EXPECT_TRUE(journal_->pending().empty()) << "prepared without the journal's lock";

    journal_->acquire();
    operations.prepare(paths, CompressOptions{});
    ASSERT_EQ(journal_->pending().size(), paths.size());
    ::usleep(20000);
    const std::string line = "a line written after the snapshot\n";
    {
        const int fd = ::open(paths[0].c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
        ::close(fd);
    }
    struct stat written {};
    ASSERT_EQ(::stat(paths[0].c_str(), &written), 0);
    auto expected = textBytes(200000, 40);
    expected.insert(expected.end(), line.begin(), line.end());
    EXPECT_EQ(operations.compress(paths[0], CompressOptions{}), OperationOutcome::changedDuringOperation());
    EXPECT_EQ(readRaw(paths[0]), expected);
    EXPECT_FALSE(FileFacts::read(paths[0]).isCompressed());
    struct stat after {};
    ASSERT_EQ(::stat(paths[0].c_str(), &after), 0);
    EXPECT_EQ(after.st_mtim.tv_nsec, written.st_mtim.tv_nsec);
    EXPECT_EQ(after.st_ctim.tv_nsec, written.st_ctim.tv_nsec) << "the file was written again";
    EXPECT_EQ(journal_->pending().size(), paths.size() - 1) << "the stale snapshot stayed";

    operations.dropPrepared();
    EXPECT_TRUE(journalFiles(*journal_).empty());
    for (std::size_t i = 1; i < paths.size(); ++i) {
        EXPECT_FALSE(FileFacts::read(paths[i]).isCompressed());
        EXPECT_EQ(readRaw(paths[i]), textBytes(200000, 40 + i));
    }
}

// Whatever changed in a file after its group was snapshot, its data, the
// file its name names, its dates, its mode or its attributes, it is not
// compressed from that snapshot: the gate passed it as it was then.
TEST_F(NativeCompressionTest, AFileChangedInAnyWayAfterItsGroupWasSnapshotIsNotCompressedFromIt) {
    struct Case {
        const char* name;
        std::function<void(const std::string&)> change;
    };
    const std::vector<Case> cases = {
        {"written",
         [](const std::string& path) {
             const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
             ASSERT_GE(fd, 0);
             const std::string line = "a line written after the snapshot\n";
             ASSERT_EQ(::pwrite(fd, line.data(), line.size(), 1000), static_cast<ssize_t>(line.size()));
             ::close(fd);
         }},
        {"truncated", [](const std::string& path) { ASSERT_EQ(::truncate(path.c_str(), 100000), 0); }},
        {"renamed over",
         [](const std::string& path) {
             const std::string other = makeFlushedFile(std::filesystem::path(path).parent_path().string(),
                                                       std::filesystem::path(path).filename().string() + ".new",
                                                       textBytes(200000, 99));
             ASSERT_EQ(::rename(other.c_str(), path.c_str()), 0);
         }},
        {"dates set back",
         [](const std::string& path) {
             struct stat st {};
             ASSERT_EQ(::stat(path.c_str(), &st), 0);
             const timespec times[2] = {{0, UTIME_OMIT}, {st.st_mtim.tv_sec - 40 * 86400, st.st_mtim.tv_nsec}};
             ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
         }},
        {"made executable", [](const std::string& path) { ASSERT_EQ(::chmod(path.c_str(), 0755), 0); }},
        // A read moves only the access time, which the compression would
        // otherwise put back to the snapshot's.
        {"read by another program",
         [](const std::string& path) {
             struct stat before {};
             ASSERT_EQ(::stat(path.c_str(), &before), 0);
             ASSERT_FALSE(readRaw(path).empty());
             struct stat after {};
             ASSERT_EQ(::stat(path.c_str(), &after), 0);
             ASSERT_TRUE(after.st_atim.tv_sec != before.st_atim.tv_sec ||
                         after.st_atim.tv_nsec != before.st_atim.tv_nsec)
                 << "the read moved no access time";
         }},
        {"attribute added",
         [](const std::string& path) {
             const std::string value = "a note";
             ASSERT_EQ(::setxattr(path.c_str(), "user.comment", value.data(), value.size(), 0), 0);
         }},
    };
    journal_->acquire();
    FileOperations operations(journal_);
    // With and without the facts the caller's gate passed before the change.
    for (const bool handedOver : {false, true}) {
        for (const Case& c : cases) {
            const std::string name = std::string(c.name) + (handedOver ? ", facts handed over" : "");
            const std::string path = groupFiles(dir_->path(), "changed " + name, 1)[0];
            CompressOptions options;
            if (handedOver) options.checked = FileFacts::read(path);
            operations.prepare({path}, options);
            ASSERT_EQ(journal_->pending().size(), 1u) << name;
            // Past the clock's granularity: the change moves the file's times.
            ::usleep(20000);
            ASSERT_NO_FATAL_FAILURE(c.change(path)) << name;
            const auto changed = readRaw(path);
            EXPECT_EQ(operations.compress(path, options), OperationOutcome::changedDuringOperation()) << name;
            EXPECT_EQ(readRaw(path), changed) << name;
            EXPECT_FALSE(FileFacts::read(path).isCompressed()) << name;
            operations.dropPrepared();
            EXPECT_TRUE(journalFiles(*journal_).empty()) << name;
        }
    }
}

// A compression handed the facts its caller's gate passed, the file
// unchanged since, neither checks the file again nor reads its full status
// again; the file is compressed all the same.
TEST_F(NativeCompressionTest, ACompressionHandedTheFactsItsGatePassedLooksOnlyAtTheStamp) {
    const auto paths = groupFiles(dir_->path(), "handed", 2);
    journal_->acquire();
    FileOperations operations(journal_);
    CompressOptions handed;
    handed.checked = FileFacts::read(paths[1]);
    // The first file is compressed under another gate than its snapshot's,
    // which it is then checked by.
    CompressOptions otherGate;
    otherGate.eligibility.minSize = 2;
    operations.prepare(paths, CompressOptions{});
    // Each compression's own figures: the gate's runs and the full status reads.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> counts;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        const std::uint64_t checks = Eligibility::checksRun(), reads = sys::testing::fullStatusReads();
        const OperationOutcome outcome = operations.compress(paths[i], i == 0 ? otherGate : handed);
        EXPECT_EQ(outcome.kind(), OperationOutcome::Kind::compressed) << outcome;
        counts.emplace_back(Eligibility::checksRun() - checks, sys::testing::fullStatusReads() - reads);
    }
    operations.dropPrepared();
    EXPECT_EQ(counts[0].first, 1u);
    EXPECT_EQ(counts[1].first, 0u);
    EXPECT_EQ(counts[1].second + 1, counts[0].second);
    for (std::size_t i = 0; i < paths.size(); ++i) {
        EXPECT_TRUE(FileFacts::read(paths[i]).isCompressed());
        EXPECT_EQ(readRaw(paths[i]), textBytes(200000, 40 + i));
    }
    EXPECT_TRUE(journalFiles(*journal_).empty());
}

}  // namespace
