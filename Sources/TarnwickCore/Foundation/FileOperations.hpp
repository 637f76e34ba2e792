#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Dedup/DedupOutcome.hpp"
#include "Foundation/CompressOptions.hpp"
#include "Foundation/DedupStep.hpp"
#include "Foundation/EstimateWorker.hpp"
#include "Foundation/FileFacts.hpp"
#include "Foundation/Journal.hpp"
#include "Foundation/OperationOutcome.hpp"
#include "Foundation/OpenFileProbe.hpp"
#include "Foundation/OperationStep.hpp"
#include "Foundation/RecoveryReport.hpp"
#include "Foundation/SampledPiece.hpp"
#include "Foundation/Restore.hpp"
#include "Platform/FileIO.hpp"
#include "Platform/NativeCompression.hpp"
#include "Platform/TarnwickError.hpp"
#include "Settings/RuleSet.hpp"

namespace tarnwick {

// The one object of the process that changes files on disk. Every change is
// guarded by a clone in the journal folder and a journal entry saved before
// the file is touched; any doubt puts the file back from the clone.
class FileOperations {
public:
    // Hooks run after each step; one that throws stops the operation there.
    // SimulatedCrash stops it as a crash would (only descriptors are closed);
    // any other error is handled like a failure of the step before it.
    using Hook = std::function<void(OperationStep)>;
    using RestoreHook = Restore::Hook;
    using DedupHook = std::function<void(DedupStep)>;
    // Told of a file that ends stored compressed (a verified compression, or
    // one recovery finds done) and what it saves on disk, before its journal
    // entry goes: a record written here survives a crash at any point. The
    // file's device and inode tell where it is should it have moved meanwhile.
    using CompressedHook = std::function<void(const std::string& path, std::uint64_t dev, std::uint64_t ino,
                                              std::int64_t savedBytes)>;

    // Putting a file back failed; the entry and the clone stay for recovery.
    class RollbackFailed : public TarnwickError {
    public:
        explicit RollbackFailed(const std::string& description) : TarnwickError(description) {}
        std::string description() const { return what(); }
    };

    explicit FileOperations(std::shared_ptr<Journal> journal, Hook hook = {}, RestoreHook restoreHook = {});
    // Removes the snapshots still prepared.
    ~FileOperations();
    FileOperations(const FileOperations&) = delete;
    FileOperations& operator=(const FileOperations&) = delete;

    Journal& journal() const { return *journal_; }
    const Hook& hook() const { return hook_; }
    const RestoreHook& restoreHook() const { return restoreHook_; }
    const DedupHook& dedupHook() const { return dedupHook_; }
    // Flags that keep a file from a duplicate replacement: all but no-dump,
    // compressed, hidden and dataless (refused on its own).
    static constexpr std::uint32_t dedupFlagsMask = 0xbfff7fde;
    // The reason given for a copy that already shares every block with its source.
    static constexpr const char* alreadyCloneReason = "already a clone of the source";
    // Why the copy at `path` cannot become a clone of the source at
    // `sourcePath` (the first reason), or nothing when it can.
    static std::optional<std::string> dedupSkipReason(const FileFacts& copy, const FileFacts& source,
                                                      const std::string& path, const std::string& sourcePath);
    // Why no clone of the source can take the copy's place although both may
    // be read: the clone, made in the copy's folder, takes that folder's
    // no-copy-on-write attribute, and btrfs refuses a clone between files
    // whose attributes differ; a copy marked otherwise than its source would
    // also lose its own mark. Nothing when the attributes agree.
    static std::optional<std::string> cloneRefusedReason(const std::string& path, const std::string& sourcePath);
    void setDedupHook(DedupHook hook);
    // Set once, before any operation runs.
    void setCompressedHook(CompressedHook hook);
    // Told of a file restored to plain data, before its journal entry goes:
    // it saves nothing any more.
    using DecompressedHook = std::function<void(const std::string& path)>;
    // Set once, before any operation runs.
    void setDecompressedHook(DecompressedHook hook);

