/*
 * Stores each entry by writing its JSON to a ".tmp" file and renaming that over the ".json" file,
 * so a reader finds the old text or the new one, never a part. The three save methods share the
 * writing step and differ in what they flush and when. pending() reads the entries back, finish()
 * deletes one, and removeOrphans() clears what interrupted operations left. One mutex guards the
 * held lock descriptor, another the ids in use by this process.
 */
#include "Foundation/Journal.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>
#include <uuid/uuid.h>

#include "Foundation/JournalLockedError.hpp"
#include "Foundation/JournalUnavailable.hpp"
#include "Foundation/TarnwickLog.hpp"
#include "Platform/AdvisoryLock.hpp"
#include "Platform/FolderNames.hpp"
#include "Platform/LockHolder.hpp"
#include "Platform/PosixError.hpp"
#include "Platform/Sys.hpp"

namespace tarnwick {

namespace {

// Creates the folder and every missing parent; only folders made here get 0700.
void makeFolders(const std::string& path) {
    // Works from the deepest existing parent down: for "/a/b/c" with only "/a" present, the calls
    // go up to "/a", then make "/a/b" and "/a/b/c".
    if (path.empty()) return;
    sys::FileStatus status;
    if (sys::stat(path, &status) == 0) {
        if ((status.mode & S_IFMT) == S_IFDIR) return;
        throw PosixError("mkdir " + path, ENOTDIR);
    }
    auto slash = path.find_last_of('/');
    // A slash at position 0 is the root, which needs no call of its own.
    if (slash != std::string::npos && slash > 0) makeFolders(path.substr(0, slash));
    // EEXIST is accepted because another process may make the folder between the stat and the
    // mkdir.
    if (sys::mkdir(path, 0700) != 0 && errno != EEXIST) throw PosixError("mkdir " + path, errno);
}

// A failed listing and an empty folder both return no names; only ok tells them apart.
std::vector<std::string> listNames(const std::string& directory, bool* ok) {
    auto names = sys::folderNames(directory);
    *ok = names.has_value();
    return names ? std::move(*names) : std::vector<std::string>{};
}

std::string readEntryText(const std::string& path) {
    // O_NOFOLLOW makes the open fail when the entry's name is a symbolic link.
    sys::UniqueFd fd(sys::open(path, O_RDONLY | O_NOFOLLOW));
    if (!fd) throw PosixError("open " + path, errno);
    std::string text;
    char buffer[16384];
    for (;;) {
        // The offset is the length read so far, so a short or interrupted read resumes where the
        // text ends.
        ssize_t n = sys::pread(fd.get(), buffer, sizeof buffer, static_cast<std::int64_t>(text.size()));
        if (n < 0) {
            if (errno == EINTR) continue;
            throw PosixError("pread", errno);
        }
        if (n == 0) return text;
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

}  // namespace

Journal::Journal(std::string directory) : directory_(std::move(directory)) {
    while (directory_.size() > 1 && directory_.back() == '/') directory_.pop_back();
    makeFolders(directory_);
}

Journal::~Journal() {
    if (heldFD_ >= 0) sys::close(heldFD_);
}

void Journal::acquire() {
    std::lock_guard<std::mutex> hold(lockState_);
    // The mutex stays held while opening, so two threads cannot both open the lock file. If
    // openLocked throws, heldFD_ stays -1 and a later call tries again.
    if (heldFD_ < 0) heldFD_ = openLocked();
}

int Journal::heldFD() const {
    std::lock_guard<std::mutex> hold(lockState_);
    return heldFD_;
}

int Journal::openLocked() const {
    std::string path = directory_ + "/.lock";
    int fd = sys::openOwnFile(path, O_RDWR | O_CREAT);
    if (fd < 0) throw JournalUnavailable(std::make_exception_ptr(PosixError("open journal lock", errno)));
    if (sys::lockExclusive(fd, false) == 0) return fd;
    // Kept before the close, which may overwrite errno.
    int error = errno;
    sys::close(fd);
    if (error == EWOULDBLOCK) {
        const auto holder = sys::LockHolder::of(path);
        throw JournalLockedError(directory_, holder ? holder->commandLine : std::vector<std::string>{});
    }
    throw JournalUnavailable(std::make_exception_ptr(PosixError("flock journal", error)));
}

Journal::ActiveEntry::ActiveEntry(const Journal& journal, std::string id) : journal_(journal), id_(std::move(id)) {
    std::lock_guard<std::mutex> hold(journal_.activeLock_);
    journal_.active_.insert(id_);
}

Journal::ActiveEntry::~ActiveEntry() {
    std::lock_guard<std::mutex> hold(journal_.activeLock_);
    auto it = journal_.active_.find(id_);
    // Erases through the iterator to drop a single copy. With two ActiveEntry objects for one id,
    // the first to end leaves a count of 1 and the id stays active; erasing by value would drop
    // both.
    if (it != journal_.active_.end()) journal_.active_.erase(it);
}

bool Journal::isActive(const std::string& id) const {
    std::lock_guard<std::mutex> hold(activeLock_);
    return active_.count(id) != 0;
}

namespace {

// The entry's text in its temporary file, unflushed.
sys::UniqueFd writeTemporary(const Journal& journal, const JournalEntry& entry) {
    const std::string text = entry.toJSON();
    // O_TRUNC discards what an earlier, failed save of the same id may have left.
    sys::UniqueFd fd(sys::open(journal.tempPath(entry.id), O_WRONLY | O_CREAT | O_TRUNC, 0600));
    if (!fd) throw PosixError("open journal entry", errno);
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = sys::pwrite(fd.get(), text.data() + done, text.size() - done, static_cast<std::int64_t>(done));
        if (n < 0) {
            if (errno == EINTR) continue;
            throw PosixError("pwrite", errno);
        }
        // Without this, a write that makes no progress would loop forever.
        if (n == 0) throw PosixError("pwrite", EIO);
        done += static_cast<std::size_t>(n);
    }
    return fd;
}

}  // namespace

void Journal::save(const JournalEntry& entry, SyncMode sync) const {
    sys::UniqueFd fd = writeTemporary(*this, entry);
    // The text must reach the disk before the rename; otherwise a power cut could leave the
    // entry's name on an empty file.
    syncFile(fd.get(), sync, "fsync journal entry");
    if (sys::rename(tempPath(entry.id), entryPath(entry.id)) != 0) throw PosixError("rename journal entry", errno);
    // Linux makes a rename durable only once the folder itself is flushed.
    syncFolder("fsync journal folder");
}

void Journal::saveUnflushed(const JournalEntry& entry) const {
    sys::UniqueFd fd = writeTemporary(*this, entry);
    if (sys::writeBack(fd.get()) != 0) throw PosixError("write back journal entry", errno);
    if (sys::rename(tempPath(entry.id), entryPath(entry.id)) != 0) throw PosixError("rename journal entry", errno);
}

void Journal::saveGroup(const std::vector<JournalEntry>& entries) const {
    if (entries.empty()) return;
    // All texts are written before the first rename, so a failure here or in the flush gives no
    // entry of the group its name.
    for (const JournalEntry& entry : entries) writeTemporary(*this, entry);
    // One flush of the volume makes every entry's text, and every clone made
    // unflushed before it, durable before any entry takes its name.
    if (sys::syncVolume(directory_) != 0) throw PosixError("fsync journal entry", errno);
    for (const JournalEntry& entry : entries) {
        if (sys::rename(tempPath(entry.id), entryPath(entry.id)) != 0) {
            throw PosixError("rename journal entry", errno);
        }
    }
    syncFolder("fsync journal folder");
}

void Journal::syncFolder(const std::string& step) const {
    if (sys::syncDirectory(directory_) != 0) throw PosixError(step, errno);
}

std::vector<JournalEntry> Journal::pending() const {
    std::vector<JournalEntry> entries;
    bool listed = false;
    for (const std::string& name : listNames(directory_, &listed)) {
        if (!name.ends_with(".json")) continue;
        try {
            // Caught per file, so one malformed entry does not hide the others.
            entries.push_back(JournalEntry::fromJSON(readEntryText(directory_ + "/" + name)));
        } catch (const std::exception& e) {
            TarnwickLog::shared().write("journal entry " + name + " cannot be read and is left in place: " + e.what());
        }
    }
    return entries;
}

void Journal::finish(const JournalEntry& entry) const {
    // The entry goes first: a stop between the two calls leaves a clone without an entry, which
    // removeOrphans() clears, not an entry whose clone is gone.
    sys::unlink(entryPath(entry.id));
    sys::unlink(clonePath(entry.id));
}

void Journal::removeOrphans() const {
    bool listed = false;
    std::vector<std::string> names = listNames(directory_, &listed);
    if (!listed) return;
    // Collected in a pass of its own, since a listing may give "X.clone" before "X.json". Only
    // names count, so an entry that cannot be read still keeps its clone.
    std::unordered_set<std::string> owned;
    for (const std::string& name : names) {
        if (name.ends_with(".json")) owned.insert(name.substr(0, name.size() - 5));
    }
    for (const std::string& name : names) {
        auto dot = name.rfind('.');
        if (dot == std::string::npos) continue;
        std::string extension = name.substr(dot + 1);
        if (extension != "clone" && extension != "tmp") continue;
        std::string stem = name.substr(0, dot);
        // Only names this journal makes; anything foreign is left alone.
        if (!isCanonicalID(stem) || owned.count(stem) || isActive(stem)) continue;
        sys::unlink(directory_ + "/" + name);
    }
}

std::string Journal::newID() {
    uuid_t uuid;
    ::uuid_generate_random(uuid);
    // 36 characters and the closing NUL.
    char text[37];
    ::uuid_unparse_upper(uuid, text);
    return text;
}

bool Journal::isCanonicalID(const std::string& text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // Groups of 8, 4, 4, 4 and 12 digits put the hyphens at 8, 13, 18 and 23. Lower-case
        // digits are refused, because newID() writes upper case only.
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) {
            return false;
        }
    }
    return true;
}

}  // namespace tarnwick
