#include <algorithm>
#include <cerrno>
#include <span>
#include <vector>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Codec/NativeDiskEstimate.hpp"
#include "Foundation/FileOperations.hpp"
#include "Foundation/JournalLockedError.hpp"
#include "Foundation/JournalUnavailable.hpp"
#include "Foundation/PosixUtilities.hpp"
#include "Foundation/TarnwickLog.hpp"
#include "Platform/NativeCompression.hpp"
#include "Platform/PosixError.hpp"
#include "Platform/Sys.hpp"

namespace tarnwick {

namespace {

constexpr std::size_t recoveryReadChunk = 1 << 20;

std::string containingFolder(const std::string& path) {
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string nameOf(const std::string& path) {
    auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The temporary clone a duplicate replacement makes: ".tarnwick-" + UUID +
// ".dedup" in the copy's own folder. Anything else is never unlinked or renamed.
bool isOurDedupTemp(const std::string& temp, const std::string& path) {
    if (containingFolder(temp) != containingFolder(path)) return false;
    const std::string name = nameOf(temp);
    const std::string prefix = ".tarnwick-";
    const std::string suffix = ".dedup";
    if (name.size() != prefix.size() + 36 + suffix.size()) return false;
    if (name.compare(0, prefix.size(), prefix) != 0) return false;
    if (name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) return false;
    return Journal::isCanonicalID(name.substr(prefix.size(), 36));
}

// What the compressed file saves against the clone, its plain version, as
// the compression itself counts it: the exact extents where this process may
// read them, else the same estimate from the same pieces.
std::int64_t savedOnDisk(int file, int clone) {
    const std::int64_t before = FileFacts::read(clone).reclaimableBytes();
    std::int64_t after = 0;
    if (auto exact = sys::exactDiskBytes(file)) {
        after = *exact;
    } else {
        std::vector<std::uint8_t> piece(codec::NativeDiskEstimate::pieceBytes);
        for (std::int64_t at = 0;;) {
            std::size_t have = 0;
            while (have < piece.size()) {
                const ssize_t n = sys::pread(file, piece.data() + have, piece.size() - have,
                                             at + static_cast<std::int64_t>(have));
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) throw PosixError("pread", errno);
                if (n == 0) break;
                have += static_cast<std::size_t>(n);
            }
            if (have == 0) break;
            after += codec::NativeDiskEstimate::pieceDiskBytes(std::span<const std::uint8_t>(piece.data(), have));
            at += static_cast<std::int64_t>(have);
        }
    }
    return std::max<std::int64_t>(before - after, 0);
}

}  // namespace

bool FileOperations::stoppedPartWay(int fd) {
    sys::ExtentShares shares;
    // Unreadable, the file is taken as the rewrite left it.
    if (sys::extentShares(fd, &shares) != 0) return false;
    try {
        return !unfinishedRanges(fd, shares).empty();
    } catch (const std::exception&) {
        return false;
    }
}

bool FileOperations::beginsWithAllOf(const std::string& path, const std::string& keptPath) {
    sys::UniqueFd file(sys::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK));
    return file && beginsWithAllOf(file.get(), keptPath);
}

bool FileOperations::beginsWithAllOf(int fd, const std::string& keptPath) {
    sys::UniqueFd kept(sys::open(keptPath, O_RDONLY | O_NOFOLLOW | O_NONBLOCK));
    if (!kept) return false;
    try {
        return startsWithContents(fd, kept.get(), recoveryReadChunk);
    } catch (const std::exception&) {
        return false;
    }
}

std::vector<RecoveryReport> FileOperations::recover() {
    return recover({JournalEntry::Kind::compress, JournalEntry::Kind::decompress, JournalEntry::Kind::dedup});
}

std::vector<RecoveryReport> FileOperations::recover(const std::set<JournalEntry::Kind>& kinds) {
    auto walk = [this, &kinds] {
        std::vector<RecoveryReport> reports;
        for (const JournalEntry& entry : journal_->pending()) {
            // An operation of this process is still working on it.
            if (journal_->isActive(entry.id) || !kinds.contains(entry.kind)) continue;
            try {
                reports.push_back(recoverOne(entry));
            } catch (...) {
                reports.push_back({entry.path, RecoveryReport::Action::failed, errorText(std::current_exception())});
            }
        }
        journal_->removeOrphans();
        return reports;
    };
    if (journal_->heldFD() >= 0) return walk();
    int fd = -1;
    try {
        fd = journal_->openLocked();
    } catch (const JournalLockedError&) {
        // Another process owns the journal and recovers it.
        return {};
    } catch (...) {
        return {{journal_->directory(), RecoveryReport::Action::failed,
                 "journal lock: " + errorText(std::current_exception())}};
    }
    const sys::UniqueFd release(fd);
    return walk();
}

RecoveryReport FileOperations::recoverOne(const JournalEntry& entry) {
    using Action = RecoveryReport::Action;
    using Kind = JournalEntry::Kind;
    using Phase = JournalEntry::Phase;
    if (entry.kind == Kind::dedup) return recoverDedupReport(entry);
    const auto report = [&entry](Action action) { return RecoveryReport{entry.path, action, std::nullopt}; };

    const std::string clonePath = journal_->clonePath(entry.id);
    // Non-blocking: whatever now stands at the path, a pipe must not stall recovery.
    sys::UniqueFd file(sys::open(entry.path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK));
    const int fileError = file ? 0 : errno;
    sys::UniqueFd clone(sys::open(clonePath, O_RDONLY));
    const int cloneError = clone ? 0 : errno;

    if (!file) {
        // Gone, or no longer reachable as the file it was: nothing to put back.
        if (fileError == ENOENT || fileError == ENOTDIR || fileError == ELOOP) {
            journal_->finish(entry);
            return report(Action::discarded);
        }
        throw PosixError("open " + entry.path, fileError);
    }
    if (!clone) {
        if (cloneError == ENOENT) {
            journal_->finish(entry);
            return report(Action::discarded);
        }
        throw PosixError("open clone", cloneError);
    }

    const FileFacts facts = FileFacts::read(file.get());
    if (!sameVolume(file.get(), clone.get())) {
        throw PosixError("the path is on another volume than the journal clone", ENODEV);
    }
    if (facts.ino != entry.ino || !facts.isRegular()) {
        journal_->finish(entry);
        return report(Action::discarded);
    }

    const bool hasHeader = hasAttribute(file.get(), sys::decmpfsXattrName);
    const bool flagged = (facts.flags & sys::UF_COMPRESSED) != 0;
    const bool looksCompressed = hasHeader || flagged;
    std::optional<bool> equalCache;
    auto equal = [&] {
        if (!equalCache) {
            try {
                equalCache = contentsEqual(file.get(), clone.get(), recoveryReadChunk);
            } catch (const std::exception&) {
                equalCache = false;
            }
        }
        return *equalCache;
    };
    const std::int64_t size = facts.size;

    if (entry.phase == Phase::restoring) return restore(entry);

    if (entry.kind == Kind::decompress) {
        if (entry.phase == Phase::prepared) {
            // Not rewritten yet, but a compressed file written to by another
            // program holds only the new bytes: the clone is the last copy.
            if (!equal()) return keepBoth(entry, clonePath, "preserve recovered clone");
            journal_->finish(entry);
            return report(Action::discarded);
        }
        if (!flagged && equal() && !hasAttribute(file.get(), sys::decmpfsXattrName)) {
            journal_->finish(entry);
            return report(Action::discarded);
        }
        // The file is rewritten only in phase restoring: an unflagged file
        // that differs now was written by someone else. Keep it.
        if (!flagged && !equal()) return keepBoth(entry, clonePath, "preserve recovered clone");
        return restore(entry);
    }

    if (!looksCompressed) {
        if (entry.phase == Phase::prepared) {
            journal_->finish(entry);
            return report(Action::discarded);
        }
        if (hasAttribute(file.get(), sys::resourceForkXattrName)) {
            sys::UniqueFd writable(sys::open(entry.path, O_RDWR | O_NOFOLLOW));
            if (writable) {
                try {
                    removeXattr(writable.get(), sys::resourceForkXattrName);
                } catch (const std::exception&) {
                    // A leftover fork changes no data; the next recovery tries again.
                }
            }
        }
        if (equal()) {
            journal_->finish(entry);
            return report(Action::discarded);
        }
        if (size >= entry.size) {
            journal_->finish(entry);
            return report(Action::keptUserChange);
        }
        // Compression never leaves a plain file shorter while the entry says
        // mutating (the data fork is emptied only with the attributes in
        // place): the user wrote it. Keep it, and the clone beside it.
        return keepBoth(entry, clonePath, "preserve recovered clone");
    }

    if (flagged) {
        if (equal()) {
            // Written to since the comparison: the writer's version stays,
            // and is not recorded as compressed. Moved or deleted, it is
            // compressed still, and recorded where it is.
            const FileFacts compared = FileFacts::read(file.get());
            const JournalEntry::Stamp comparedStamp = stampOf(file.get());
            callHook(OperationStep::afterVerify);
            sys::FileStatus atPath;
            const bool atItsPath =
                sys::lstat(entry.path, &atPath) == 0 && atPath.dev == facts.dev && atPath.ino == facts.ino;
            // Deleted, it saves nothing any more.
            sys::FileStatus linked;
            const bool deleted = sys::fstat(file.get(), &linked) == 0 && linked.nlink == 0;
            if (deleted || !FileFacts::read(file.get()).sameStamp(compared)) {
                if (!atItsPath) {
                    journal_->finish(entry);
                    return report(Action::discarded);
                }
                return keepBoth(entry, clonePath, "preserve recovered clone");
            }
            if (atItsPath && FileFacts::read(file.get()).dates != entry.dates && stillOwn(file.get(), comparedStamp)) {
                entry.dates.apply(file.get());
            }
            // A rewrite the kernel stopped part way keeps the old extents
            // referenced beside the new ones: as the compression itself
            // would, the attempt is dropped and the old extents shared back
            // where the bytes are the same, and nothing is counted.
            if (!hasHeader && stoppedPartWay(file.get())) {
                (void)sys::shareSameExtents(clone.get(), file.get(), size);
                journal_->finish(entry);
                return report(Action::discarded);
            }
            // The kernel's rewrite was done and the content is the clone's:
            // the file stays compressed and counts as compressed. The
            // compression is completed, not discarded: the file changed.
            if (!hasHeader) {
                try {
                    tellCompressed(entry.path, FileFacts::read(file.get()), savedOnDisk(file.get(), clone.get()));
                } catch (const std::exception&) {
                    // Unmeasured, it goes uncounted; the file itself is right.
                }
            }
            journal_->finish(entry);
            return report(hasHeader ? Action::discarded : Action::completed);
        }
        // The kernel's rewrite (data in the data fork, no header) never
        // changes content: a difference is another program's write, unless
        // the file is exactly as the rewrite left it. Keep the user's version.
        const bool native = !hasHeader && size > 0;
        if (native && !(entry.rewritten && stampOf(file.get()) == *entry.rewritten)) {
            // The user's version stays compressed where the kernel rewrote
            // it: what those parts save counts, as after a write during a
            // compression.
            try {
                if (const std::int64_t saved = savedBytes(file.get(), facts); saved > 0) {
                    tellCompressed(entry.path, facts, saved);
                }
            } catch (const std::exception&) {
                // Unmeasured, it goes uncounted; the file itself is right.
            }
            return keepBoth(entry, clonePath, "preserve recovered clone");
        }
        return restore(entry);
    }

    if (size > 0) {
        // Attributes without the flag: the data fork is still whole.
        sys::UniqueFd writable(sys::open(entry.path, O_RDWR | O_NOFOLLOW));
        if (!writable) throw PosixError("open for strip", errno);
        const bool same = stripOurAttributes(writable.get(), clonePath, entry.dates);
        // The data fork may have been emptied before someone wrote to it:
        // what differs may be all that is left besides the clone.
        if (!same) return keepBoth(entry, clonePath, "preserve recovered clone");
        journal_->finish(entry);
        return report(Action::discarded);
    }
    return restore(entry);
}

RecoveryReport FileOperations::restore(const JournalEntry& entry) {
    const std::string clonePath = journal_->clonePath(entry.id);
    sys::UniqueFd fd(sys::open(entry.path, O_RDWR | O_NOFOLLOW));
    if (!fd) throw PosixError("open for restore", errno);
    JournalEntry restoring = entry;
    restoring.phase = JournalEntry::Phase::restoring;
    journal_->save(restoring, SyncMode::full);
    try {
        Restore::materialize(fd.get(), clonePath, entry.flags, entry.dates, restoreHook_);
    } catch (const Restore::ChangedMeanwhile&) {
        return keepBoth(entry, clonePath, "preserve recovered clone", fd.get());
    }
    sys::UniqueFd clone(sys::open(clonePath, O_RDONLY));
    if (!clone || !contentsEqual(fd.get(), clone.get(), recoveryReadChunk)) {
        throw PosixError("restored content differs from clone", EIO);
    }
    journal_->finish(entry);
    return {entry.path, RecoveryReport::Action::restored, std::nullopt};
}

RecoveryReport FileOperations::keepBoth(const JournalEntry& entry, const std::string& keptPath,
                                        const std::string& step, int fd) {
    // Bytes only added after the earlier version's end (a log appended to)
    // leave the copy nothing of its own: it would only take the room again.
    // The file's descriptor reaches it where it was moved to.
    if (entry.kind != JournalEntry::Kind::dedup &&
        ((fd >= 0 && beginsWithAllOf(fd, keptPath)) || beginsWithAllOf(entry.path, keptPath))) {
        TarnwickLog::shared().write("recovery: " + entry.path +
                                    " begins with all of its earlier version; no copy kept");
        journal_->finish(entry);
        return {entry.path, RecoveryReport::Action::keptUserChange, std::nullopt};
    }
    const std::string recovered = containingFolder(entry.path) + "/Tarnwick recovered " + entry.id;
    if (sys::renamex(keptPath, recovered, sys::RENAME_EXCL) != 0) throw PosixError(step, errno);
    TarnwickLog::shared().write(std::string(entry.kind == JournalEntry::Kind::dedup ? "dedup recovery" : "recovery") +
                                ": kept both " + entry.path + " and " + recovered);
    journal_->finish(entry);
    return {entry.path, RecoveryReport::Action::keptUserChange, std::nullopt, recovered};
}

RecoveryReport::Action FileOperations::recoverDedup(const JournalEntry& entry) { return recoverDedupReport(entry).action; }

RecoveryReport FileOperations::recoverDedupReport(const JournalEntry& entry) {
    using Action = RecoveryReport::Action;
    const auto report = [&entry](Action action) { return RecoveryReport{entry.path, action, std::nullopt}; };
    if (!entry.temp) {
        journal_->finish(entry);
        return report(Action::discarded);
    }
    const std::string& temp = *entry.temp;
    // Names come from a file in the journal folder: check them before any
    // unlink or rename.
    if (!Journal::isCanonicalID(entry.id) || !isOurDedupTemp(temp, entry.path)) {
        throw PosixError("dedup entry names an unexpected temporary file " + temp, EINVAL);
    }

    sys::FileStatus tempStatus;
    if (sys::lstat(temp, &tempStatus) != 0) {
        if (errno == ENOENT) {
            // The clone was never made, or the operation cleaned up.
            journal_->finish(entry);
            return report(Action::discarded);
        }
        throw PosixError("lstat " + temp, errno);
    }
    if (tempStatus.dev != entry.dev) throw PosixError("dedup temporary file is on another volume", ENODEV);
    if (tempStatus.ino != entry.ino) {
        // The swap never happened: the temporary file is our unused clone.
        if (sys::unlink(temp) != 0) throw PosixError("remove unused dedup clone", errno);
        journal_->finish(entry);
        return report(Action::discarded);
    }

    // The temporary name holds the old copy itself: the swap happened.
    sys::UniqueFd atPath(sys::open(entry.path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK));
    if (!atPath) {
        const int error = errno;
        if (error != ENOENT) throw PosixError("open " + entry.path, error);
        if (sys::renamex(temp, entry.path, sys::RENAME_EXCL) != 0) throw PosixError("rename back", errno);
        journal_->finish(entry);
        return report(Action::restored);
    }
    sys::UniqueFd oldCopy(sys::open(temp, O_RDONLY | O_NOFOLLOW | O_NONBLOCK));
    if (!oldCopy) throw PosixError("open " + temp, errno);
    const FileFacts t = FileFacts::read(oldCopy.get());
    const FileFacts p = FileFacts::read(atPath.get());
    if (!t.isRegular() || !p.isRegular()) throw PosixError("dedup recovery requires regular files", EINVAL);

    // The replacement stands only when the file under the copy's name holds
    // the old copy's bytes and neither changed while they were compared.
    auto stands = [&] {
        if (t.size != entry.size || t.mtimeSec != entry.dates.modified.sec ||
            t.mtimeNsec != entry.dates.modified.nsec) {
            return false;
        }
        if (!contentsEqual(atPath.get(), oldCopy.get(), recoveryReadChunk)) return false;
        if (!FileFacts::read(oldCopy.get()).sameStamp(t) || !FileFacts::read(atPath.get()).sameStamp(p)) return false;
        sys::FileStatus now;
        if (sys::lstat(temp, &now) != 0 || now.dev != t.dev || now.ino != t.ino) return false;
        if (sys::lstat(entry.path, &now) != 0 || now.dev != p.dev || now.ino != p.ino) return false;
        return true;
    };
    if (stands()) {
        if (sys::unlink(temp) != 0) throw PosixError("remove matching dedup copy", errno);
        journal_->finish(entry);
        return report(Action::completed);
    }
    return keepBoth(entry, temp, "preserve dedup copy");
}

}  // namespace tarnwick
