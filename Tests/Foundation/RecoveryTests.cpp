/*
 * Drives crash recovery of compression, decompression and duplicate replacement against a real
 * journal folder. A test either plants a journal entry with its clone and then shapes the file as
 * a crash would leave it, or stops a real compression at a chosen step. FileOperations::recover
 * then reads the pending entries, compares each file with what was recorded and returns one report
 * per entry it dealt with. The tests check that report, the file's bytes, flag, attributes and
 * dates, and that the journal folder ends up empty unless recovery failed or had to leave an entry
 * alone.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <set>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Foundation/DecmpfsWriter.hpp"
#include "Foundation/FileOperations.hpp"
#include "Foundation/PosixUtilities.hpp"
#include "Foundation/SimulatedCrash.hpp"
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
using Action = RecoveryReport::Action;
using Kind = JournalEntry::Kind;
using Phase = JournalEntry::Phase;

namespace {

// Builds repeatable text by cycling through one line until the size is reached. The seed character
// sits at offset 7 of the line, so two seeds give different contents from the eighth byte on, even
// at equal sizes.
std::vector<std::uint8_t> textBytes(std::size_t size, char seed) {
    std::vector<std::uint8_t> out;
    std::string line = std::string("record ") + seed + ": lorem ipsum dolor sit amet, consectetur\n";
    while (out.size() < size) out.push_back(static_cast<std::uint8_t>(line[out.size() % line.size()]));
    return out;
}

// Writes the compression attributes of `bytes` into the file, as the encoder does.
void writeAttributes(const std::string& path, std::int64_t size) {
    // Only the attributes are added. The data fork and the flag stay as they are, which is the
    // state between writing the attributes and emptying the file.
    sys::UniqueFd fd(sys::open(path, O_RDWR));
    DecmpfsWriter::write(fd.get(), size, 4294967295);
}

// The file as a finished compression leaves it: attributes, empty data fork, flag.
void compressInPlace(const std::string& path) {
    sys::UniqueFd fd(sys::open(path, O_RDWR));
    // The status is read first because both the length and the flags are needed later, and the
    // length would be 0 once the data fork is emptied.
    sys::FileStatus status;
    ASSERT_EQ(sys::fstat(fd.get(), &status), 0);
    DecmpfsWriter::write(fd.get(), status.size, 4294967295);
    ASSERT_EQ(sys::ftruncate(fd.get(), 0), 0);
    // The flag is added to the flags the file already has, so other flags survive.
    ASSERT_EQ(sys::fchflags(fd.get(), status.flags | sys::UF_COMPRESSED), 0);
}

// What another program adds with O_APPEND while the entry waits for recovery.
const std::string appendedText = "appended by another program\n";

void appendAsAnotherProgram(const std::string& path) {
    // On Linux a write to a descriptor opened with O_APPEND goes to the end of the file whatever
    // offset is passed, so the 0 below overwrites nothing. On an emptied data fork the file then
    // holds just these 28 bytes.
    sys::UniqueFd fd(sys::open(path, O_WRONLY | O_APPEND));
    ASSERT_TRUE(fd);
    ASSERT_EQ(sys::pwrite(fd.get(), appendedText.data(), appendedText.size(), 0),
              static_cast<ssize_t>(appendedText.size()));
}

class RecoveryTest : public JournalVolumeTest {
protected:
    // A file with known dates, its clone in the journal and an entry for it.
    JournalEntry prepare(const std::string& name, const std::vector<std::uint8_t>& bytes, Kind kind, Phase phase,
                         bool compressedFirst = false) {
        const std::string path = makeFile(dir_->path(), name, bytes);
        FileDates dates;
        dates.birth = {1500000000, 1};
        dates.added = {1500000100, 2};
        dates.modified = {1500000200, 3};
        dates.accessed = {1500000300, 4};
        // Four different times make a mix-up between the date fields visible when they are
        // compared after recovery.
        dates.apply(path);
        if (compressedFirst) compressInPlace(path);
        // Read after the optional compression, so the entry records the flag, size and dates that
        // the file really has when the operation would start.
        const FileFacts facts = FileFacts::read(path);
        JournalEntry entry = FileOperations::entryFor(Journal::newID(), path, facts, kind, phase);
        // The clone is made before the entry is saved, so a saved entry has its clone to go back
        // to. It copies the file in its present state, which means a compressed file gives a
        // compressed clone.
        EXPECT_EQ(sys::clonefile(path, journal_->clonePath(entry.id), 0), 0);
        // The phase is written directly, without running an operation, so a test can set up states
        // that a real run would pass through only briefly.
        journal_->save(entry, SyncMode::full);
        return entry;
    }
};

}  // namespace

TEST_F(RecoveryTest, DecisionTable) {
    // The sizes are chosen around the recorded one: 250000 bytes is longer than the original
    // 200000 and 1000 is shorter. Recovery treats the two differently when it decides whether to
    // keep the clone.
    const auto original = textBytes(200000, 'a');
    const auto userVersion = textBytes(250000, 'u');
    const auto shorterUserVersion = textBytes(1000, 'u');
    const std::vector<std::uint8_t> appended(appendedText.begin(), appendedText.end());
    // One row is one crash scene. prepare uses kind, phase and compressedFirst, evidence then
    // changes the file, and the remaining fields are what must hold after recovery.
    struct Row {
        std::string name;
        Kind kind;
        Phase phase;
        bool compressedFirst;                               // the file was compressed before the operation
        std::function<void(const std::string&)> evidence;  // what the crash left
        Action action;
        // An empty vector is a marker, not an empty file: it stands for the original with
        // "CHANGED" over its first seven bytes.
        std::vector<std::uint8_t> content;                  // the file's bytes afterwards, read through the layer
        bool flaggedAfter;
        bool keptClone;                                     // "Tarnwick recovered <id>" beside the file
    };
    auto untouched = [](const std::string&) {};
    // Empties the file without writing attributes, so nothing in the file itself can bring the
    // data back and only the clone is left.
    auto truncate = [](const std::string& path) {
        sys::UniqueFd fd(sys::open(path, O_RDWR));
        ASSERT_EQ(sys::ftruncate(fd.get(), 0), 0);
    };
    // A crash once the data fork was emptied, then another program's append.
    auto emptiedThenAppended = [&](const std::string& path) {
        // The attributes are written while the file is whole, then the fork is emptied and the
        // foreign bytes arrive. The flag is never set, so a reader sees the 28 appended bytes and
        // not the 200000 described by the attributes.
        writeAttributes(path, 200000);
        truncate(path);
        appendAsAnotherProgram(path);
    };
    // The phase decides how much the file's state counts. In restoring the clone is copied back
    // without regard to a half-written file; in prepared an untouched file only has its entry
    // dropped; in mutating the contents are examined. Where another program's bytes are found they
    // stay in the file, and the clone is put beside it, except in the row where a plain file grew
    // from 200000 to 250000 bytes during a compression.
    const std::vector<Row> rows = {
        {"compress restoring, half-rewritten", Kind::compress, Phase::restoring, false, truncate, Action::restored,
         original, false, false},
        {"decompress restoring, still compressed", Kind::decompress, Phase::restoring, true, untouched,
         Action::restored, original, false, false},
        {"decompress prepared", Kind::decompress, Phase::prepared, true, untouched, Action::discarded, original, true,
         false},
        {"decompress prepared, appended to by another program", Kind::decompress, Phase::prepared, true,
         appendAsAnotherProgram, Action::keptUserChange, appended, false, true},
        {"decompress mutating, already plain", Kind::decompress, Phase::mutating, true,
         [&](const std::string& p) {
             // Rewriting the file changes its dates, so they are taken first and put back
             // afterwards. A discarded entry must leave the recorded dates, and the row would fail
             // on its own setup without this.
             const FileDates dates = FileDates::read(p);
             makeFile(std::filesystem::path(p).parent_path(), std::filesystem::path(p).filename(), original);
             dates.apply(p);
             sys::UniqueFd fd(sys::open(p, O_RDWR));
             // Both attributes go as well, so the file looks like a finished decompression and
             // recovery has only the entry to drop.
             removeXattr(fd.get(), sys::decmpfsXattrName);
             removeXattr(fd.get(), sys::resourceForkXattrName);
         },
         Action::discarded, original, false, false},
        {"decompress mutating, still compressed", Kind::decompress, Phase::mutating, true, untouched,
         Action::restored, original, false, false},
        {"decompress mutating, user wrote a plain file", Kind::decompress, Phase::mutating, true,
         [&](const std::string& p) { makeFile(std::filesystem::path(p).parent_path(), std::filesystem::path(p).filename(), userVersion); },
         Action::keptUserChange, userVersion, false, true},
        {"compress prepared, plain", Kind::compress, Phase::prepared, false, untouched, Action::discarded, original,
         false, false},
        {"compress mutating, plain and equal", Kind::compress, Phase::mutating, false, untouched, Action::discarded,
         original, false, false},
        {"compress mutating, leftover fork only", Kind::compress, Phase::mutating, false,
         [](const std::string& p) {
             // A fork without the compression header is no user data here. The action is a plain
             // discard, yet the checks below expect the attribute to be gone, so recovery has to
             // clean it up.
             ASSERT_EQ(sys::setxattr(p, sys::resourceForkXattrName, "fork", 4, 0, sys::xattrShowCompression), 0);
         },
         Action::discarded, original, false, false},
        {"compress mutating, user wrote a larger file", Kind::compress, Phase::mutating, false,
         [&](const std::string& p) { makeFile(std::filesystem::path(p).parent_path(), std::filesystem::path(p).filename(), userVersion); },
         Action::keptUserChange, userVersion, false, false},
        {"compress mutating, user wrote a shorter file", Kind::compress, Phase::mutating, false,
         [&](const std::string& p) { makeFile(std::filesystem::path(p).parent_path(), std::filesystem::path(p).filename(), shorterUserVersion); },
         Action::keptUserChange, shorterUserVersion, false, true},
        {"compress mutating, compressed and equal", Kind::compress, Phase::mutating, false,
         [](const std::string& p) { compressInPlace(p); }, Action::discarded, original, true, false},
        {"compress mutating, compressed but different", Kind::compress, Phase::mutating, false,
         [&](const std::string& p) {
             // The file ends up validly compressed, but with 250000 bytes of other content. Being
             // readable is not enough: a flagged file in this phase has to match the clone, or the
             // original is put back.
             makeFile(std::filesystem::path(p).parent_path(), std::filesystem::path(p).filename(), userVersion);
             compressInPlace(p);
         },
         Action::restored, original, false, false},
        {"compress mutating, attributes without flag", Kind::compress, Phase::mutating, false,
         [&](const std::string& p) { writeAttributes(p, 200000); }, Action::discarded, original, false, false},
        {"compress mutating, attributes without flag, data changed", Kind::compress, Phase::mutating, false,
         [&](const std::string& p) {
             // Seven bytes are overwritten in place, so the length stays 200000 and agrees with
             // the attributes. The size alone cannot reveal this change.
             writeAttributes(p, 200000);
             sys::UniqueFd fd(sys::open(p, O_RDWR));
             ASSERT_EQ(sys::pwrite(fd.get(), "CHANGED", 7, 0), 7);
         },
         Action::keptUserChange, {}, false, true},
        {"compress mutating, attributes, emptied, appended to", Kind::compress, Phase::mutating, false,
         emptiedThenAppended,
         Action::keptUserChange, appended, false, true},
        {"compress prepared, attributes, emptied, appended to", Kind::compress, Phase::prepared, false,
         emptiedThenAppended,
         Action::keptUserChange, appended, false, true},
        {"compress mutating, compressed, then appended to", Kind::compress, Phase::mutating, false,
         [&](const std::string& p) {
             // Unlike the rows above, the flag was set before the append. The result has to be the
             // same: the file reads as the appended bytes, unflagged, with the original beside it.
             compressInPlace(p);
             appendAsAnotherProgram(p);
         },
         Action::keptUserChange, appended, false, true},
        {"compress mutating, attributes, emptied, no flag", Kind::compress, Phase::mutating, false,
         [&](const std::string& p) {
             // The file is empty and unflagged, which could pass for a user who emptied it. The
             // attributes left on it show an interrupted compression, so the original is restored.
             writeAttributes(p, 200000);
             sys::UniqueFd fd(sys::open(p, O_RDWR));
             ASSERT_EQ(sys::ftruncate(fd.get(), 0), 0);
         },
         Action::restored, original, false, false},
    };
    int index = 0;
    for (const Row& row : rows) {
        // Each row gets its own file, but the journal is shared. The checks for exactly one report
        // and for an empty journal keep one row from leaking into the next.
        const JournalEntry entry =
            prepare("row-" + std::to_string(index++) + ".txt", original, row.kind, row.phase, row.compressedFirst);
        row.evidence(entry.path);
        // A new object on the same journal plays the next start of the program: what it knows
        // about the operation comes from the journal and the file.
        FileOperations operations(journal_);
        auto reports = operations.recover();
        ASSERT_EQ(reports.size(), 1u) << row.name;
        // The name is built from the entry's id and lies in the file's own folder, so it can be
        // worked out before recovery runs.
        const std::string kept = dir_->path() + "/Tarnwick recovered " + entry.id;
        RecoveryReport expectedReport{entry.path, row.action, std::nullopt};
        if (row.keptClone) expectedReport.keptCopy = kept;
        EXPECT_EQ(reports[0], expectedReport) << row.name << ": " << reports[0].reason.value_or("");
        std::vector<std::uint8_t> expected = row.content;
        // Resolves the marker: "record " at the start of the original becomes "CHANGED", both
        // seven bytes long.
        if (expected.empty()) {
            expected = original;
            std::copy_n("CHANGED", 7, expected.begin());
        }
        EXPECT_EQ(readThroughLayer(entry.path), expected) << row.name;
        const FileFacts after = FileFacts::read(entry.path);
        EXPECT_EQ(after.isCompressed(), row.flaggedAfter) << row.name;
        // An unflagged file must not keep compression attributes after a restore or discard. Rows
        // with a user change are left out, as they are judged by their contents.
        if (!row.flaggedAfter && row.action != Action::keptUserChange) {
            EXPECT_FALSE(hasAttribute(entry.path, sys::decmpfsXattrName)) << row.name;
            EXPECT_FALSE(hasAttribute(entry.path, sys::resourceForkXattrName)) << row.name;
        }
        // A user change brings its own dates, so the recorded ones are expected only for the other
        // actions.
        if (row.action != Action::keptUserChange) {
            EXPECT_EQ(after.dates, entry.dates) << row.name;
        }
        EXPECT_EQ(std::filesystem::exists(kept), row.keptClone) << row.name;
        if (row.keptClone) {
            // Read through the layer because the clone of a decompression is itself compressed,
            // and its raw data fork would be empty.
            EXPECT_EQ(readThroughLayer(kept), original) << row.name;
        }
        EXPECT_TRUE(journalFiles(*journal_).empty()) << row.name;
    }
}

TEST_F(RecoveryTest, FilesThatAreGoneOrReplacedAreDiscardedUntouched) {
    const auto original = textBytes(50000, 'g');
    // Six entries follow whose file or clone can no longer be used, each in a different way.
    // Several are in the restoring phase, where the clone is normally copied back at once, so they
    // show that recovery checks what is at the path first.
    auto gone = prepare("gone.txt", original, Kind::compress, Phase::mutating);
    std::filesystem::remove(gone.path);
    auto linked = prepare("linked.txt", original, Kind::compress, Phase::mutating);
    std::filesystem::remove(linked.path);
    // Following the link would write the clone into a file outside the test folder. The link's
    // target is checked again at the end.
    std::filesystem::create_symlink("/etc/hostname", linked.path);
    auto replaced = prepare("replaced.txt", original, Kind::compress, Phase::restoring);
    std::filesystem::remove(replaced.path);
    makeFile(dir_->path(), "replaced.txt", "new file");
    auto folder = prepare("folder.txt", original, Kind::compress, Phase::restoring);
    std::filesystem::remove(folder.path);
    std::filesystem::create_directory(folder.path);
    // Opening a pipe for reading would wait for a writer forever.
    auto pipe = prepare("pipe.txt", original, Kind::compress, Phase::restoring);
    std::filesystem::remove(pipe.path);
    ASSERT_EQ(::mkfifo(pipe.path.c_str(), 0600), 0);
    // Here the file itself is intact and only the clone is gone, so there is nothing to restore
    // from and the entry can only be dropped.
    auto noClone = prepare("no-clone.txt", original, Kind::compress, Phase::restoring);
    std::filesystem::remove(journal_->clonePath(noClone.id));
    // These two leftovers have no entry. They must vanish from the journal folder without a
    // report, which is why six reports are expected and not eight.
    makeFile(journal_->directory(), Journal::newID() + ".clone", "orphan");
    makeFile(journal_->directory(), Journal::newID() + ".tmp", "orphan");

    FileOperations operations(journal_);
    auto reports = operations.recover();
    ASSERT_EQ(reports.size(), 6u);
    for (const auto& report : reports) EXPECT_EQ(report.action, Action::discarded) << report.path;
    EXPECT_TRUE(journalFiles(*journal_).empty());
    EXPECT_EQ(std::filesystem::read_symlink(linked.path), "/etc/hostname");
    // The length of "new file": the 50000 bytes of the clone were not copied over the newcomer.
    EXPECT_EQ(readRaw(replaced.path).size(), 8u);
    EXPECT_TRUE(std::filesystem::is_directory(folder.path));
    EXPECT_TRUE(std::filesystem::is_fifo(pipe.path));
}

TEST_F(RecoveryTest, FailedRestoreStaysForTheNextRecovery) {
    // Three MiB, so that copying the clone back takes more than one chunk and can be stopped
    // partway.
    const auto original = textBytes(3 << 20, 'r');
    auto entry = prepare("restore.txt", original, Kind::compress, Phase::mutating);
    // Attributes and an empty data fork without the flag make recovery choose a restore, as in the
    // last row of the decision table.
    writeAttributes(entry.path, static_cast<std::int64_t>(original.size()));
    {
        sys::UniqueFd fd(sys::open(entry.path, O_RDWR));
        ASSERT_EQ(sys::ftruncate(fd.get(), 0), 0);
    }
    // The third argument is called during the copy back. It throws after the first chunk, which
    // leaves the file partly written.
    FileOperations failing(journal_, {}, [](RestoreStep step) {
        if (step == RestoreStep::afterCopyChunk) throw PosixError("restore hook", EIO);
    });
    auto first = failing.recover();
    ASSERT_EQ(first.size(), 1u);
    // The error is returned in the report with its description and is not thrown out of recover.
    EXPECT_EQ(first[0], (RecoveryReport{entry.path, Action::failed, PosixError::describe("restore hook", EIO)}));
    auto pending = journal_->pending();
    ASSERT_EQ(pending.size(), 1u);
    // The entry was saved as mutating, so recovery must have stored the new phase before it
    // stopped. This matters for the next attempt: it then knows that a partial file is its own
    // work and not a user's shorter version.
    EXPECT_EQ(pending[0].phase, Phase::restoring);
    // Exactly one chunk of 1 MiB arrived out of 3, which proves that the failure came in the
    // middle of the copy.
    EXPECT_EQ(readRaw(entry.path).size(), 1u << 20);

    FileOperations quiet(journal_);
    auto second = quiet.recover();
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].action, Action::restored);
    // The second attempt does not depend on the first: the partial file is replaced by all 3 MiB,
    // and only now may the clone and the entry go.
    EXPECT_EQ(readRaw(entry.path), original);
    EXPECT_TRUE(journalFiles(*journal_).empty());
}

TEST_F(RecoveryTest, LockHeldByAnotherHolderMeansNothingIsTouched) {
    auto entry = prepare("locked.txt", textBytes(10000, 'l'), Kind::compress, Phase::restoring);
    // A second Journal object on the same folder stands in for another holder of the lock, which
    // lasts as long as the returned descriptor is open.
    Journal other(journal_->directory());
    int held = other.openLocked();
    FileOperations operations(journal_);
    // Recovery gives up quietly when it cannot get the lock. An empty result therefore does not
    // mean that nothing is pending, as the next line shows.
    EXPECT_TRUE(operations.recover().empty());
    EXPECT_EQ(journal_->pending().size(), 1u);
    ::close(held);
    // The same object succeeds once the descriptor is closed, so a refused lock leaves no lasting
    // state behind.
    EXPECT_EQ(operations.recover().size(), 1u);
}

TEST_F(RecoveryTest, ActiveEntriesOfThisProcessAreLeftAlone) {
    auto entry = prepare("active.txt", textBytes(10000, 'v'), Kind::compress, Phase::mutating);
    // A clone without an entry looks just like an orphan, which recovery would delete. Only its
    // active mark tells that a running operation still needs it.
    const std::string cloneOnly = Journal::newID();
    makeFile(journal_->directory(), cloneOnly + ".clone", "clone of an operation that has not saved its entry yet");
    FileOperations operations(journal_);
    {
        // Both marks last until the end of the block. The first protects a saved entry, the second
        // an id that has only a clone so far.
        Journal::ActiveEntry first(*journal_, entry.id);
        Journal::ActiveEntry second(*journal_, cloneOnly);
        EXPECT_TRUE(operations.recover().empty());
        EXPECT_EQ(journalFiles(*journal_),
                  (std::set<std::string>{entry.id + ".json", entry.id + ".clone", cloneOnly + ".clone"}));
    }
    // With the marks gone both are cleaned up, but only the saved entry gives a report; the lone
    // clone is removed silently.
    EXPECT_EQ(operations.recover().size(), 1u);
    EXPECT_TRUE(journalFiles(*journal_).empty());
}

TEST_F(RecoveryTest, CrashAtEveryStepOfACompressionIsRecovered) {
    const auto original = textBytes(300000, 'c');
    // The steps come from a helper and not from a fixed list, and each one gets a fresh file so
    // that an earlier crash cannot influence it.
    for (OperationStep crashAt : test::compressionSteps(journal_, makeFile(dir_->path(), "steps.txt", original))) {
        const std::string path = makeFile(dir_->path(), "crash-" + toString(crashAt) + ".txt", original);
        // Taken before the crash, because truncating the file and setting the flag may already
        // have changed its dates when recovery starts.
        const FileDates dates = FileDates::read(path);
        ASSERT_NO_FATAL_FAILURE(test::compressCrashingAt(journal_, path, crashAt));

        FileOperations operations(journal_);
        auto reports = operations.recover();
        ASSERT_EQ(reports.size(), 1u) << toString(crashAt);
        // Only after the truncate and before the flag is the data unreadable, so the clone is
        // needed there. Before that the plain bytes are still in place, and from the flag on the
        // compressed file is complete, so the entry can be dropped.
        const Action expected = crashAt == OperationStep::afterTruncate ? Action::restored : Action::discarded;
        EXPECT_EQ(reports[0], (RecoveryReport{path, expected, std::nullopt}))
            << toString(crashAt) << ": " << reports[0].reason.value_or("");
        EXPECT_EQ(readThroughLayer(path), original) << toString(crashAt);
        // The comparison relies on the declared order of the steps: those from afterFlag on leave
        // a compressed file, the earlier ones a plain file without attributes.
        const bool compressed = crashAt >= OperationStep::afterFlag;
        EXPECT_EQ(FileFacts::read(path).isCompressed(), compressed) << toString(crashAt);
        EXPECT_EQ(hasAttribute(path, sys::decmpfsXattrName), compressed) << toString(crashAt);
        // Has to hold even for a crash ahead of afterTimes, so recovery itself puts the dates
        // back.
        EXPECT_EQ(FileDates::read(path), dates) << toString(crashAt);
        EXPECT_TRUE(journalFiles(*journal_).empty()) << toString(crashAt);
    }
}

// A crash once the data fork is emptied, then another program appends: the
// file holds only the appended bytes, and the clone is the last copy of the
// original. Recovery keeps both.
TEST_F(RecoveryTest, AppendAfterACrashMidCompressionKeepsTheOriginalBesideTheFile) {
    const auto original = textBytes(300000, 'p');
    const std::vector<std::uint8_t> appended(appendedText.begin(), appendedText.end());
    // The data fork is empty at both points, without the flag at the first and with it at the
    // second. An append has to be recognised in either state.
    for (OperationStep crashAt : {OperationStep::afterTruncate, OperationStep::afterFlag}) {
        const std::string path = makeFile(dir_->path(), "append-" + toString(crashAt) + ".txt", original);
        {
            // The hook throws at the chosen step only. The exception has to pass through compress
            // without a rollback, or no pending entry would be left to recover.
            FileOperations crashing(journal_, [crashAt](OperationStep step) {
                if (step == crashAt) throw SimulatedCrash(step);
            });
            ASSERT_THROW(crashing.compress(path, CompressOptions{}), SimulatedCrash) << toString(crashAt);
        }
        const auto pending = journal_->pending();
        ASSERT_EQ(pending.size(), 1u) << toString(crashAt);
        // Recovery deletes the entry, so the id for the kept copy's name has to be read now.
        const std::string id = pending[0].id;

        appendAsAnotherProgram(path);

        FileOperations operations(journal_);
        auto reports = operations.recover();
        ASSERT_EQ(reports.size(), 1u) << toString(crashAt);
        const std::string kept = dir_->path() + "/Tarnwick recovered " + id;
        RecoveryReport expected{path, Action::keptUserChange, std::nullopt};
        expected.keptCopy = kept;
        EXPECT_EQ(reports[0], expected) << toString(crashAt) << ": " << reports[0].reason.value_or("");
        // Neither version is lost or merged: the file keeps the foreign bytes alone and the copy
        // beside it holds the full original.
        EXPECT_EQ(readThroughLayer(path), appended) << toString(crashAt);
        ASSERT_TRUE(std::filesystem::exists(kept)) << toString(crashAt);
        EXPECT_EQ(readThroughLayer(kept), original) << toString(crashAt);
        EXPECT_TRUE(journalFiles(*journal_).empty()) << toString(crashAt);
    }
}

TEST_F(RecoveryTest, DuplicateReplacementEntries) {
    const auto bytes = textBytes(40000, 'd');
    // Plants an entry for replacing a file by a clone of its duplicate. Device, inode, size and
    // dates identify the file as it was before, and source has the same bytes. No journal clone is
    // made, because here the old file itself survives under the temp name after the swap.
    auto dedupEntry = [&](const std::string& name, bool withTemp) {
        const std::string path = makeFile(dir_->path(), name, bytes);
        const FileFacts facts = FileFacts::read(path);
        JournalEntry entry;
        entry.id = Journal::newID();
        entry.kind = Kind::dedup;
        entry.phase = Phase::prepared;
        entry.path = path;
        entry.dev = facts.dev;
        entry.ino = facts.ino;
        entry.size = facts.size;
        entry.dates = facts.dates;
        entry.source = makeFile(dir_->path(), name + ".source", bytes);
        // Only the name is recorded; the temp file does not exist until a case creates it. The
        // folder is that of the file, so the later swap stays within one volume.
        if (withTemp) entry.temp = dir_->path() + "/.tarnwick-" + Journal::newID() + ".dedup";
        journal_->save(entry, SyncMode::full);
        return entry;
    };
    FileOperations operations(journal_);

    auto noTemp = dedupEntry("no-temp", false);
    auto tempGone = dedupEntry("temp-gone", true);
    auto beforeSwap = dedupEntry("before-swap", true);
    // A crash between making the clone and swapping it in: the path still has the old inode, so
    // the clone is simply surplus.
    ASSERT_EQ(sys::clonefile(*beforeSwap.source, *beforeSwap.temp, 0), 0);
    auto afterSwap = dedupEntry("after-swap", true);
    ASSERT_EQ(sys::clonefile(*afterSwap.source, *afterSwap.temp, 0), 0);
    // The swap exchanges both names at once, so the path now holds the new clone and the temp name
    // holds the old file.
    ASSERT_EQ(sys::renamex(*afterSwap.temp, afterSwap.path, sys::RENAME_SWAP), 0);
    auto copyGone = dedupEntry("copy-gone", true);
    // The path is missing and the old file is found only under the temp name, so recovery has to
    // move it back instead of deleting it as a leftover.
    ASSERT_EQ(sys::rename(copyGone.path, *copyGone.temp), 0);
    auto foreign = dedupEntry("foreign-temp", true);
    // The entry is saved again under the same id with a temp path outside the usual naming.
    // Recovery deletes temp files, so it must refuse a name that does not have the expected form.
    foreign.temp = dir_->path() + "/precious.txt";
    makeFile(dir_->path(), "precious.txt", "not ours");
    journal_->save(foreign, SyncMode::full);

    std::map<std::string, RecoveryReport> byPath;
    // Reports are looked up by path because their order is not part of the test. The size check
    // then shows that six different files were reported.
    for (const auto& report : operations.recover()) byPath[report.path] = report;
    ASSERT_EQ(byPath.size(), 6u);
    EXPECT_EQ(byPath[noTemp.path].action, Action::discarded);
    EXPECT_EQ(byPath[tempGone.path].action, Action::discarded);
    EXPECT_EQ(byPath[beforeSwap.path].action, Action::discarded);
    EXPECT_FALSE(std::filesystem::exists(*beforeSwap.temp));
    // The contents are equal in either case, so only the inode can show that the old file was left
    // in place.
    EXPECT_EQ(FileFacts::read(beforeSwap.path).ino, beforeSwap.ino);
    // After the swap, with nothing changed, the replacement completes.
    EXPECT_EQ(byPath[afterSwap.path].action, Action::completed);
    EXPECT_FALSE(std::filesystem::exists(*afterSwap.temp));
    // Both files still have equal contents, so there is no user change that would call for a kept
    // copy.
    EXPECT_FALSE(std::filesystem::exists(dir_->path() + "/Tarnwick recovered " + afterSwap.id));
    EXPECT_EQ(readRaw(afterSwap.path), bytes);
    EXPECT_EQ(byPath[copyGone.path].action, Action::restored);
    EXPECT_EQ(readRaw(copyGone.path), bytes);
    EXPECT_EQ(byPath[foreign.path].action, Action::failed);
    // The eight bytes of "not ours" are still there, so the refused entry did not touch the file
    // it pointed to.
    EXPECT_EQ(readRaw(dir_->path() + "/precious.txt").size(), 8u);
    auto left = journal_->pending();
    // Five entries are settled. The failed one stays in the journal, so its refusal is not lost.
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].id, foreign.id);
}
