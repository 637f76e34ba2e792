#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <limits>

#include "Foundation/FileOperations.hpp"
#include "Foundation/JournalCallLock.hpp"
#include "Foundation/JournalUnavailable.hpp"
#include "Foundation/PosixUtilities.hpp"
#include "Foundation/SimulatedCrash.hpp"
#include "Platform/PosixError.hpp"
#include "Platform/Sys.hpp"

namespace tarnwick {

namespace {

constexpr std::size_t cloneCompareChunk = 1 << 20;
constexpr std::int64_t decompressMargin = 268435456;

// `eachPiece` runs after every piece read from the file.
void requireEqualToClone(int fd, const std::string& clonePath, const std::function<void()>& eachPiece) {
    sys::UniqueFd clone(sys::open(clonePath, O_RDONLY));
    if (!clone ||
        !contentsEqual(fd, clone.get(), cloneCompareChunk, [&eachPiece](std::span<const std::uint8_t>) { eachPiece(); })) {
        throw PosixError("restored content differs from clone", EIO);
    }
}

}  // namespace

bool FileOperations::rewritePlainInPlace(int fd, const FileFacts& facts) const {
    // Like the compressed rewrite, the plain one may stop early: it goes on
    // while each round leaves fewer encoded bytes.
    std::int64_t leftBefore = std::numeric_limits<std::int64_t>::max();
    const std::int64_t roundLimit = facts.size / rewriteCluster + 2;
    bool started = false;
    for (std::int64_t round = 0;; ++round) {
        sys::ExtentShares shares;
        if (sys::extentShares(fd, &shares) != 0) throw PosixError("extent map", errno);
        if (shares.encodedBytes == 0) return true;
        if (shares.encodedBytes >= leftBefore || round == roundLimit) return false;
        leftBefore = shares.encodedBytes;
        for (const auto& range : shares.encoded) {
            if (sys::rewritePlain(fd, range.start, range.length) != 0) {
                // A kernel without the plain rewrite: the clone writes it back.
                if (!started) return false;
                break;
            }
            started = true;
        }
        if (sys::fullFsync(fd) != 0) throw PosixError("decompress extents", errno);
        callHook(OperationStep::betweenRewriteRounds);
    }
}

OperationOutcome FileOperations::decompress(const std::string& path, bool dryRun) {
    const JournalCallLock lock(*journal_);
    return decompressLocked(path, dryRun);
}

std::optional<sys::UniqueFd> FileOperations::openOriginal(const std::string& path, const FileFacts& facts) const {
    sys::UniqueFd fd(sys::open(path, O_RDWR | O_NOFOLLOW));
    if (!fd) {
        if (errno == ENOENT) return std::nullopt;
        throw PosixError("open " + path, errno);
    }
    try {
        const FileFacts now = FileFacts::read(fd.get());
        if (now.dev != facts.dev || now.ino != facts.ino) return std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return fd;
}

JournalEntry::Stamp FileOperations::restoreFromClone(int fd, JournalEntry& entry, std::uint32_t flags,
                                                    const FileDates& dates, const JournalEntry::Stamp& own) {
    // The file is rewritten only once the entry says so.
    entry.phase = JournalEntry::Phase::restoring;
    journal_->save(entry, SyncMode::full);
    const std::string clonePath = journal_->clonePath(entry.id);
    if (!stillOwn(fd, own)) throw Restore::ChangedMeanwhile();
    Restore::materialize(fd, clonePath, flags, dates, restoreHook_);
    const JournalEntry::Stamp restored = stampOf(fd);
    compareWithClone(fd, clonePath, restored);
    return restored;
}

void FileOperations::compareWithClone(int fd, const std::string& clonePath, const JournalEntry::Stamp& own) const {
    try {
        requireEqualToClone(fd, clonePath, [this] { callHook(OperationStep::whileComparing); });
    } catch (const PosixError&) {
        // A difference another program's change made while it was read is
        // no fault of the operation's.
        if (!stillOwn(fd, own)) throw Restore::ChangedMeanwhile();
        throw;
    }
    // A change after the last piece was read is not in what was compared.
    if (!stillOwn(fd, own)) throw Restore::ChangedMeanwhile();
}

OperationOutcome FileOperations::decompressLocked(const std::string& path, bool dryRun) {
    const FileFacts facts = FileFacts::read(path);
    if (!facts.isRegular()) return OperationOutcome::skipped(SkipReason::notRegularFile);
    if (!(facts.flags & sys::UF_COMPRESSED)) return OperationOutcome::skipped(SkipReason::notCompressed);
    // A volume that compresses every write would store the plain rewrite
    // compressed again: say so instead of reporting a change that did not happen.
    if (sys::compressesOnWrite(path)) return OperationOutcome::skipped(SkipReason::compressedOnWrite);
    if (dryRun) return OperationOutcome::dryRun(-facts.size);
    if (!Eligibility::hasHeadroom(path, facts.size, decompressMargin)) {
        return OperationOutcome::skipped(SkipReason::lowDiskSpace);
    }

    const std::string id = Journal::newID();
    const Journal::ActiveEntry active(*journal_, id);
    auto snapshotEntry =
        snapshot(id, path, facts, JournalEntry::Kind::decompress, JournalEntry::Phase::prepared, SyncMode::full);
    if (!snapshotEntry) return OperationOutcome::skipped(SkipReason::noCloneSupport);
    JournalEntry entry = std::move(*snapshotEntry);

    const std::uint32_t plainFlags = facts.flags & ~sys::UF_COMPRESSED;
    sys::UniqueFd fd;
    // The stamp the operation's own last change left, once it has the file.
    std::optional<JournalEntry::Stamp> own;
    try {
        callHook(OperationStep::afterSnapshot);
        entry.phase = JournalEntry::Phase::mutating;
        journal_->save(entry, SyncMode::full);
        auto opened = openOriginal(path, facts);
        if (!opened) {
            journal_->finish(entry);
            return OperationOutcome::changedDuringOperation();
        }
        fd = std::move(*opened);
        // The kernel's own plain rewrite, where it has one, moves no date (the
        // change time included, which backups look at); else the file is
        // written back from the clone.
        const bool native = !sys::testing::emulatedCompression() && !hasAttribute(fd.get(), sys::decmpfsXattrName);
        // Another program's write stands as it left it, whenever it came. A
        // natively compressed file holds all its bytes, and so does one
        // written back whole; the emulated form's were in its attributes, so
        // until then the clone may be the last copy of them.
        bool whole = native;
        const auto leftToWriter = [&] {
            if (!whole) throw Restore::ChangedMeanwhile();
            journal_->finish(entry);
            return OperationOutcome::changedDuringOperation();
        };
        if (!FileFacts::read(fd.get()).sameStamp(facts)) return leftToWriter();
        // The kernel's plain rewrite moves no part of the stamp.
        own = stampOf(fd.get());
        if (native && rewritePlainInPlace(fd.get(), facts)) {
            callHook(OperationStep::afterPayload);
            if (!stillOwn(fd.get(), *own)) return leftToWriter();
            compareWithClone(fd.get(), journal_->clonePath(entry.id), *own);
            sys::forgetRecord(fd.get());
            own = stampOf(fd.get());
        } else {
            if (!stillOwn(fd.get(), *own)) return leftToWriter();
            own = restoreFromClone(fd.get(), entry, plainFlags, facts.dates, *own);
            whole = true;
        }
        callHook(OperationStep::afterTimes);
        if (!stillOwn(fd.get(), *own)) return leftToWriter();
        const FileFacts now = FileFacts::read(fd.get());
        if (now.size != facts.size) throw PosixError("decompressed content differs from clone", EIO);
        if (now.dates != facts.dates) {
            if (!stillOwn(fd.get(), *own)) return leftToWriter();
            facts.dates.apply(fd.get());
            own = stampOf(fd.get());
        }
        FileDates expected = facts.dates;
        const FileDates kept = FileFacts::read(fd.get()).dates;
        if (!sys::testing::emulatedCompression()) {
            // Linux keeps no birth or added date of ours: once the flag
            // change dropped an old record, both read as the file's own.
            expected.birth = kept.birth;
            expected.added = kept.added;
        }
        if (kept != expected) throw PosixError("dates not preserved", EIO);
        if (now.flags & sys::UF_COMPRESSED) {
            // The content equals the clone, but the kernel stored the plain
            // rewrite compressed (a compression attribute set meanwhile).
            journal_->finish(entry);
            return OperationOutcome::skipped(SkipReason::compressedOnWrite);
        }
        if (decompressedHook_) {
            try {
                decompressedHook_(path);
            } catch (const std::exception&) {
                // A record that cannot be written changes nothing on disk.
            }
        }
        journal_->finish(entry);
        return OperationOutcome::decompressed();
    } catch (const SimulatedCrash& crash) {
        throw SimulatedCrash(crash.step());
    } catch (const Restore::ChangedMeanwhile&) {
        return leaveToOtherProgram(entry, fd.get());
    } catch (...) {
        const std::string cause = errorText(std::current_exception());
        try {
            if (!fd) {
                auto opened = openOriginal(path, facts);
                if (!opened) {
                    journal_->finish(entry);
                    return OperationOutcome::changedDuringOperation();
                }
                fd = std::move(*opened);
            }
            restoreFromClone(fd.get(), entry, plainFlags, facts.dates, own.value_or(stampOf(fd.get())));
            journal_->finish(entry);
            return OperationOutcome::rolledBack(cause);
        } catch (const SimulatedCrash&) {
            throw;
        } catch (const Restore::ChangedMeanwhile&) {
            try {
                return leaveToOtherProgram(entry, fd.get());
            } catch (...) {
                throw PosixError("decompress rollback stopped by another program's change: " +
                                     errorText(std::current_exception()),
                                 EIO);
            }
        } catch (...) {
            // The entry and the clone stay: recovery rewrites the file.
            throw PosixError("decompress rollback failed: " + errorText(std::current_exception()), EIO);
        }
    }
}

}  // namespace tarnwick
