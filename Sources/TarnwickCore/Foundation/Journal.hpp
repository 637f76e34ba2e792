#pragma once

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "Foundation/JournalEntry.hpp"
#include "Foundation/PosixUtilities.hpp"

namespace tarnwick {

// The crash-safe journal of in-flight file operations: one folder holding one
// JSON entry per operation, the clone of each file as it was before, and a
// lock file whose advisory lock admits one process at a time.
class Journal {
public:
    // Creates the folder and its missing parents (0700). Takes no lock.
    explicit Journal(std::string directory);
    ~Journal();
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;

    const std::string& directory() const { return directory_; }

    // Takes the lock for the life of the object; a second call opens nothing.
    // Throws JournalLockedError or JournalUnavailable.
    void acquire();

    // The descriptor of the lock held for the object's life, or -1.
    int heldFD() const;

    // Opens the lock file and takes the lock; the caller owns the descriptor
    // (closing it releases the lock). Throws JournalLockedError or
    // JournalUnavailable.
    int openLocked() const;

    // Makes the entry durable as its entry file, replacing an older version of
    // the same id. Throws PosixError.
    void save(const JournalEntry& entry, SyncMode sync) const;

    // Replaces the entry's file with this version without a flush: its text
    // is written out before it takes the name, so a power cut leaves the
    // earlier version or this one, never an empty file. A later syncVolume
    // makes it durable. Throws PosixError with the steps of save.
    void saveUnflushed(const JournalEntry& entry) const;

    // Saves new entries of a group with two flushes in all: one of the
    // volume (their texts, and the clones made before them) before any of
    // them takes its name, one of the folder after. Throws PosixError with
    // the step of save; entries saved before the failure may stand.
    void saveGroup(const std::vector<JournalEntry>& entries) const;

    // The readable entries, in listing order; unreadable ones are logged and
    // left in place. Never throws.
    std::vector<JournalEntry> pending() const;

    // Removes the entry's file, then its clone. Never throws.
    void finish(const JournalEntry& entry) const;

    // Removes clones and temporary files that belong to no entry. Never throws.
    void removeOrphans() const;

    // Entries that an operation of this process is working on now. Recovery
    // and the orphan sweep leave them alone: their clone may exist before
    // their entry file does.
    class ActiveEntry {
    public:
        ActiveEntry(const Journal& journal, std::string id);
        ~ActiveEntry();
        ActiveEntry(const ActiveEntry&) = delete;
        ActiveEntry& operator=(const ActiveEntry&) = delete;

    private:
        const Journal& journal_;
        std::string id_;
    };
    bool isActive(const std::string& id) const;

    // Paths of an entry's files in the folder.
    std::string entryPath(const std::string& id) const { return directory_ + "/" + id + ".json"; }
    std::string tempPath(const std::string& id) const { return directory_ + "/" + id + ".tmp"; }
    std::string clonePath(const std::string& id) const { return directory_ + "/" + id + ".clone"; }

    // Flushes the folder itself, so that names created or renamed in it
    // survive a power loss. Throws PosixError with the given step.
    void syncFolder(const std::string& step) const;

    // A fresh entry id: a random UUID in canonical upper-case text.
    static std::string newID();
    // True when text is a UUID in canonical upper-case form (8-4-4-4-12).
    static bool isCanonicalID(const std::string& text);

private:
    std::string directory_;
    mutable std::mutex lockState_;
    int heldFD_ = -1;
    mutable std::mutex activeLock_;
    mutable std::multiset<std::string> active_;
};

}  // namespace tarnwick
