#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "Foundation/CloneUnsupported.hpp"
#include "Foundation/FileOperations.hpp"
#include "Foundation/JournalUnavailable.hpp"
#include "Foundation/PosixUtilities.hpp"
#include "Foundation/SimulatedCrash.hpp"
#include "Platform/PosixError.hpp"
#include "Platform/Sys.hpp"

namespace tarnwick {

namespace {

constexpr std::size_t chunk = 1 << 20;
constexpr std::int64_t decompressMargin = 268435456;

void requireEqualToClone(int fd, const std::string& clonePath) {
    sys::UniqueFd clone(sys::open(clonePath, O_RDONLY));
    if (!clone || !contentsEqual(fd, clone.get(), chunk)) {
        throw PosixError("restored content differs from clone", EIO);
    }
}

}  // namespace

OperationOutcome FileOperations::decompress(const std::string& path, bool dryRun) {
    const int held = journal_->heldFD();
    int own = held >= 0 ? -1 : journal_->openLocked();
    struct Release {
        int fd;
        ~Release() {
            if (fd >= 0) ::close(fd);
        }
    } release{own};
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

OperationOutcome FileOperations::decompressLocked(const std::string& path, bool dryRun) {
    const FileFacts facts = FileFacts::read(path);
    if (!facts.isRegular()) return OperationOutcome::skipped(SkipReason::notRegularFile);
    if (!(facts.flags & sys::UF_COMPRESSED)) return OperationOutcome::skipped(SkipReason::notCompressed);
    if (dryRun) return OperationOutcome::dryRun(-facts.size);
    if (!Eligibility::hasHeadroom(path, facts.size, decompressMargin)) {
        return OperationOutcome::skipped(SkipReason::lowDiskSpace);
    }

    const std::string id = Journal::newID();
    const std::string clonePath = journal_->clonePath(id);
    const Journal::ActiveEntry active(*journal_, id);
    try {
        if (sys::clonefile(path, clonePath, 0) != 0) {
            int error = errno;
            if (error == EXDEV || error == ENOTSUP || error == ENOTTY) throw CloneUnsupported();
            throw JournalUnavailable(std::make_exception_ptr(PosixError("clonefile " + path, error)));
        }
    } catch (const CloneUnsupported&) {
        return OperationOutcome::skipped(SkipReason::noCloneSupport);
    }

    JournalEntry entry;
    entry.id = id;
    entry.kind = JournalEntry::Kind::decompress;
    entry.phase = JournalEntry::Phase::prepared;
    entry.path = path;
    entry.dev = facts.dev;
    entry.ino = facts.ino;
    entry.size = facts.size;
    entry.dates = facts.dates;
    entry.flags = facts.flags;
    try {
        journal_->syncFolder("fsync journal folder");
        journal_->save(entry, SyncMode::full);
    } catch (...) {
        ::unlink(clonePath.c_str());
        throw JournalUnavailable(std::current_exception());
    }

    const std::uint32_t plainFlags = facts.flags & ~sys::UF_COMPRESSED;
    sys::UniqueFd fd;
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
        // The file is rewritten only once the entry says so.
        entry.phase = JournalEntry::Phase::restoring;
        journal_->save(entry, SyncMode::full);
        Restore::materialize(fd.get(), clonePath, plainFlags, facts.dates, restoreHook_);
        requireEqualToClone(fd.get(), clonePath);
        callHook(OperationStep::afterTimes);
        const FileFacts now = FileFacts::read(fd.get());
        if ((now.flags & sys::UF_COMPRESSED) || now.size != facts.size) {
            throw PosixError("decompressed content differs from clone", EIO);
        }
        facts.dates.apply(fd.get());
        if (FileFacts::read(fd.get()).dates != facts.dates) throw PosixError("dates not preserved", EIO);
        journal_->finish(entry);
        return OperationOutcome::decompressed();
    } catch (const SimulatedCrash& crash) {
        throw SimulatedCrash(crash.step());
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
            entry.phase = JournalEntry::Phase::restoring;
            journal_->save(entry, SyncMode::full);
            Restore::materialize(fd.get(), clonePath, plainFlags, facts.dates, restoreHook_);
            requireEqualToClone(fd.get(), clonePath);
            journal_->finish(entry);
            return OperationOutcome::rolledBack(cause);
        } catch (const SimulatedCrash&) {
            throw;
        } catch (...) {
            // The entry and the clone stay: recovery rewrites the file.
            throw PosixError("decompress rollback failed: " + errorText(std::current_exception()), EIO);
        }
    }
}

}  // namespace tarnwick