    // Replaces the copy by a clone of the source, keeping the copy's name,
    // owner, mode, flags, attributes, access lists and dates: the clone is
    // made beside the copy under a temporary name, compared byte for byte,
    // given the copy's metadata and swapped with it in one rename; the old
    // copy is unlinked last. Given a probe, a copy another process has open
    // right before the swap is refused, and one it holds open right after is
    // swapped back and kept. Takes the journal lock for the call when the
    // process does not hold it. Throws the snapshots' PosixError,
    // JournalUnavailable, a hook's error and a comparison read error; the
    // entry and the files then stay for recovery.
    DedupOutcome replaceWithClone(const std::string& duplicate, const std::string& source,
                                  const RuleSet* rules = nullptr, const OpenFileProbe* openFiles = nullptr);
    // The copy's attributes, access lists, owner, mode, flags (compressed as
    // the source is) and dates onto the clone. Throws PosixError.
    static void copyMetadata(const std::string& from, const FileFacts& facts, std::uint32_t sourceFlags,
                             const std::string& to);
    // The extended attribute names of the path itself, in listing order.
    static std::vector<std::string> xattrNames(const std::string& path);
    // A new journal entry for the file as the facts show it.
    static JournalEntry entryFor(const std::string& id, const std::string& path, const FileFacts& facts,
                                 JournalEntry::Kind kind, JournalEntry::Phase phase);

    // Compresses one file in place, taking the journal lock for the call when
    // the process does not hold it. Ordinary results are outcomes; throws
    // JournalLockedError, JournalUnavailable, PosixError, RollbackFailed or a
    // hook's SimulatedCrash.
    OperationOutcome compress(const std::string& path, const CompressOptions& options = {});

    // Snapshots up to preparedGroup of the files the kernel may compress
    // (fewer once they hold preparedBytes), a clone and an entry each, made
    // durable with two flushes for the whole group instead of three for each
    // file. Goes through the paths in order
    // until the group is full, and returns how many it went through: the
    // files the gate passes by take no place in the group. A later
    // compress() of such a file takes its snapshot while the file is still
    // as it was then, and makes a fresh one when not; its rewrite and the
    // entry stamped after it are only written out, not flushed: the first of
    // the next group's flushes, or dropPrepared(), makes the group's rewrites
    // durable at once.
    // Only while the process holds the journal
    // lock; files that cannot be cloned, and a group whose entries cannot be
    // saved, are left to compress() alone; a file written meanwhile is
    // changed during its operation. The first path is the one the caller
    // compresses next; the others' samples are taken ahead on a worker, in
    // their order, each while the file before it compresses (see
    // sampledAhead). Never throws.
    std::size_t prepare(const std::vector<std::string>& paths, const CompressOptions& options);
    // Removes the snapshots prepared and never taken, with the samples taken
    // ahead for them, and flushes the volume once when a file of a group was
    // compressed since the last flush (the next group's snapshots flush it
    // too). Never throws.
    void dropPrepared();
    // The sample taken ahead of the file's compression, when it stands for
    // the file `now` shows: read while the file had that status. A sample
    // under way is waited for; one not begun is left to the caller, who
    // samples the file itself. Either way the file's sample goes with the call.
    std::optional<SampledPiece> sampledAhead(const std::string& path, const sys::FileStamp& now);
    // Called on the sampler before each piece past the first that a sample
    // reads ahead, with the file and the piece's offset: a test acts between
    // two pieces.
    using SampleHook = std::function<void(const std::string& path, std::int64_t offset)>;
    void setSampleHook(SampleHook hook);
    // The file as its prepared snapshot found it, while `now` shows it still so.
    std::optional<FileFacts> preparedFacts(const std::string& path, const FileFacts& now);
    // The facts of the file's prepared snapshot, which `gate` passed, while
    // the file still has the stamp it had then: one status call.
    std::optional<FileFacts> checkedFacts(const std::string& path, const Eligibility& gate);
    static constexpr std::size_t preparedGroup = 256;
    // A group also closes once its files hold this many bytes: a kill
    // leaves recovery every entry's file and clone to compare, and the
    // clone of a file written before its turn keeps the old blocks until
    // the group goes.
    static constexpr std::int64_t preparedBytes = std::int64_t{1} << 30;
    // How far into a file a sample taken ahead estimates its pieces: beyond
    // it the reads ahead would push out the pages of the file the kernel
    // compresses meanwhile.
    static constexpr std::int64_t estimatedAheadBytes = std::int64_t{256} << 20;
    // The most paths handed to one prepare(): what it reads ahead of the
    // group's first compression stays small.
    static constexpr std::size_t preparedSpan = preparedGroup * 8;

