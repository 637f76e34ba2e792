/*
 * Runs FileOperations::compress on real files and checks three things after each outcome: the
 * file, its attributes and dates, and what the journal still holds. Hooks called at named steps
 * let a test throw, write to the file or replace it in mid-operation, and scoped faults make
 * single system calls fail. An ordinary error must end in a rollback and an empty journal, a
 * simulated crash must leave the entry and its clone, and another program's change must be kept.
 * readRaw shows the bare data fork, readThroughLayer the content a reader would get.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <set>
#include <sys/fanotify.h>
#include <thread>
#include <unistd.h>

#include "Foundation/DecmpfsWriter.hpp"
#include "Foundation/FileOperations.hpp"
#include "Foundation/JournalLockedError.hpp"
#include "Foundation/JournalUnavailable.hpp"
#include "Foundation/PosixUtilities.hpp"
#include "Foundation/SimulatedCrash.hpp"
#include "Platform/PosixError.hpp"
#include "Platform/Sys.hpp"
#include "Support/JournalVolumeTest.hpp"
#include "Support/OtherUser.hpp"
#include "Support/TestVolumes.hpp"

using namespace tarnwick;
using tarnwick::test::compressionSteps;
using tarnwick::test::hasAttribute;
using tarnwick::test::journalFiles;
using tarnwick::test::JournalVolumeTest;
using tarnwick::test::makeFile;
using tarnwick::test::readRaw;
using tarnwick::test::readThroughLayer;
using tarnwick::test::ScopedEnv;
using tarnwick::test::seededBytes;
using tarnwick::test::TempDir;

namespace {

// Text that compresses well, with enough variety to need real matches.
std::vector<std::uint8_t> compressibleBytes(std::size_t size, std::uint64_t seed = 1) {
    // The same size and seed give the same bytes, and several tests call this again to get the
    // expected content instead of keeping a copy.
    std::vector<std::uint8_t> out;
    out.reserve(size);
    std::uint64_t state = seed;
    while (out.size() < size) {
        // The unsigned multiplication wraps modulo 2^64, which is well defined, so the number in
        // the line varies without a random source.
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        std::string line = "line " + std::to_string(state % 1000) + ": the quick brown fox jumps over the lazy dog\n";
        for (char c : line) {
            // The last line is cut in the middle if need be, so that the result has exactly the
            // requested size.
            if (out.size() == size) break;
            out.push_back(static_cast<std::uint8_t>(c));
        }
    }
    return out;
}

// Distinct dates in the past, so that a date the operation forgot to put back shows.
FileDates setKnownDates(const std::string& path) {
    FileDates dates;
    dates.birth = {1600000000, 111};
    dates.added = {1600000500, 222};
    dates.modified = {1600001000, 333};
    dates.accessed = {1600002000, 444};
    dates.apply(path);
    // Returns what the file system reports, not the values asked for, so later comparisons are
    // with dates the file really had.
    return FileDates::read(path);
}

// The journal, the volume and the folder come from the base class. Files made through file() lie
// in that folder, where the journal can clone them.
class FileOperationsTest : public JournalVolumeTest {
protected:
    std::string file(const std::string& name, const std::vector<std::uint8_t>& bytes) {
        return makeFile(dir_->path(), name, bytes);
    }
};

// Fanotify permission events need root.
class FileOperationsAsRoot : public FileOperationsTest {
protected:
    void SetUp() override {
        TARNWICK_REQUIRE_ROOT("fanotify permission events");
        FileOperationsTest::SetUp();
    }
};

// Makes the file change (grow by a few bytes) at the first open of it by anyone
// after arming, through a descriptor that reports no events of its own.
class ChangeOnFirstOpen {
public:
    // A failure at any point leaves fan_ at -1, which armed() reports and the destructor takes as
    // nothing to stop or close. The thread starts last, once both descriptors it polls exist.
    explicit ChangeOnFirstOpen(const std::string& path) {
        // Permission events need a content class group. O_RDWR applies to the descriptors
        // delivered with the events: without it the handler could not write to the file.
        fan_ = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDWR | O_CLOEXEC);
        if (fan_ < 0) return;
        if (::fanotify_mark(fan_, FAN_MARK_ADD, FAN_OPEN_PERM, AT_FDCWD, path.c_str()) != 0 ||
            ::pipe2(stop_, O_CLOEXEC) != 0) {
            ::close(fan_);
            fan_ = -1;
            return;
        }
        thread_ = std::thread([this] { run(); });
    }
    ~ChangeOnFirstOpen() {
        if (fan_ < 0) return;
        (void)!::write(stop_[1], "x", 1);
        // The byte in the pipe wakes the thread from its endless poll. The join has to come before
        // the closes, or the thread could still use a closed descriptor or one reused by somebody
        // else.
        thread_.join();
        ::close(stop_[0]);
        ::close(stop_[1]);
        ::close(fan_);
    }
    bool armed() const { return fan_ >= 0; }
    bool fired() const { return fired_; }

private:
    void run() {
        for (;;) {
            pollfd fds[2] = {{fan_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            // An interrupted poll is simply tried again; with no timeout, the thread sleeps until
            // an open or the stop byte arrives.
            if (::poll(fds, 2, -1) < 0) continue;
            // The byte is not read, since being readable is signal enough.
            if (fds[1].revents) return;
            alignas(fanotify_event_metadata) char buffer[4096];
            ssize_t n = ::read(fan_, buffer, sizeof buffer);
            if (n <= 0) continue;
            auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
            while (FAN_EVENT_OK(event, n)) {
                if (event->fd >= 0) {
                    // The opener is still held inside its open call here. The file therefore grows
                    // after any look at it by name but before the opener has its descriptor, which
                    // is the gap the test wants. Later opens pass unchanged.
                    if (!fired_) {
                        struct stat st {};
                        ::fstat(event->fd, &st);
                        (void)!::pwrite(event->fd, "more", 4, st.st_size);
                        fired_ = true;
                    }
                    // A permission event needs an answer, for later opens too; without one the
                    // opening program would hang.
                    fanotify_response response{event->fd, FAN_ALLOW};
                    (void)!::write(fan_, &response, sizeof response);
                    ::close(event->fd);
                }
                event = FAN_EVENT_NEXT(event, n);
            }
        }
    }

    int fan_ = -1;
    int stop_[2] = {-1, -1};
    std::thread thread_;
    // Written by the thread and read by the test, hence atomic.
    std::atomic<bool> fired_{false};
};

// Finds the size a compressed form will take by writing the payload for the same bytes to a probe
// file and taking the writer's own estimate. The probe is removed, so it does not get in the way
// of the caller's files.
std::int64_t expectedDiskBytes(const std::string& dir, const std::vector<std::uint8_t>& bytes) {
    std::string probe = makeFile(dir, "probe-for-disk-bytes", bytes);
    sys::UniqueFd fd(sys::open(probe, O_RDWR));
    auto payload = DecmpfsWriter::write(fd.get(), static_cast<std::int64_t>(bytes.size()), 4294967295);
    fd.reset();
    std::filesystem::remove(probe);
    return payload.estimatedDiskBytes;
}

}  // namespace

TEST_F(FileOperationsTest, CompressedFileReadsBackAsTheOriginalWithItsDates) {
    // Both storage forms go through the same checks.
    for (std::size_t size : {std::size_t{30000}, std::size_t{300000}}) {  // inline and resource-fork forms
        const auto original = compressibleBytes(size);
        const std::string path = file("document-" + std::to_string(size) + ".txt", original);
        const FileDates dates = setKnownDates(path);
        const FileFacts before = FileFacts::read(path);

        FileOperations operations(journal_);
        OperationOutcome outcome = operations.compress(path, CompressOptions{});
        ASSERT_EQ(outcome.kind(), OperationOutcome::Kind::compressed) << outcome;

        const FileFacts after = FileFacts::read(path);
        EXPECT_TRUE(after.isCompressed());
        EXPECT_EQ(after.ino, before.ino);
        // The reported size stays the original one although the data fork is empty, as the raw
        // read below shows.
        EXPECT_EQ(after.size, static_cast<std::int64_t>(size));
        EXPECT_EQ(after.dates, dates);
        // The saving is what the file could free before, less what it takes now, and not below
        // zero. The check after this one makes sure the clamp was not what made the two agree.
        EXPECT_EQ(outcome.bytes(), std::max<std::int64_t>(before.reclaimableBytes() - after.physicalBytes, 0));
        EXPECT_GT(outcome.bytes(), 0) << "size " << size << ", on disk before " << before.physicalBytes << ", after "
                                       << after.physicalBytes;
        EXPECT_TRUE(readRaw(path).empty()) << "the data fork keeps bytes";
        EXPECT_EQ(readThroughLayer(path), original);
        EXPECT_TRUE(journalFiles(*journal_).empty());
        EXPECT_TRUE(operations.journalIsEmpty());
    }
}

TEST_F(FileOperationsAsRoot, FileChangedBetweenSnapshotAndOpenIsLeftAlone) {
    const auto original = compressibleBytes(200000);
    const std::string path = file("busy.txt", original);
    // Armed after the file is written, so that the first open seen is not the one that created it.
    ChangeOnFirstOpen change(path);
    ASSERT_TRUE(change.armed()) << "no fanotify permission events";
    FileOperations operations(journal_);
    // The operation takes its facts, then opens the file, and by then four bytes have been added.
    // The size no longer matches, so it must stop before it writes an attribute.
    EXPECT_EQ(operations.compress(path, CompressOptions{}), OperationOutcome::changedDuringOperation());
    EXPECT_TRUE(change.fired());
    EXPECT_TRUE(journalFiles(*journal_).empty());
    // The four bytes are the "more" appended by the helper; they must survive.
    EXPECT_EQ(readRaw(path).size(), original.size() + 4);
    EXPECT_FALSE(hasAttribute(path, sys::decmpfsXattrName));
}

TEST_F(FileOperationsTest, SampleRatioEqualToTheMaximumPassesAndAboveSkips) {
    const std::string path = file("sample.txt", compressibleBytes(100000));
    FileOperations operations(journal_);
    sys::UniqueFd fd(sys::open(path, O_RDONLY));
    // The measured ratio itself becomes the limit below, so the test does not depend on how well
    // this text compresses.
    auto ratio = operations.sampleRatio(fd.get(), 100000);
    ASSERT_TRUE(ratio.has_value());
    ASSERT_GT(*ratio, 0.0);
    ASSERT_LT(*ratio, 1.0);

    CompressOptions options;
    // A dry run leaves the file as it is, so the same file can be tried twice with different
    // limits.
    options.dryRun = true;
    options.maxSampleRatio = *ratio;
    EXPECT_TRUE(operations.compress(path, options).kind() == OperationOutcome::Kind::dryRun);
    // The next double towards zero is the closest limit that the ratio exceeds: equal passes, the
    // smallest step above is turned away.
    options.maxSampleRatio = std::nextafter(*ratio, 0.0);
    EXPECT_EQ(operations.compress(path, options), OperationOutcome::skipped(SkipReason::incompressible));

    // Random bytes do not compress at all.
    const std::string noise = file("noise.bin", seededBytes(100000, 7));
    EXPECT_EQ(operations.compress(noise, CompressOptions{}), OperationOutcome::skipped(SkipReason::incompressible));
    EXPECT_TRUE(journalFiles(*journal_).empty());
}

TEST_F(FileOperationsTest, DryRunEstimateWithTheMaximumRatio) {
    const std::string path = file("million.bin", seededBytes(1000000, 3));
    // The estimate depends on the allocation at the start: 1000000 bytes fill 245 blocks of 4096,
    // which is 1003520 bytes. A volume that reserved more would give another figure, so this is
    // checked first.
    ASSERT_EQ(FileFacts::read(path).reclaimableBytes(), 1003520) << "the volume allocated the file differently";
    CompressOptions options;
    options.dryRun = true;
    // Random bytes would otherwise be turned away as incompressible by the sample, before there
    // was an estimate.
    options.skipSample = true;
    FileOperations operations(journal_);
    EXPECT_EQ(operations.compress(path, options), OperationOutcome::dryRun(151552));
    EXPECT_TRUE(journalFiles(*journal_).empty());
    EXPECT_EQ(readRaw(path), seededBytes(1000000, 3));
}

TEST_F(FileOperationsTest, SavingOfExactlyTheMinimumGoesOnAndOneByteLessIsNotWorthIt) {
    const auto original = compressibleBytes(300000, 9);
    const std::int64_t diskBytes = expectedDiskBytes(dir_->path(), original);
    FileOperations operations(journal_);

    const std::string kept = file("kept.txt", original);
    CompressOptions exact;
    // The saving expected is the reclaimable bytes less the compressed size. Set as the minimum it
    // is just met; one byte more, as for the second file, is missed.
    exact.minSavedBytes = FileFacts::read(kept).reclaimableBytes() - diskBytes;
    EXPECT_TRUE(operations.compress(kept, exact).kind() == OperationOutcome::Kind::compressed);

    // A second file, because the first one is compressed by now.
    const std::string left = file("left.txt", original);
    const FileDates dates = setKnownDates(left);
    CompressOptions tooMuch;
    tooMuch.minSavedBytes = FileFacts::read(left).reclaimableBytes() - diskBytes + 1;
    EXPECT_EQ(operations.compress(left, tooMuch), OperationOutcome::skipped(SkipReason::notWorthIt));
    EXPECT_FALSE(hasAttribute(left, sys::decmpfsXattrName));
    EXPECT_FALSE(hasAttribute(left, sys::resourceForkXattrName));
    EXPECT_FALSE(FileFacts::read(left).isCompressed());
    // The attributes were written and dropped again before the file was given up, which moves its
    // dates unless they are put back.
    EXPECT_EQ(FileDates::read(left), dates);
    EXPECT_EQ(readRaw(left), original);
    EXPECT_TRUE(journalFiles(*journal_).empty());
}

TEST_F(FileOperationsTest, FileOnAnotherVolumeThanTheJournalCannotBeCloned) {
    TempDir elsewhere;  // the system's temporary folder, not the XFS volume
    const std::string path = makeFile(elsewhere.path(), "other-volume.txt", compressibleBytes(100000));
    struct stat a {}, b {};
    ASSERT_EQ(::stat(elsewhere.path().c_str(), &a), 0);
    ASSERT_EQ(::stat(journal_->directory().c_str(), &b), 0);
    // Without two different devices a clone would succeed and the test would prove nothing.
    if (a.st_dev == b.st_dev) GTEST_SKIP() << "the temporary folder is on the XFS volume";
    CompressOptions options;
    // With the space check off, the failed clone is what decides the outcome.
    options.checkHeadroom = false;
    FileOperations operations(journal_);
    EXPECT_EQ(operations.compress(path, options), OperationOutcome::skipped(SkipReason::noCloneSupport));
    EXPECT_TRUE(journalFiles(*journal_).empty());
    EXPECT_EQ(readRaw(path), compressibleBytes(100000));
}

TEST_F(FileOperationsTest, EntryThatCannotBeSavedLeavesNoClone) {
    const auto original = compressibleBytes(100000);
    FileOperations operations(journal_);
    for (const test::EntrySaveFault& c : test::entrySaveFaults()) {
        // A fresh file each time: a clone just removed may still count as sharing blocks.
        const std::string path = file("unsaved-" + std::to_string(c.nth) + c.step.substr(0, 5) + ".txt", original);
        sys::testing::ScopedFault fault(c.kind, c.nth, ENOSPC);
        try {
            // When compress throws, the statement is abandoned before the failure is recorded. It
            // is reported just when the call returns, together with the outcome.
            ADD_FAILURE() << c.step << ": " << operations.compress(path, CompressOptions{});
        } catch (const JournalUnavailable& e) {
            EXPECT_EQ(std::string(e.what()), "journal: " + PosixError::describe(c.step, ENOSPC));
        }
        // Neither half may stay behind: a clone without an entry would take up space for nothing,
        // and an entry would announce a change that was not begun.
        for (const std::string& name : journalFiles(*journal_)) {
            EXPECT_EQ(name.find(".clone"), std::string::npos) << c.step << " left " << name;
            EXPECT_EQ(name.find(".json"), std::string::npos) << c.step << " left " << name;
        }
        EXPECT_EQ(readRaw(path), original);
    }
}

TEST_F(FileOperationsTest, OrdinaryHookFailureAtEveryStepPutsTheFileBack) {
    const auto original = compressibleBytes(300000, 5);
    // A first compression of another file tells which steps this volume passes through, and the
    // loop then fails at one of them per round.
    for (OperationStep failing : compressionSteps(journal_, file("steps.txt", original))) {
        const std::string path = file("hooked-" + toString(failing) + ".txt", original);
        const FileDates dates = setKnownDates(path);
        const FileFacts before = FileFacts::read(path);
        // A PosixError counts as an ordinary failure, so the operation must undo its work itself,
        // whichever step it had reached.
        FileOperations operations(journal_, [failing](OperationStep step) {
            if (step == failing) throw PosixError("hook failed at " + toString(step), EIO);
        });
        EXPECT_EQ(operations.compress(path, CompressOptions{}),
                  OperationOutcome::rolledBack(PosixError::describe("hook failed at " + toString(failing), EIO)))
            << toString(failing);
        const FileFacts after = FileFacts::read(path);
        EXPECT_EQ(after.ino, before.ino) << toString(failing);
        EXPECT_FALSE(after.isCompressed()) << toString(failing);
        // The flags are compared as a whole, so a rollback that cleared more than the compressed
        // bit would show too.
        EXPECT_EQ(after.flags, before.flags) << toString(failing);
        EXPECT_EQ(after.dates, dates) << toString(failing);
        EXPECT_FALSE(hasAttribute(path, sys::decmpfsXattrName)) << toString(failing);
        EXPECT_FALSE(hasAttribute(path, sys::resourceForkXattrName)) << toString(failing);
        EXPECT_EQ(readRaw(path), original) << toString(failing);
        EXPECT_TRUE(journalFiles(*journal_).empty()) << toString(failing);
    }
}

TEST_F(FileOperationsTest, SimulatedCrashAtEveryStepLeavesEntryAndCloneAsACrashWould) {
    const auto original = compressibleBytes(300000, 6);
    const auto steps = compressionSteps(journal_, file("steps.txt", original));
    // The emulated form passes every step but those of the kernel's rewrite
    // and of the comparison before it.
    std::vector<OperationStep> expectedSteps;
    for (OperationStep step : allOperationSteps) {
        if (step != OperationStep::whileComparing && step != OperationStep::betweenRewriteRounds &&
            step != OperationStep::beforeStamp) {
            expectedSteps.push_back(step);
        }
    }
    ASSERT_EQ(steps, expectedSteps);
    for (OperationStep crashing : steps) {
        // A crash leaves its entry behind, so each round has a journal of its own and can expect
        // exactly one pending entry.
        TempDir journalDir(*volume_);
        auto journal = std::make_shared<Journal>(journalDir / "journal");
        const std::string path = file("crash-" + toString(crashing) + ".txt", original);
        const FileFacts before = FileFacts::read(path);
        // Unlike the PosixError of the test before, this exception must pass through compress with
        // no rollback, as if the process had ended at that step.
        FileOperations operations(journal, [crashing](OperationStep step) {
            if (step == crashing) throw SimulatedCrash(step);
        });
        try {
            operations.compress(path, CompressOptions{});
            ADD_FAILURE() << toString(crashing) << ": no crash";
            // Without a crash there is no entry to look at below.
            continue;
        } catch (const SimulatedCrash& crash) {
            EXPECT_EQ(crash.step(), crashing);
        }
        auto pending = journal->pending();
        ASSERT_EQ(pending.size(), 1u) << toString(crashing);
        const JournalEntry& entry = pending[0];
        EXPECT_EQ(entry.kind, JournalEntry::Kind::compress);
        EXPECT_EQ(entry.phase, JournalEntry::Phase::mutating);
        EXPECT_EQ(entry.path, path);
        EXPECT_EQ(entry.dev, before.dev);
        EXPECT_EQ(entry.ino, before.ino);
        EXPECT_EQ(entry.size, before.size);
        EXPECT_EQ(entry.dates, before.dates);
        EXPECT_EQ(entry.flags, before.flags);
        EXPECT_FALSE(entry.temp.has_value());
        EXPECT_EQ(journalFiles(*journal), (std::set<std::string>{entry.id + ".json", entry.id + ".clone"}));
        // The clone must hold the whole original at whichever step the crash came, as the file
        // itself may already be empty.
        EXPECT_EQ(readThroughLayer(journal->clonePath(entry.id)), original) << toString(crashing);

        // These comparisons need OperationStep to declare its values in the order the steps run. A
        // crash before afterTruncate leaves 300000 raw bytes, one at or after it leaves none.
        const bool truncated = crashing >= OperationStep::afterTruncate;
        const bool flagged = crashing >= OperationStep::afterFlag;
        EXPECT_EQ(readRaw(path).size(), truncated ? 0u : original.size()) << toString(crashing);
        EXPECT_EQ(FileFacts::read(path).isCompressed(), flagged) << toString(crashing);
        EXPECT_EQ(hasAttribute(path, sys::decmpfsXattrName), crashing >= OperationStep::afterPayload)
            << toString(crashing);
    }
}

TEST_F(FileOperationsTest, FlagLostOnTheSameFileIsRolledBackNotFinished) {
    const auto original = compressibleBytes(300000, 8);
    const std::string path = file("flag-lost.txt", original);
    FileOperations operations(journal_, [&path](OperationStep step) {
        if (step != OperationStep::afterTimes) return;
        // Someone clears the flag on the same file between the flag and the verification.
        sys::UniqueFd fd(sys::open(path, O_RDWR | O_NOFOLLOW));
        sys::FileStatus status;
        sys::fstat(fd.get(), &status);
        // Takes away one bit and keeps the others. The inode stays the same, so the file still
        // belongs to the operation and has to be restored from the clone, not left as it is.
        sys::fchflags(fd.get(), status.flags & ~sys::UF_COMPRESSED);
    });
    EXPECT_EQ(operations.compress(path, CompressOptions{}),
              OperationOutcome::rolledBack(PosixError::describe("compressed flag lost", EIO)));
    EXPECT_EQ(readRaw(path), original);
    EXPECT_FALSE(hasAttribute(path, sys::decmpfsXattrName));
    EXPECT_TRUE(journalFiles(*journal_).empty());
}

TEST_F(FileOperationsTest, ReplacedFileIsLeftToTheOtherParty) {
    const std::string path = file("replaced.txt", compressibleBytes(300000));
    const std::string replacement = file("replacement.txt", compressibleBytes(5000, 2));
    FileOperations operations(journal_, [&](OperationStep step) {
        if (step == OperationStep::afterTimes) {
            // The rename puts another inode under the path while the operation still holds the old
            // file. The new file is not its to restore, so the clone is dropped and the 5000 bytes
            // stay.
            ASSERT_EQ(::rename(replacement.c_str(), path.c_str()), 0);
        }
    });
    EXPECT_EQ(operations.compress(path, CompressOptions{}), OperationOutcome::changedDuringOperation());
    EXPECT_EQ(readRaw(path), compressibleBytes(5000, 2));
    EXPECT_TRUE(journalFiles(*journal_).empty());
}

TEST_F(FileOperationsTest, WriteBeforeTruncationKeepsTheOtherWritersData) {
    const auto original = compressibleBytes(300000, 4);
    const std::string path = file("written.txt", original);
    FileOperations operations(journal_, [&](OperationStep step) {
        if (step != OperationStep::afterFullSync) return;
        sys::UniqueFd fd(sys::open(path, O_RDWR));
        // Two bytes at offset 10 leave the size at 300000, so a check of the size alone would miss
        // this write and the truncation would destroy it.
        ASSERT_EQ(sys::pwrite(fd.get(), "XY", 2, 10), 2);
    });
    EXPECT_EQ(operations.compress(path, CompressOptions{}), OperationOutcome::changedDuringOperation());
    auto now = readRaw(path);
    ASSERT_EQ(now.size(), original.size());
    EXPECT_EQ(now[10], 'X');
    EXPECT_EQ(now[11], 'Y');
    EXPECT_FALSE(hasAttribute(path, sys::decmpfsXattrName));
    EXPECT_FALSE(hasAttribute(path, sys::resourceForkXattrName));
    EXPECT_TRUE(journalFiles(*journal_).empty());
}

// A compression given up before the data fork is emptied drops its
// attributes and puts the dates back; another program writes the file while
// it is compared with its clone (the same bytes, so only its modification
// time tells): its date stays, as it made it.
TEST_F(FileOperationsTest, AWriteWhileAGivenUpCompressionIsComparedKeepsItsDate) {
    struct Case {
        std::string name;
        bool failAfterPayload;  // else the saving is too small to go on
    };
    const std::vector<Case> cases = {{"a failed step", true}, {"not worth it", false}};
    const auto original = compressibleBytes(300000, 12);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = file("dated-" + std::to_string(c.failAfterPayload) + ".txt", original);
        const FileDates dates = setKnownDates(path);
        bool written = false;
        FileOperations operations(journal_, [&](OperationStep step) {
            // Failing at this step sends the operation into its undo while the data fork is still
            // full.
            if (step == OperationStep::afterPayload && c.failAfterPayload) throw PosixError("hook failed", EIO);
            // The comparison step may come up more than once; one write is enough.
            if (step != OperationStep::whileComparing || written) return;
            sys::UniqueFd fd(sys::open(path, O_WRONLY));
            ASSERT_TRUE(fd);
            // The first 4096 bytes are written over with themselves, so the content still equals
            // the clone.
            ASSERT_EQ(sys::pwrite(fd.get(), original.data(), 4096, 0), 4096);
            written = true;
        });
        CompressOptions options;
        // Asks for one byte more than the file could free even if nothing of it were left, so no
        // result is good enough.
        if (!c.failAfterPayload) options.minSavedBytes = FileFacts::read(path).reclaimableBytes() + 1;
        EXPECT_EQ(operations.compress(path, options), OperationOutcome::changedDuringOperation());
        // Without this check, a path that skipped the comparison could pass unnoticed.
        EXPECT_TRUE(written) << "the comparison was never reached";
        const FileFacts after = FileFacts::read(path);
        // Putting the old date back here would hide the other program's write from tools that go
        // by modification times.
        EXPECT_NE(after.dates.modified, dates.modified);
        EXPECT_FALSE(after.isCompressed());
        EXPECT_FALSE(hasAttribute(path, sys::decmpfsXattrName));
        EXPECT_FALSE(hasAttribute(path, sys::resourceForkXattrName));
        EXPECT_EQ(readRaw(path), original);
        EXPECT_TRUE(journalFiles(*journal_).empty());
    }
}

TEST_F(FileOperationsTest, SystemCallFailuresRollBackWithTheirStep) {
    const auto original = compressibleBytes(300000, 10);
    struct Case {
        sys::FaultKind kind;
        std::string step;
    };
    for (const Case& c : {Case{sys::FaultKind::truncate, "ftruncate"}, Case{sys::FaultKind::flagChange, "set UF_COMPRESSED"}}) {
        const std::string path = file("fault-" + c.step.substr(0, 3) + ".txt", original);
        FileOperations operations(journal_);
        // The fault hits the first call of its kind. A failed truncation leaves the data fork
        // full, while the flag fails when the fork is already empty and its bytes must come back
        // from the clone.
        sys::testing::ScopedFault fault(c.kind, 1, EIO);
        EXPECT_EQ(operations.compress(path, CompressOptions{}),
                  OperationOutcome::rolledBack(PosixError::describe(c.step, EIO)));
        EXPECT_EQ(readRaw(path), original) << c.step;
        EXPECT_FALSE(FileFacts::read(path).isCompressed()) << c.step;
        EXPECT_TRUE(journalFiles(*journal_).empty()) << c.step;
    }
}

TEST_F(FileOperationsTest, FailedRollbackLeavesTheRestoringEntryAndTheClone) {
    const auto original = compressibleBytes(300000, 11);
    const std::string path = file("rollback-fails.txt", original);
    // The first hook fails the compression once the flag is set, which starts the rollback; the
    // second then fails the rollback while it copies the data back.
    FileOperations operations(
        journal_, [](OperationStep step) { if (step == OperationStep::afterFlag) throw PosixError("hook", EIO); },
        [](RestoreStep step) { if (step == RestoreStep::afterCopyChunk) throw PosixError("restore hook", EIO); });
    try {
        operations.compress(path, CompressOptions{});
        FAIL() << "the rollback succeeded";
    } catch (const FileOperations::RollbackFailed& e) {
        // The message names both errors, the one that caused the rollback and the one that ended
        // it.
        EXPECT_EQ(e.description(), "rollback failed after " + PosixError::describe("hook", EIO) + ": " +
                                       PosixError::describe("restore hook", EIO));
    }
    auto pending = journal_->pending();
    ASSERT_EQ(pending.size(), 1u);
    // The phase tells a later recovery that a restore was under way. The clone has to stay, since
    // the file's own data is incomplete at this point.
    EXPECT_EQ(pending[0].phase, JournalEntry::Phase::restoring);
    EXPECT_EQ(readThroughLayer(journal_->clonePath(pending[0].id)), original);
}

TEST_F(FileOperationsTest, LockHeldElsewhereRefusesAndTheLifelongLockIsUsed) {
    const std::string path = file("locked.txt", compressibleBytes(100000));
    FileOperations operations(journal_);
    // A second Journal object on the same folder plays the other process; the lock must hold
    // between objects of one process too.
    Journal other(journal_->directory());
    int held = other.openLocked();
    EXPECT_THROW(operations.compress(path, CompressOptions{}), JournalLockedError);
    ::close(held);

    // From here on the lock belongs to the operations object, and compress must use it instead of
    // taking one of its own. The same descriptor before and after shows that it was neither
    // dropped nor reopened.
    operations.acquireJournalLock();
    int lifelong = journal_->heldFD();
    EXPECT_GE(lifelong, 0);
    EXPECT_TRUE(operations.compress(path, CompressOptions{}).kind() == OperationOutcome::Kind::compressed);
    EXPECT_EQ(journal_->heldFD(), lifelong);
    // openLocked throws before close gets a value. The close is there for the failing case, so
    // that a lock taken by mistake is released.
    EXPECT_THROW(::close(other.openLocked()), JournalLockedError);
}

TEST_F(FileOperationsTest, FilesWithCompressionAttributesAreSkipped) {
    FileOperations operations(journal_);
    const std::string fork = file("fork.txt", compressibleBytes(100000));
    ASSERT_EQ(sys::setxattr(fork, sys::resourceForkXattrName, "r", 1, 0, sys::xattrShowCompression), 0);
    EXPECT_EQ(operations.compress(fork, CompressOptions{}), OperationOutcome::skipped(SkipReason::hasResourceFork));
    const std::string header = file("header.txt", compressibleBytes(100000));
    ASSERT_EQ(sys::setxattr(header, sys::decmpfsXattrName, "fpmc", 4, 0, sys::xattrShowCompression), 0);
    EXPECT_EQ(operations.compress(header, CompressOptions{}), OperationOutcome::skipped(SkipReason::hasDecmpfsAttr));
    EXPECT_EQ(operations.compress(dir_->path(), CompressOptions{}), OperationOutcome::skipped(SkipReason::notRegularFile));
    CompressOptions roomy;
    // A margin of 2^60 bytes is more than the test volume can have free, so the space check must
    // fail when it is reached.
    roomy.headroomMargin = std::int64_t{1} << 60;
    // The resource fork is reported and not the lack of space, which shows that the attributes are
    // looked at first. The plain file has none and gets as far as the space check.
    EXPECT_EQ(operations.compress(fork, roomy), OperationOutcome::skipped(SkipReason::hasResourceFork));
    const std::string plain = file("plain.txt", compressibleBytes(100000));
    EXPECT_EQ(operations.compress(plain, roomy), OperationOutcome::skipped(SkipReason::lowDiskSpace));
    EXPECT_TRUE(journalFiles(*journal_).empty());
}
