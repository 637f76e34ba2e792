/*
 * Exercises FileOperations::decompress on files that were really compressed first, and
 * FileOperations::recover after a decompression was cut short. The tests share one pattern: build
 * a compressed file with known dates, run the operation with hooks or faults that stop it at a
 * chosen step, then compare content, dates, attributes and the files left in the journal. Up to
 * the snapshot the file is still compressed and recovery drops the entry; once the restore has
 * begun, recovery finishes it and the file ends up plain.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <set>
#include <sys/wait.h>
#include <unistd.h>

#include "Foundation/FileOperations.hpp"
#include "Foundation/JournalLockedError.hpp"
#include "Foundation/JournalUnavailable.hpp"
#include "Foundation/SimulatedCrash.hpp"
#include "Platform/FaultInjection.hpp"
#include "Platform/PosixError.hpp"
#include "Platform/Sys.hpp"
#include "Support/JournalVolumeTest.hpp"
#include "Support/TestVolumes.hpp"

using namespace tarnwick;
using tarnwick::test::hasAttribute;
using tarnwick::test::journalFiles;
using tarnwick::test::JournalVolumeTest;
using tarnwick::test::makeFile;
using tarnwick::test::readRaw;
using tarnwick::test::readThroughLayer;
using tarnwick::test::ScopedEnv;
using tarnwick::test::TempDir;

namespace {

// Builds repeatable text of exactly the requested size: the inner loop stops in the middle of a
// line once the size is reached, and size 0 gives an empty vector. The numbers run from 0 to 96
// and start over, so the text stays compressible without being one repeated line.
std::vector<std::uint8_t> documentBytes(std::size_t size) {
    std::vector<std::uint8_t> out;
    const std::string line = "a line of a document that compresses well, number ";
    for (std::size_t i = 0; out.size() < size; ++i) {
        std::string piece = line + std::to_string(i % 97) + "\n";
        for (char c : piece) {
            if (out.size() == size) break;
            out.push_back(static_cast<std::uint8_t>(c));
        }
    }
    return out;
}

class DecompressTest : public JournalVolumeTest {
protected:
    // A compressed file with known dates; returns its path.
    std::string compressedFile(const std::string& name, const std::vector<std::uint8_t>& bytes) {
        const std::string path = makeFile(dir_->path(), name, bytes);
        // The four dates all differ, in both of their parts, so a date that is swapped with
        // another or loses its smaller part shows up in a comparison.
        FileDates dates;
        dates.birth = {1400000000, 5};
        dates.added = {1400000100, 6};
        dates.modified = {1400000200, 7};
        dates.accessed = {1400000300, 8};
        dates.apply(path);
        FileOperations operations(journal_);
        // EXPECT is used because the fatal ASSERT macros return without a value and so do not
        // compile in a function that returns a string. A failed compression therefore does not
        // stop the calling test.
        EXPECT_EQ(operations.compress(path, CompressOptions{}).kind(), OperationOutcome::Kind::compressed);
        EXPECT_TRUE(FileFacts::read(path).isCompressed());
        return path;
    }
};

}  // namespace

TEST_F(DecompressTest, CompressedFileBecomesPlainWithItsSizeAndDates) {
    const auto original = documentBytes(700000);
    const std::string path = compressedFile("doc.txt", original);
    const FileFacts before = FileFacts::read(path);
    FileOperations operations(journal_);
    EXPECT_EQ(operations.decompress(path), OperationOutcome::decompressed());
    const FileFacts after = FileFacts::read(path);
    EXPECT_FALSE(after.isCompressed());
    EXPECT_FALSE(hasAttribute(path, sys::decmpfsXattrName));
    EXPECT_FALSE(hasAttribute(path, sys::resourceForkXattrName));
    EXPECT_EQ(after.size, before.size);
    EXPECT_EQ(after.dates, before.dates);
    // The same inode shows that the file was rewritten in place, not replaced by a new one, so
    // hard links to it stay valid.
    EXPECT_EQ(after.ino, before.ino);
    EXPECT_EQ(readRaw(path), original);
    EXPECT_TRUE(journalFiles(*journal_).empty());
}

TEST_F(DecompressTest, PlainFileAndDryRun) {
    FileOperations operations(journal_);
    const std::string plain = makeFile(dir_->path(), "plain.txt", documentBytes(5000));
    EXPECT_EQ(operations.decompress(plain), OperationOutcome::skipped(SkipReason::notCompressed));
    EXPECT_EQ(operations.decompress(dir_->path()), OperationOutcome::skipped(SkipReason::notRegularFile));

    const std::string path = compressedFile("ten-thousand.txt", documentBytes(10000));
    // A file of 10000 bytes gives exactly -10000: its full size with a minus sign, as
    // decompressing takes space instead of saving it.
    EXPECT_EQ(operations.decompress(path, true), OperationOutcome::dryRun(-10000));
    EXPECT_TRUE(FileFacts::read(path).isCompressed());
    EXPECT_TRUE(journalFiles(*journal_).empty());
    // The lock was released after the call; held elsewhere it refuses even a dry run.
    Journal other(journal_->directory());
    // The second Journal takes the lock on the same directory within the same process, and that
    // must be enough to refuse the call. The descriptor returned here holds the lock, so it is
    // closed at the end.
    int held = other.openLocked();
    EXPECT_THROW(operations.decompress(path, true), JournalLockedError);
    ::close(held);
}

TEST_F(DecompressTest, FirstEntryThatCannotBeSavedLeavesNothingBehind) {
    const auto original = documentBytes(200000);
    for (const test::EntrySaveFault& c : test::entrySaveFaults()) {
        // The count and the first five letters of the step go into the name to give the cases
        // separate files. The file is compressed before the fault is set, because compressing uses
        // the same journal and would be exposed to it.
        const std::string path = compressedFile("unsaved-" + std::to_string(c.nth) + c.step.substr(0, 5) + ".txt", original);
        FileOperations operations(journal_);
        {
            // The fault ends with this block, so the recovery further down runs without it.
            sys::testing::ScopedFault fault(c.kind, c.nth, ENOSPC);
            try {
                // The call is part of the failure message. When it throws, as expected, the
                // message is never completed and no failure is recorded; if it returns, the
                // outcome is printed with the failure.
                ADD_FAILURE() << c.step << ": " << operations.decompress(path);
            } catch (const JournalUnavailable& e) {
                EXPECT_EQ(std::string(e.what()), "journal: " + PosixError::describe(c.step, ENOSPC)) << c.step;
            }
        }
        // Names without .clone or .json are let through, so other files may stay in the journal
        // directory; a copy or an entry may not.
        for (const std::string& name : journalFiles(*journal_)) {
            EXPECT_EQ(name.find(".clone"), std::string::npos) << c.step << " left " << name;
            EXPECT_EQ(name.find(".json"), std::string::npos) << c.step << " left " << name;
        }
        EXPECT_TRUE(operations.recover().empty()) << c.step;
        EXPECT_TRUE(FileFacts::read(path).isCompressed()) << c.step;
        EXPECT_EQ(readThroughLayer(path), original) << c.step;
    }
}

TEST_F(DecompressTest, CrashesLeaveWhatRecoveryFinishes) {
    const auto original = documentBytes(3 << 20);
    {
        const std::string path = compressedFile("crash-early.txt", original);
        // A SimulatedCrash leaves decompress() without a rollback and the entry stays pending, as
        // after a real crash. A PosixError thrown from the same hook is handled as an ordinary
        // failure instead and gets rolled back.
        FileOperations crashing(journal_, [](OperationStep step) {
            if (step == OperationStep::afterSnapshot) throw SimulatedCrash(step);
        });
        EXPECT_THROW(crashing.decompress(path), SimulatedCrash);
        auto pending = journal_->pending();
        ASSERT_EQ(pending.size(), 1u);
        EXPECT_EQ(pending[0].phase, JournalEntry::Phase::prepared);
        EXPECT_TRUE(FileFacts::read(path).isCompressed());
        // A new object without hooks does the recovery, as a restarted program would, and cannot
        // be stopped by the hook above.
        FileOperations quiet(journal_);
        auto reports = quiet.recover();
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].action, RecoveryReport::Action::discarded);
        EXPECT_TRUE(FileFacts::read(path).isCompressed());
        EXPECT_TRUE(journalFiles(*journal_).empty());
    }
    {
        const std::string path = compressedFile("crash-copying.txt", original);
        FileOperations crashing(journal_, {}, [](RestoreStep step) {
            // The hook throws after the first chunk. SimulatedCrash is built from an
            // OperationStep, so one is passed although the stop happens at a RestoreStep.
            if (step == RestoreStep::afterCopyChunk) throw SimulatedCrash(OperationStep::afterTruncate);
        });
        EXPECT_THROW(crashing.decompress(path), SimulatedCrash);
        auto pending = journal_->pending();
        ASSERT_EQ(pending.size(), 1u);
        EXPECT_EQ(pending[0].phase, JournalEntry::Phase::restoring);
        // One chunk of 1048576 bytes out of 3145728 has been written, so the file itself is
        // incomplete at this point and recovery has to supply the rest.
        EXPECT_EQ(readRaw(path).size(), 1u << 20);
        FileOperations quiet(journal_);
        auto reports = quiet.recover();
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].action, RecoveryReport::Action::restored);
        EXPECT_FALSE(FileFacts::read(path).isCompressed());
        EXPECT_EQ(readRaw(path), original);
        EXPECT_TRUE(journalFiles(*journal_).empty());
    }
}

TEST_F(DecompressTest, FailureAfterTheRewriteRollsBackToAPlainFile) {
    const auto original = documentBytes(400000);
    const std::string path = compressedFile("rollback.txt", original);
    const FileDates dates = FileDates::read(path);
    FileOperations failing(journal_, [](OperationStep step) {
        if (step == OperationStep::afterTimes) throw PosixError("hook", EIO);
    });
    EXPECT_EQ(failing.decompress(path), OperationOutcome::rolledBack(PosixError::describe("hook", EIO)));
    // Rolling back brings back the content and the dates, not the compression: at this step the
    // file has already been rewritten as plain data.
    EXPECT_FALSE(FileFacts::read(path).isCompressed());
    EXPECT_EQ(FileDates::read(path), dates);  // before a plain read moves the access time
    EXPECT_EQ(readRaw(path), original);
    EXPECT_TRUE(journalFiles(*journal_).empty());
}

TEST_F(DecompressTest, CrashAtEveryStepOfADecompressionIsRecovered) {
    const auto original = documentBytes(2500000);
    // Each point sets one of the two steps and leaves the other empty. The last two members say
    // what recovery must report and whether the file is still compressed afterwards.
    struct Point {
        std::string name;
        std::optional<OperationStep> step;
        std::optional<RestoreStep> restoreStep;
        RecoveryReport::Action action;
        bool compressedAfter;
    };
    const std::vector<Point> points = {
        {"afterSnapshot", OperationStep::afterSnapshot, std::nullopt, RecoveryReport::Action::discarded, true},
        {"afterXattrRemoval", std::nullopt, RestoreStep::afterXattrRemoval, RecoveryReport::Action::restored, false},
        {"afterTruncate", std::nullopt, RestoreStep::afterTruncate, RecoveryReport::Action::restored, false},
        {"afterCopyChunk", std::nullopt, RestoreStep::afterCopyChunk, RecoveryReport::Action::restored, false},
        {"afterTimes", OperationStep::afterTimes, std::nullopt, RecoveryReport::Action::restored, false},
    };
    for (const Point& point : points) {
        const std::string path = compressedFile("crash-" + point.name + ".txt", original);
        const FileDates dates = FileDates::read(path);
        // The child really ends in the middle of the work: _exit runs no destructors and no
        // cleanup, which a thrown exception would. The parent then recovers from what is on disk.
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            FileOperations operations(
                journal_, [&](OperationStep step) { if (point.step == step) ::_exit(0); },
                [&](RestoreStep step) { if (point.restoreStep == step) ::_exit(0); });
            // Getting past this block means that the step was never reached. The child then exits
            // with 1, which the parent reports, and it must not return into the test runner.
            try {
                operations.decompress(path);
            } catch (...) {
            }
            ::_exit(1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << point.name;

        FileOperations operations(journal_);
        auto reports = operations.recover();
        ASSERT_EQ(reports.size(), 1u) << point.name;
        EXPECT_EQ(reports[0], (RecoveryReport{path, point.action, std::nullopt})) << point.name << ": "
                                                                                  << reports[0].reason.value_or("");
        EXPECT_EQ(FileFacts::read(path).isCompressed(), point.compressedAfter) << point.name;
        EXPECT_EQ(hasAttribute(path, sys::decmpfsXattrName), point.compressedAfter) << point.name;
        EXPECT_EQ(FileDates::read(path), dates) << point.name;
        sys::UniqueFd fd(sys::open(path, O_RDONLY));
        // The buffer has one byte more than the original, so a file that came out too long is
        // noticed. The loop allows for short reads and ends at 0 or an error; an early end leaves
        // fewer bytes and fails the comparison.
        std::vector<std::uint8_t> read(original.size() + 1);
        std::size_t got = 0;
        for (ssize_t n; (n = sys::pread(fd.get(), read.data() + got, read.size() - got, static_cast<std::int64_t>(got))) > 0;) {
            got += static_cast<std::size_t>(n);
        }
        read.resize(got);
        EXPECT_EQ(read, original) << point.name;
        EXPECT_TRUE(journalFiles(*journal_).empty()) << point.name;
    }
}