    // Encoded/raw length of the file's first bytes, by the encoder of the form
    // that will be written: the kernel's estimate of what it stores for the
    // first piece over that piece's length, or, for the emulated form, its own
    // encoder over the first 64 KiB. Nothing when nothing was read or the
    // encoder failed. Throws PosixError("pread").
    static std::optional<double> sampleRatio(int fd, std::int64_t size);
    // The same, read while `stamp` shows the file; for the kernel's form
    // `piece` gets the first piece's figure, which a compression of the file
    // still showing that stamp takes instead of encoding the piece again.
    static std::optional<double> sampleRatio(int fd, const sys::FileStamp& stamp, std::optional<SampledPiece>* piece);

    // Bytes the kernel's rewrite would save on the plain ranges of a file:
    // only pieces whose estimate saves at least two blocks count (a margin
    // for the kernel's own encoder). A rewrite that worked leaves none, so a
    // file just compressed never qualifies again. Throws PosixError("pread").
    static std::int64_t plainSavingBytes(int fd, const std::vector<sys::ByteRange>& ranges);

    // The ranges a compressed rewrite has still to reach, each to be
    // rewritten on its own, in order: those still on an extent the clone
    // shares, and each extent stored plain where a piece would save blocks,
    // in runs split where pieces that save and pieces that do not meet.
    // Throws PosixError("pread").
    static std::vector<sys::ByteRange> unfinishedRanges(int fd, const sys::ExtentShares& shares);

    // Whether the kernel's compressed rewrite of the whole file would save at
    // least minSavedBytes, estimated piece by piece as the compression itself
    // decides it before it rewrites. Throws PosixError("pread").
    static bool worthCompressing(int fd, const FileFacts& facts, std::int64_t minSavedBytes);

    // What the file's compressed parts save now: the exact figure where the
    // process may read the extent items, else what the kernel stores for
    // the encoded ranges estimated as compression estimates it, the rest as
    // plain blocks. 0 for a plain file. Throws PosixError("pread").
    static std::int64_t savedBytes(int fd, const FileFacts& facts);
    // The same as a process that may not read the extent items has it: the
    // estimate alone.
    static std::int64_t estimatedSavedBytes(int fd, const FileFacts& facts);

    // Takes the journal lock for the life of the process unless it is held.
    void acquireJournalLock();

    // The journal has no pending entry.
    bool journalIsEmpty() const;

    // Turns one compressed file back into a plain file in place, under the
    // same journal protection as compression. Takes the journal lock for the
    // call (dry run too) when the process does not hold it. Throws
    // JournalLockedError, JournalUnavailable, PosixError or SimulatedCrash.
    OperationOutcome decompress(const std::string& path, bool dryRun = false);

    // Brings the file of every entry left in the journal into a consistent
    // state, then sweeps orphans; one report per readable entry. Takes the
    // journal lock for the call when the process does not hold it; a lock
    // held by another process gives no reports. Never throws.
    std::vector<RecoveryReport> recover();
    // The same for the entries of these kinds only: a command recovers what
    // it is about to touch and leaves the rest to the engine.
    std::vector<RecoveryReport> recover(const std::set<JournalEntry::Kind>& kinds);

    // Settles one entry of a duplicate replacement (the copy, its temporary
    // clone beside it and the source) and finishes it. Throws PosixError and
    // then leaves the entry in place.
    RecoveryReport::Action recoverDedup(const JournalEntry& entry);

    // For a file whose data fork is still whole: removes both compression
    // attributes (the first failure is thrown), then answers whether the file
    // equals the clone, putting the dates back when it does and nothing
    // changed it since the attributes went (false when something did).
    bool stripOurAttributes(int fd, const std::string& clonePath, const FileDates& dates);

private:
    struct Verdict {
        enum class Kind { expected, changed, mismatch };
        Kind kind = Kind::expected;
        std::string reason;  // for a mismatch
    };

    // What the kernel's rewrite moves on by when it goes piece by piece.
    static constexpr std::int64_t rewriteCluster = 256 << 10;

