/*
 * Stops compression after a failed rollback and lifts the stop once the journal holds no entries.
 * rollbackFailed records the failure and calls settleFailure, which runs recovery, looks at what
 * is still pending, and then either updates the held failure or clears it. countUnrecorded deals
 * with another interruption: it reads the per-slot notes left by beginCompression and records
 * files that were compressed but never entered in the store.
 */
#include "Engine/Engine.hpp"
#include "Engine/RecoveredCopies.hpp"
#include "Foundation/Joined.hpp"
#include "Foundation/Journal.hpp"
#include "Platform/FileStatus.hpp"
#include "Platform/Volume.hpp"
#include "Settings/Eligibility.hpp"
#include "Store/StateStore.hpp"

#include <sys/stat.h>

namespace tarnwick {

std::vector<RecoveryReport> Engine::recoverJournal() {
    std::function<std::vector<RecoveryReport>()> recover;
    {
        // The function is copied under the lock and called after its release, so a long recovery
        // does not hold stateLock_.
        std::lock_guard hold(stateLock_);
        recover = fileWork_.recover;
    }
    std::vector<RecoveryReport> reports = recover();
    try {
        RecoveredCopies::note(*store_, reports);
    } catch (const std::exception&) {
        // The log names every copy kept; only the notice misses it.
    }
    return reports;
}

void Engine::countUnrecorded() {
    std::vector<std::string> keys;
    for (std::size_t slot = 0; slot < compressingSlots; ++slot) keys.push_back(compressingKeyOf(slot));
    try {
        for (const std::string& key : keys) {
            const auto note = store_->meta(key);
            if (!note) continue;
            // The note "812 /data/a b.txt" splits at its first space into inode 812 and path
            // "/data/a b.txt". Without a space the path stays empty and the note matches no file.
            const auto space = note->find(' ');
            const std::string path = space == std::string::npos ? std::string() : note->substr(space + 1);
            sys::FileStatus now;
            // The inode, not the device: a device number may change from one start to the next.
            const bool same = !path.empty() && sys::lstat(path, &now) == 0 && (now.mode & S_IFMT) == S_IFREG &&
                              note->compare(0, space, std::to_string(now.ino)) == 0;
            // Plain when it was taken up: compressed now, it was this engine's doing.
            if (same && Eligibility::alreadyCompressed(now.flags, path) && !store_->isTrackedCompressed(path)) {
                // savedNow opens the file again and gives 0 if its device or inode differs, so a
                // file swapped in since the lstat is not counted.
                if (const std::int64_t saved = savedNow(path, now.dev, now.ino); saved > 0) {
                    store_->markCompressed(path, saved, sys::volumeIdentityAt(path, now.dev), now.ino);
                    // The record is flushed before the notes are removed. After a stop in between,
                    // the next run finds the path tracked and does not record it twice.
                    store_->flushPending();
                    log("recovered unrecorded " + path + " saved " + std::to_string(saved) +
                        ": compressed by Tarnwick, stopped before its record");
                }
            }
        }
        // Notes that matched nothing go too; if a store call above throws, all of them stay for
        // another try.
        store_->removeMeta(keys);
    } catch (const std::exception& error) {
        log("state write failed (count unrecorded): " + std::string(error.what()));
    }
}

std::vector<JournalEntry> Engine::pendingEntries() {
    std::function<std::vector<JournalEntry>()> pending;
    {
        std::lock_guard hold(stateLock_);
        pending = fileWork_.pending;
    }
    return pending();
}

void Engine::rollbackFailed(const std::string& path, const std::string& description) {
    log("ROLLBACK FAILED " + path + ": " + description);
    // Must come before settleFailure, which returns at once when no failure is held.
    setFailure(EngineFailure{path, description, "not run yet"});
    settleFailure();
}

void Engine::settleFailure() {
    const auto held = failureBox_.value();
    if (!held) return;

    const std::vector<RecoveryReport> reports = recoverJournal();
    // Read after recovery has run, so it lists only what recovery could not settle; the reports
    // alone do not decide whether work resumes.
    const std::vector<JournalEntry> left = pendingEntries();

    if (!left.empty()) {
        std::vector<std::string> parts;
        for (const auto& report : reports) {
            std::string part = toString(report.action) + " " + report.path;
            if (report.reason) part += " (" + *report.reason + ")";
            parts.push_back(std::move(part));
        }
        const std::string text = reports.empty() ? "the journal could not be examined (locked?)" : joined(parts, "; ");
        // An unchanged result is logged once, not on every tick.
        if (text != held->recovery) {
            log("recovery after failed rollback of " + held->path + " did not finish: " + text);
        }
        // The copy keeps the first path and detail; only the recovery text changes between tries.
        EngineFailure failure = *held;
        failure.recovery = text;
        setFailure(std::move(failure));
        return;
    }

    std::vector<std::string> parts;
    for (const auto& report : reports) parts.push_back(toString(report.action) + " " + report.path);
    const std::string text = parts.empty() ? "journal empty" : joined(parts, "; ");
    log("recovery after failed rollback of " + held->path + ": " + text + "; compress work resumes");
    setFailure(std::nullopt);
}

void Engine::setFailure(std::optional<EngineFailure> failure) {
    // The new value is in place before the announcement, so a listener that reads it sees the
    // current state.
    failureBox_.set(std::move(failure));
    announceStateChange();
}

bool Engine::journalStopsPass() {
    // finishCompression adds one for each JournalUnavailable and returns the count to zero after a
    // compressed file; a skipped or deferred outcome leaves it unchanged.
    if (journalErrors_ < journalErrorLimit) return false;
    log("pass stopped: " + std::to_string(journalErrors_) + " journal errors in a row; the journal at " +
        ops_->journal().directory() + " cannot record operations (" + lastJournalError_ + ")");
    return true;
}

}  // namespace tarnwick
