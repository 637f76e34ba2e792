#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Foundation/FileOperations.hpp"
#include "Foundation/JournalLockedError.hpp"
#include "Foundation/JournalUnavailable.hpp"
#include "Foundation/PosixUtilities.hpp"
#include "Foundation/TarnwickLog.hpp"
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

}  // namespace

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
                reports.push_back({entry.path, recoverOne(entry), std::nullopt});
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
    struct Release {
        int fd;
        ~Release() { ::close(fd); }
    } release{fd};
    return walk();
}

RecoveryReport::Action FileOperations::recoverOne(const JournalEntry& entry) {
    using Action = RecoveryReport::Action;
    using Kind = JournalEntry::Kind;
    using Phase = JournalEntry::Phase;
    if (entry.kind == Kind::dedup) return recoverDedup(entry);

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
            return Action::discarded;
        }
        throw PosixError("open " + entry.path, fileError);
    }
    if (!clone) {
        if (cloneError == ENOENT) {
            journal_->finish(entry);
            return Action::discarded;
        }
        throw PosixError("open clone", cloneError);
    }

    const FileFacts facts = FileFacts::read(file.get());
    if (!sameVolume(file.get(), clone.get())) {
        throw PosixError("the path is on another volume than the journal clone", ENODEV);
    }
    if (facts.ino != entry.ino || !facts.isRegular()) {
        journal_->finish(entry);
        return Action::discarded;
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
            return Action::discarded;
        }
        if (!flagged && equal() && !hasAttribute(file.get(), sys::decmpfsXattrName)) {
            journal_->finish(entry);
            return Action::discarded;
        }
        // The file is rewritten only in phase restoring: an unflagged file
        // that differs now was written by someone else. Keep it.
        if (!flagged && !equal()) return keepBoth(entry, clonePath, "preserve recovered clone");
        return restore(entry);
    }

    if (!looksCompressed) {
        if (entry.phase == Phase::prepared) {
            journal_->finish(entry);
            return Action::discarded;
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
            return Action::discarded;
        }
        if (size >= entry.size) {
            journal_->finish(entry);
            return Action::keptUserChange;
        }
        // Compression never leaves a plain file shorter while the entry says
        // mutating (the data fork is emptied only with the attributes in
        // place): the user wrote it. Keep it, and the clone beside it.
        return keepBoth(entry, clonePath, "preserve recovered clone");
    }

    if (flagged) {
        if (equal()) {
            entry.dates.apply(entry.path);
            journal_->finish(entry);
            return Action::discarded;
        }
        // The kernel's rewrite (data in the data fork, no header) never
        // changes content: a difference is another program's write, unless
        // the file is exactly as the rewrite left it. Keep the user's version.
        const bool native = !hasHeader && size > 0;
        if (native && !(entry.rewritten && stampOf(file.get()) == *entry.rewritten)) {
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
        return Action::discarded;
    }
    return restore(entry);
}

RecoveryReport::Action FileOperations::restore(const JournalEntry& entry) {
    const std::string clonePath = journal_->clonePath(entry.id);
    sys::UniqueFd fd(sys::open(entry.path, O_RDWR | O_NOFOLLOW));
    if (!fd) throw PosixError("open for restore", errno);
    JournalEntry restoring = entry;
    restoring.phase = JournalEntry::Phase::restoring;
    journal_->save(restoring, SyncMode::full);
    Restore::materialize(fd.get(), clonePath, entry.flags, entry.dates, restoreHook_);
    sys::UniqueFd clone(sys::open(clonePath, O_RDONLY));
    if (!clone || !contentsEqual(fd.get(), clone.get(), recoveryReadChunk)) {
        throw PosixError("restored content differs from clone", EIO);
    }
    journal_->finish(entry);
    return RecoveryReport::Action::restored;
}

RecoveryReport::Action FileOperations::keepBoth(const JournalEntry& entry, const std::string& keptPath,
                                                const std::string& step) {
    const std::string recovered = containingFolder(entry.path) + "/Tarnwick recovered " + entry.id;
    if (sys::renamex(keptPath, recovered, sys::RENAME_EXCL) != 0) throw PosixError(step, errno);
    TarnwickLog::shared().write(std::string(entry.kind == JournalEntry::Kind::dedup ? "dedup recovery" : "recovery") +
                                ": kept both " + entry.path + " and " + recovered);
    journal_->finish(entry);
    return RecoveryReport::Action::keptUserChange;
}

RecoveryReport::Action FileOperations::recoverDedup(const JournalEntry& entry) {
    using Action = RecoveryReport::Action;
    if (!entry.temp) {
        journal_->finish(entry);
        return Action::discarded;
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
            return Action::discarded;
        }
        throw PosixError("lstat " + temp, errno);
    }
    if (tempStatus.dev != entry.dev) throw PosixError("dedup temporary file is on another volume", ENODEV);
    if (tempStatus.ino != entry.ino) {
        // The swap never happened: the temporary file is our unused clone.
        if (::unlink(temp.c_str()) != 0) throw PosixError("remove unused dedup clone", errno);
        journal_->finish(entry);
        return Action::discarded;
    }

    // The temporary name holds the old copy itself: the swap happened.
    sys::UniqueFd atPath(sys::open(entry.path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK));
    if (!atPath) {
        const int error = errno;
        if (error != ENOENT) throw PosixError("open " + entry.path, error);
        if (sys::renamex(temp, entry.path, sys::RENAME_EXCL) != 0) throw PosixError("rename back", errno);
        journal_->finish(entry);
        return Action::restored;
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
        if (::unlink(temp.c_str()) != 0) throw PosixError("remove matching dedup copy", errno);
        journal_->finish(entry);
        return Action::completed;
    }
    return keepBoth(entry, temp, "preserve dedup copy");
}

}  // namespace tarnwick