    OperationOutcome compressLocked(const std::string& path, const CompressOptions& options);
    OperationOutcome mutate(int fd, const std::string& path, const FileFacts& facts, const JournalEntry& entry,
                            const CompressOptions& options);
    // `grouped`: the snapshot was prepared with its group, whose next
    // volume flush makes this rewrite and its stamped entry durable; each
    // is only written out here.
    // `readAhead`: the files the next compression reads, brought in while
    // this rewrite is waited for.
    // `sampled`: the first piece's figure from a sample of the file.
    OperationOutcome mutateNative(int fd, const std::string& path, const FileFacts& facts, const JournalEntry& entry,
                                  const CompressOptions& options, bool grouped,
                                  const std::vector<std::string>& readAhead,
                                  const std::optional<SampledPiece>& sampled);
    // Whether a descriptor of the rewritten file reads exactly the bytes it
    // held before, calling `eachPiece` after each piece it reads; may throw,
    // which counts as a difference.
    using ContentCheck = std::function<bool(int fd, const std::function<void()>& eachPiece)>;
    // Through a fresh descriptor of the path; through the operation's own
    // when the path names another file now or none.
    Verdict verify(const std::string& path, const FileFacts& facts, const ContentCheck& readsAsExpected,
                   int operationFd) const;
    // Verifies the rewritten file through a fresh uncached descriptor and
    // settles its entry: finished with the saving (from the disk bytes it
    // takes now) when it reads as expected, put back from the clone when not.
    // `own` is the stamp the operation's own last change left: any other
    // leaves the file to the program that changed it.
    OperationOutcome settle(int fd, const std::string& path, const FileFacts& facts, const JournalEntry& entry,
                            const JournalEntry::Stamp& own, const ContentCheck& readsAsExpected,
                            const std::function<std::int64_t()>& diskBytesAfter);
    static JournalEntry::Stamp stampOf(int fd);
    // The one check before anything overwrites or undoes a file: its stamp,
    // read again through the open descriptor, is still the one its last
    // change by this process left. The kernel leaves a window between this
    // check and the change after it.
    static bool stillOwn(int fd, const JournalEntry::Stamp& own);
    // The same, or only moved: its name no longer reaches it, and of its
    // stamp only the change time the move set is another. A move writes
    // nothing, so what was done and read of the file still holds.
    static bool stillOwnOrMoved(int fd, const std::string& path, const FileFacts& facts,
                                const JournalEntry::Stamp& own);
    static std::int64_t estimatedSaving(int fd, const FileFacts& facts, const sys::ExtentShares& shares);
    OperationOutcome undoMutation(int fd, const FileFacts& facts, const JournalEntry& entry, bool dataRewritten,
                                  const JournalEntry::Stamp& own, const std::exception_ptr& cause);
    // Puts the file back from the clone unless, given `own`, its stamp moved
    // from it: that file is left to the other program.
    OperationOutcome rollbackAfterFailure(int fd, const FileFacts& facts, const JournalEntry& entry,
                                          const std::optional<JournalEntry::Stamp>& own,
                                          const std::exception_ptr& cause);
    void callHook(OperationStep step) const;
    static bool hasAttribute(int fd, const char* name);
    std::optional<JournalEntry> snapshot(const std::string& id, const std::string& path, const FileFacts& facts,
                                         JournalEntry::Kind kind, JournalEntry::Phase phase, SyncMode mode);
    // Rewrites the file from the clone unless its stamp moved from `own`,
    // and compares it with the clone; answers the stamp it leaves. Throws
    // Restore::ChangedMeanwhile for another program's change.
    JournalEntry::Stamp restoreFromClone(int fd, JournalEntry& entry, std::uint32_t flags, const FileDates& dates,
                                         const JournalEntry::Stamp& own);
    // Throws PosixError when the file reads otherwise than the clone, and
    // Restore::ChangedMeanwhile when its stamp moved from `own` meanwhile.
    void compareWithClone(int fd, const std::string& clonePath, const JournalEntry::Stamp& own) const;
    OperationOutcome decompressLocked(const std::string& path, bool dryRun);
    // Has the kernel rewrite the file's encoded extents plain; false when it
    // cannot (then nothing changed that matters: the content never moves).
    bool rewritePlainInPlace(int fd, const FileFacts& facts) const;
    std::optional<sys::UniqueFd> openOriginal(const std::string& path, const FileFacts& facts) const;
    RecoveryReport recoverOne(const JournalEntry& entry);
    RecoveryReport recoverDedupReport(const JournalEntry& entry);
    void tellCompressed(const std::string& path, const FileFacts& facts, std::int64_t savedBytes) const;
    RecoveryReport restore(const JournalEntry& entry);
    // Another program changed the file while the operation had it part way:
    // its version stays, the earlier one kept beside it only where it holds
    // bytes the file no longer has. Throws PosixError when that copy cannot
    // be kept; the entry and the clone then stay for recovery.
    OperationOutcome leaveToOtherProgram(const JournalEntry& entry, int fd = -1);
    // Whether the file at `path` holds every byte of the kept version from
    // its start on; any doubt answers no.
    static bool beginsWithAllOf(const std::string& path, const std::string& keptPath);
    static bool beginsWithAllOf(int fd, const std::string& keptPath);
    // Whether the kernel's compressed rewrite left a range of the file unreached.
    static bool stoppedPartWay(int fd);
    DedupOutcome replaceLocked(const std::string& duplicate, const std::string& source, const RuleSet* rules,
                               const OpenFileProbe* openFiles);
    void callDedupHook(DedupStep step) const;
    // Keeps the earlier version at `keptPath` beside the file unless the
    // file (also through `fd`, when given) begins with all of it.
    RecoveryReport keepBoth(const JournalEntry& entry, const std::string& keptPath, const std::string& step,
                            int fd = -1);

