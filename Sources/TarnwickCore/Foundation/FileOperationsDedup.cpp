/*
 * Replaces a duplicate file with a copy-on-write clone of another file that has the same bytes,
 * while the path keeps the duplicate's own metadata. Under the journal lock, the pair is screened,
 * a journal entry is saved, the source is cloned to a temporary name beside the duplicate, and the
 * clone is compared with the duplicate and given its metadata. One rename then exchanges the two
 * names, and the old copy is removed only after further checks for changes by other programs. The
 * temporary path names the clone before that exchange and the old copy after it, so the order of
 * steps decides which file a cleanup deletes.
 */
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "Foundation/FileOperations.hpp"
#include "Foundation/JournalCallLock.hpp"
#include "Foundation/JournalUnavailable.hpp"
#include "Foundation/OpenFilesUnknown.hpp"
#include "Foundation/PosixUtilities.hpp"
#include "Platform/PosixError.hpp"
#include "Platform/Sys.hpp"
#include "Platform/Volume.hpp"

namespace tarnwick {

namespace {

// 1 << 20 is 1,048,576 bytes, passed to contentsEqual as the size of a piece.
constexpr std::size_t compareChunk = 1 << 20;
// macOS's provenance attribute may be refused on a clone without harm.
constexpr const char* provenanceName = "com.apple.provenance";

// The text is copied into a string at once, because a later strerror call may overwrite its
// buffer.
std::string message(int error) { return std::strerror(error); }

// "/a/b.txt" gives "/a", "/b.txt" gives "/" and a bare "b.txt" gives ".", so the result can always
// be used as a folder path.
std::string folderOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// These errors turn an outcome into blocked instead of skipped, and are the ones copyMetadata
// tolerates for the provenance attribute.
bool refusedForPermission(int error) { return error == EPERM || error == EACCES || error == EROFS; }

// Same file, same length, same modification time.
bool sameStamp(const FileFacts& a, const FileFacts& b) { return a.sameStamp(b); }

}  // namespace

// Returns the first reason that applies, or nullopt when the pair may go on. It looks at facts and
// attributes only; the bytes are compared later, against the clone.
std::optional<std::string> FileOperations::dedupSkipReason(const FileFacts& copy, const FileFacts& source,
                                                           const std::string& path, const std::string& sourcePath) {
    if (!copy.isRegular() || !source.isRegular()) return "not a regular file";
    // Differing device numbers alone do not rule a pair out; the volume keys must differ too. With
    // equal device numbers the keys are not looked up.
    if (copy.dev != source.dev && sys::volumeKey(copy.dev, path) != sys::volumeKey(source.dev, sourcePath)) {
        return "source on another volume";
    }
    if (copy.sameFile(source)) return "same file";
    if (copy.size != source.size) return "sizes differ";
    if (copy.isDataless() || source.isDataless()) return "not downloaded";
    // The swap changes one name only. Other hard links would still hold the old file, so its
    // blocks would not be freed and the names would no longer share one file.
    if (copy.nlink >= 2) return "copy has hard links";
    if (copy.uid != ::getuid()) return "copy belongs to another user";
    if (((copy.flags | source.flags) & dedupFlagsMask) != 0) return "special flags";
    // A clone ID of 0 never counts as a match, and equal IDs are not enough unless the copy also
    // shares blocks.
    if (copy.cloneID != 0 && copy.cloneID == source.cloneID && copy.sharesBlocks()) {
        return alreadyCloneReason;
    }
    // Must come before the resource fork check: macOS compression may keep a file's packed data in
    // that fork, so a fork on a compressed copy is no reason to skip it.
    if (copy.flags & sys::UF_COMPRESSED) return std::nullopt;
    if (sys::getxattr(path, sys::resourceForkXattrName, nullptr, 0, 0, sys::xattrNoFollow) >= 0) {
        return "copy has a resource fork";
    }
    return std::nullopt;
}

// The copy, its folder and the source must agree on the attribute. The folder counts because the
// clone is created there and a new file takes the attribute from its folder.
std::optional<std::string> FileOperations::cloneRefusedReason(const std::string& path,
                                                              const std::string& sourcePath) {
    const bool source = sys::noCopyOnWrite(sourcePath);
    if (sys::noCopyOnWrite(path) != source || sys::noCopyOnWrite(folderOf(path)) != source) {
        return "no-copy-on-write attribute differs from the kept file (chattr +C)";
    }
    return std::nullopt;
}

// A hook that throws leaves replaceLocked at that step without cleanUp being run.
void FileOperations::callDedupHook(DedupStep step) const {
    if (dedupHook_) dedupHook_(step);
}

// Holds the journal lock for the whole replacement. Either pointer may be null, which leaves out
// the skip rules or the open-file checks.
DedupOutcome FileOperations::replaceWithClone(const std::string& duplicate, const std::string& source,
                                              const RuleSet* rules, const OpenFileProbe* openFiles) {
    JournalCallLock lock(*journal_);
    return replaceLocked(duplicate, source, rules, openFiles);
}

DedupOutcome FileOperations::replaceLocked(const std::string& duplicate, const std::string& source,
                                           const RuleSet* rules, const OpenFileProbe* openFiles) {
    // O_NONBLOCK keeps the open from waiting on a pipe, since the regular-file test comes later.
    // The descriptor stays with the old copy even after the swap moves it to the temporary name.
    sys::UniqueFd copy(sys::open(duplicate, O_RDONLY | O_NOFOLLOW | O_NONBLOCK));
    if (!copy) return DedupOutcome::skipped("copy cannot be opened: " + message(errno));
    const FileFacts first = FileFacts::read(copy.get());
    // The copy as it was looked at, under its name: another program's write,
    // rename or removal at any later point leaves it as that program left it.
    const JournalEntry::Stamp copyStamp = stampOf(copy.get());
    // The stamp, read through the descriptor, shows writes to the file; lstat shows whether the
    // name still leads to it. A failed read counts as a change.
    const auto copyChanged = [&] {
        try {
            sys::FileStatus now;
            return stampOf(copy.get()) != copyStamp || sys::lstat(duplicate, &now) != 0 || now.dev != first.dev ||
                   now.ino != first.ino;
        } catch (const std::exception&) {
            return true;
        }
    };
    if (rules && rules->skips(duplicate, first.size, first.mode)) return DedupOutcome::skipped("copy matches a skip rule");

    sys::UniqueFd original(sys::open(source, O_RDONLY | O_NOFOLLOW | O_NONBLOCK));
    if (!original) return DedupOutcome::skipped("source cannot be opened: " + message(errno));
    const FileFacts sourceFacts = FileFacts::read(original.get());
    if (auto reason = dedupSkipReason(first, sourceFacts, duplicate, source)) return DedupOutcome::skipped(*reason);
    if (auto reason = cloneRefusedReason(duplicate, source)) return DedupOutcome::blocked(*reason);

    // The temporary file sits in the duplicate's own folder because a rename cannot cross file
    // systems.
    const std::string temp = folderOf(duplicate) + "/.tarnwick-" + Journal::newID() + ".dedup";
    JournalEntry entry =
        entryFor(Journal::newID(), duplicate, first, JournalEntry::Kind::dedup, JournalEntry::Phase::prepared);
    // The temporary name and the entry carry different IDs, so this field is what ties the entry
    // to the file.
    entry.temp = temp;
    entry.source = source;
    const Journal::ActiveEntry active(*journal_, entry.id);
    // The entry must be saved before the clone exists, so that a temporary file left by an
    // interruption is already named in the journal.
    try {
        journal_->save(entry, SyncMode::full);
    } catch (...) {
        throw JournalUnavailable(std::current_exception());
    }
    // Deletes whatever the temporary path names at that moment: the clone before the swap, the old
    // copy after it, the clone again after a swap back. The file goes before the entry is
    // finished, so the entry outlasts it.
    auto cleanUp = [&] {
        sys::unlink(temp);
        journal_->finish(entry);
    };

    callDedupHook(DedupStep::afterEntry);
    if (copyChanged()) {
        journal_->finish(entry);
        return DedupOutcome::changedDuringOperation();
    }

    if (sys::clonefile(source, temp, sys::CLONE_NOFOLLOW | sys::CLONE_NOOWNERCOPY) != 0) {
        // Kept before finishing the entry, which may overwrite errno.
        const int error = errno;
        journal_->finish(entry);
        if (error == EPERM) return DedupOutcome::blocked("clone failed: " + message(error));
        if (error == EACCES || error == EROFS) return DedupOutcome::blocked("folder is read-only");
        return DedupOutcome::skipped("clone failed: " + message(error));
    }
    callDedupHook(DedupStep::afterClone);
    if (copyChanged()) {
        cleanUp();
        return DedupOutcome::changedDuringOperation();
    }

    {
        sys::UniqueFd clone(sys::open(temp, O_RDONLY | O_NOFOLLOW));
        if (!clone) {
            cleanUp();
            return DedupOutcome::skipped("clone cannot be opened");
        }
        // The comparison reads the clone, not the source, because the clone is what will take the
        // copy's place. A write to the source after cloning therefore does not matter.
        if (!contentsEqual(copy.get(), clone.get(), compareChunk,
                           [this](std::span<const std::uint8_t>) { callDedupHook(DedupStep::whileComparing); })) {
            clone.reset();
            cleanUp();
            // A mismatch counts as a real difference only if the copy is still as it was first
            // read.
            return copyChanged() ? DedupOutcome::changedDuringOperation() : DedupOutcome::differs();
        }
    }

    try {
        copyMetadata(duplicate, first, sourceFacts.flags, temp);
    } catch (const std::exception& error) {
        const std::string text = std::string("metadata: ") + error.what();
        cleanUp();
        if (copyChanged()) return DedupOutcome::changedDuringOperation();
        const auto* posix = dynamic_cast<const PosixError*>(&error);
        if (posix && refusedForPermission(posix->code())) return DedupOutcome::blocked(text);
        return DedupOutcome::skipped(text);
    }
    callDedupHook(DedupStep::afterMetadata);

    // Whether another process has the file open: asked for each copy just
    // before its swap, since a batch takes long enough for a program to
    // open one of its later copies. A file whose use cannot be told counts
    // as open, and the outcome says why.
    std::optional<std::string> openUnknown;
    // Called with the duplicate's path before the swap and with the temporary path after it,
    // because the old copy has moved there by then.
    const auto openElsewhere = [&](const std::string& path) {
        if (!openFiles) return false;
        try {
            return openFiles->snapshotOfOtherProcesses().contains(path);
        } catch (const OpenFilesUnknown& error) {
            openUnknown = error.what();
            return true;
        }
    };
    const auto openOutcome = [&] { return DedupOutcome::skipped(openUnknown.value_or("copy is open in an app")); };
    if (openElsewhere(duplicate)) {
        cleanUp();
        return openOutcome();
    }
    callDedupHook(DedupStep::beforeSwap);

    // The path must still name the file that was compared, unchanged.
    if (copyChanged()) {
        cleanUp();
        return DedupOutcome::changedDuringOperation();
    }
    // Exchanging the names in one step means the duplicate's path is not left empty, and the old
    // copy survives for the checks below.
    if (sys::renamex(temp, duplicate, sys::RENAME_SWAP) != 0) {
        const int error = errno;
        cleanUp();
        if (error == ENOENT) return DedupOutcome::changedDuringOperation();
        const std::string text = "swap failed: " + message(error);
        return refusedForPermission(error) ? DedupOutcome::blocked(text) : DedupOutcome::skipped(text);
    }
    // The old copy as the swap left it (the rename moved its change time).
    std::optional<JournalEntry::Stamp> oldCopy;
    try {
        oldCopy = stampOf(copy.get());
    } catch (const std::exception&) {
        // An empty stamp makes the later check swap the old copy back, as it cannot be shown to be
        // unchanged.
        oldCopy.reset();
    }
    sys::FileStatus swapped;
    const bool swappedSeen = sys::lstat(duplicate, &swapped) == 0;
    callDedupHook(DedupStep::afterSwap);

    bool swappedOut = false;
    // The last copyChanged check and the rename are separate steps, so another file could have
    // taken the name between them. This confirms that the file swapped out is the one compared.
    try {
        swappedOut = sameStamp(FileFacts::read(temp), first);
    } catch (const std::exception&) {
        swappedOut = false;
    }
    if (!swappedOut) {
        // Something else took the copy's place meanwhile: put it back.
        if (sys::renamex(temp, duplicate, sys::RENAME_SWAP) == 0) cleanUp();
        return DedupOutcome::changedDuringOperation();
    }
    // Another program wrote to, renamed or removed the clone under the
    // copy's name: that stays as it left it. The old copy goes unless it
    // holds bytes the file no longer has.
    sys::FileStatus now;
    const bool pathGone = sys::lstat(duplicate, &now) != 0 || now.dev != swapped.dev || now.ino != swapped.ino;
    if (!swappedSeen || pathGone || now.size != swapped.size || now.modified != swapped.modified ||
        now.changed != swapped.changed) {
        // If the name is gone or leads to another file, that stands and the old copy is deleted
        // without a content check.
        if (pathGone || beginsWithAllOf(duplicate, temp)) {
            cleanUp();
        } else {
            keepBoth(entry, temp, "preserve dedup copy");
        }
        return DedupOutcome::changedDuringOperation();
    }
    try {
        // Through a descriptor of the clone as the swap left it: never onto
        // a write another program made under the copy's name since.
        sys::UniqueFd placed(sys::open(duplicate, O_RDONLY | O_NOFOLLOW | O_NONBLOCK));
        sys::FileStatus there;
        if (placed && sys::fstat(placed.get(), &there) == 0 && there.ino == swapped.ino &&
            there.size == swapped.size && there.modified == swapped.modified && there.changed == swapped.changed) {
            first.dates.apply(placed.get());
        }
    } catch (const std::exception&) {
        // The clone already carries the dates; this only repeats them.
    }
    // Checked right before the old copy goes: a process that held it open
    // across the swap writes to it still, and a write to it since the swap
    // is another program's. The copy then goes back under its name, and
    // the clone goes unless someone wrote to it there meanwhile.
    const bool heldOpen = openElsewhere(temp);
    if (heldOpen || !oldCopy || !stillOwn(copy.get(), *oldCopy)) {
        if (sys::renamex(temp, duplicate, sys::RENAME_SWAP) != 0) {
            keepBoth(entry, temp, "preserve dedup copy");
            return DedupOutcome::changedDuringOperation();
        }
        sys::FileStatus back;
        // The change time is left out here, since applying the dates and renaming both move it.
        if (sys::lstat(temp, &back) == 0 && back.ino == now.ino && back.size == now.size &&
            back.modified == now.modified) {
            cleanUp();
        } else {
            keepBoth(entry, temp, "preserve dedup clone");
        }
        return heldOpen ? openOutcome() : DedupOutcome::changedDuringOperation();
    }
    // The temporary path names the old copy here, so this removes its last checked name.
    sys::unlink(temp);
    journal_->finish(entry);
    return DedupOutcome::replaced(first.reclaimableBytes());
}

// The system returns names ended by zero bytes: "user.a\0user.b\0" becomes "user.a" and "user.b".
// The first call asks for the size only, the second fills the buffer.
std::vector<std::string> FileOperations::xattrNames(const std::string& path) {
    const ssize_t size = sys::listxattr(path, nullptr, 0, sys::xattrNoFollow);
    if (size < 1) return {};
    std::vector<char> buffer(static_cast<std::size_t>(size), 0);
    const ssize_t got = sys::listxattr(path, buffer.data(), buffer.size(), sys::xattrNoFollow);
    if (got < 1) return {};
    std::vector<std::string> names;
    std::string piece;
    for (ssize_t i = 0; i < got; ++i) {
        if (buffer[static_cast<std::size_t>(i)] == '\0') {
            if (!piece.empty()) names.push_back(std::move(piece));
            // A moved-from string has unspecified contents, so it is cleared before the next name
            // is gathered.
            piece.clear();
        } else {
            piece.push_back(buffer[static_cast<std::size_t>(i)]);
        }
    }
    if (!piece.empty()) names.push_back(std::move(piece));
    return names;
}

// Makes the clone carry the duplicate's metadata instead of the source's. With attributes a and b
// on the clone and b and c on the copy, a is removed, then b and c are written. A failed step
// throws, and the caller discards the clone.
void FileOperations::copyMetadata(const std::string& from, const FileFacts& facts, std::uint32_t sourceFlags,
                                  const std::string& to) {
    const auto copyNames = xattrNames(from);
    const auto cloneNames = xattrNames(to);
    auto has = [](const std::vector<std::string>& names, const std::string& name) {
        for (const auto& n : names)
            if (n == name) return true;
        return false;
    };
    for (const auto& name : cloneNames) {
        if (has(copyNames, name)) continue;
        // ENODATA means the attribute has already gone, which is the wanted result.
        if (sys::removexattr(to, name, sys::xattrNoFollow) == 0 || errno == ENODATA) continue;
        if (name == provenanceName && refusedForPermission(errno)) continue;
        throw PosixError("removexattr " + name, errno);
    }
    for (const auto& name : copyNames) {
        const ssize_t size = sys::getxattr(from, name, nullptr, 0, 0, sys::xattrNoFollow);
        if (size < 0) throw PosixError("getxattr " + name, errno);
        // An empty attribute still gets one byte of buffer, because a length of 0 would ask for
        // the size instead of the value. The returned count, 0 in that case, is what gets written.
        std::vector<std::uint8_t> value(static_cast<std::size_t>(std::max<ssize_t>(size, 1)));
        const ssize_t got = sys::getxattr(from, name, value.data(), value.size(), 0, sys::xattrNoFollow);
        if (got < 0) throw PosixError("getxattr " + name, errno);
        if (sys::setxattr(to, name, value.data(), static_cast<std::size_t>(got), 0, sys::xattrNoFollow) == 0) continue;
        if (name == provenanceName && refusedForPermission(errno)) continue;
        throw PosixError("setxattr " + name, errno);
    }
    if (sys::copyAccessLists(from, to) != 0 && errno != ENOENT) throw PosixError("acl", errno);

    sys::FileStatus status;
    if (sys::lstat(from, &status) != 0) throw PosixError("lstat", errno);
    // The owner is set before the mode and capabilities, because changing it can clear the
    // set-user-ID and set-group-ID bits and drop capabilities.
    if (sys::lchown(to, status.uid, status.gid) != 0) throw PosixError("lchown", errno);
    // The mask drops the file type bits: 0100644 becomes 0644.
    if (sys::lchmod(to, status.mode & 07777) != 0) throw PosixError("lchmod", errno);
    if (sys::copyCapabilities(from, to) != 0) throw PosixError("capabilities", errno);
    // The compressed flag describes how the data is stored, and the clone's data comes from the
    // source, so that bit follows the source. The other flags follow the copy: a compressed copy
    // with a plain source ends without the bit.
    const std::uint32_t flags = (facts.flags & ~sys::UF_COMPRESSED) | (sourceFlags & sys::UF_COMPRESSED);
    if (sys::lchflags(to, flags) != 0) throw PosixError("lchflags", errno);
    facts.dates.apply(to);
}

}  // namespace tarnwick