    // A snapshot made ahead of its compression, and the file as it was then.
    struct Prepared {
        FileFacts facts;
        Eligibility gate;  // the gate that passed the facts
        JournalEntry entry;
        std::unique_ptr<Journal::ActiveEntry> active;
        std::uint64_t place = 0;  // in the order the batch compresses the files
    };
    // The snapshot prepared for the file, when the file is still as it was;
    // one it no longer matches is removed, and `stale` set.
    std::optional<Prepared> takePrepared(const std::string& path, const FileFacts& facts, bool* stale);
    static bool unchangedSince(const FileFacts& prepared, const FileFacts& now);
    // The file prepared to be compressed after the one at `place`, and its
    // clone: what that compression reads first.
    std::vector<std::string> preparedAfter(std::uint64_t place);
    // A grouped rewrite or its stamped entry is written out and waits for a
    // volume flush; one running meanwhile does not count as covering it.
    void markWrittenOut();
    const Prepared* preparedAfterLocked(std::uint64_t place) const;  // preparedLock_
    // How much of each is read ahead while a rewrite is waited for.
    static constexpr std::int64_t readAheadBytes = 4 << 20;

    // A file's sample taken ahead of its compression on the sampler.
    struct AheadSample {
        enum class State { waiting, reading, done } state = State::waiting;
        std::string id;  // the prepared entry's: a later group's sample of the path is another
        std::optional<SampledPiece> piece;
        // Its file's turn came or passed: a reading sample stops at the next piece.
        bool claimed = false;
        // Its file's sample was taken (or left to the caller) while the
        // file waited for its compression: none is to be read again.
        bool sampledByCaller = false;
    };
    // Queues the file's sample on the sampler. Never throws.
    void sampleAhead(const std::string& path, const std::string& id);
    void queueSample(const std::string& path, const std::string& id);
    // On the sampler, for a file whose saving only the estimate tells: the
    // figures of the pieces after a first piece that saves a block, at most
    // estimatedAheadBytes into the file, read on until the sample is
    // claimed. Never throws.
    void estimateAhead(int fd, const std::string& path, const std::string& id, SampledPiece& piece);

    std::shared_ptr<Journal> journal_;
    std::mutex samplesLock_;
    std::condition_variable sampleTaken_;
    std::map<std::string, AheadSample> samples_;  // samplesLock_
    SampleHook sampleHook_;                       // samplesLock_
    std::mutex preparedLock_;
    std::map<std::string, Prepared> prepared_;  // preparedLock_
    // A file of a group was rewritten since the volume was last flushed.
    bool unflushed_ = false;  // preparedLock_
    // Write-outs of group rewrites begun or ended, for a flush to tell
    // whether one overlapped it.
    std::uint64_t writtenOut_ = 0;  // preparedLock_
    std::uint64_t preparedPlaces_ = 0;  // preparedLock_
    Hook hook_;
    RestoreHook restoreHook_;
    DedupHook dedupHook_;
    CompressedHook compressedHook_;
    DecompressedHook decompressedHook_;
    // Last: they go first, and their tasks reach the members above. Apart,
    // so that a comparison's pieces never wait behind a sample's read. The
    // estimate of every piece, where no exact figure follows, runs on
    // several processors as the kernel's own compression does; two at the
    // least, so that the order of figures coming back out of turn is the
    // one every machine takes.
    EstimateWorker encoder_{std::clamp<std::size_t>(std::thread::hardware_concurrency(), 3, 5) - 1};
    EstimateWorker sampler_;
};

}  // namespace tarnwick
