/*
 * Clears out of the state database what it no longer needs, then sweeps the journal, rotates the
 * log and gives free space back. Rows of vanished files go first, followed by orphaned directories
 * and aged back-off, class and pattern records. Each counted step fills its field of the report,
 * and a pointer to the current field lets a failure zero just that one. The stop question is asked
 * again between pages and before the later steps, so a stopped run keeps what it has done so far.
 */
#include "Store/Maintenance.hpp"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <mutex>

#include "Foundation/TarnwickLog.hpp"
#include "Platform/FileStatus.hpp"
#include "Store/StateStore.hpp"

namespace tarnwick {

Maintenance::Maintenance(std::shared_ptr<StateStore> store, TarnwickLog& log, SweepJournal sweepJournal,
                         RoomTest hasRoomToVacuum, Now now)
    : store_(std::move(store)),
      log_(log),
      sweepJournal_(std::move(sweepJournal)),
      hasRoomToVacuum_(std::move(hasRoomToVacuum)),
      now_(std::move(now)) {
    if (!hasRoomToVacuum_) hasRoomToVacuum_ = [](const std::string& path) { return StateStore::hasRoomToVacuum(path); };
}

MaintenanceReport Maintenance::run(bool dryRun, bool compact, const StopQuestion& shouldStop) {
    const auto started = std::chrono::steady_clock::now();
    // An absent question means never stop. It is asked afresh each time, so two checks in one run
    // may differ.
    const auto stop = [&] { return shouldStop && shouldStop(); };
    const auto n = static_cast<std::int64_t>(std::floor(now_()));
    StateStore& store = *store_;
    MaintenanceReport report;
    report.dryRun = dryRun;
    report.bytesBefore = store.diskBytes();

    // Which counter the step in progress fills: it reads 0 when the step fails.
    int* current = nullptr;
    bool failed = false;
    try {
        // Hot rows of files that no longer exist.
        if (!stop()) {
            current = &report.hotRemoved;
            std::optional<StateStore::HotKey> cursor;
            // The stop question was answered just above, so the first page does not ask it again.
            for (bool first = true;; first = false) {
                if (!first && stop()) break;
                const auto rows = store.hotRows(cursor, hotPage);
                std::vector<HotRow> gone;
                for (const auto& row : rows) {
                    sys::FileStatus st;
                    // Only a definite "no such entry" counts the file as gone; after another
                    // error, such as a refused permission, the row stays.
                    if (sys::lstat(row.path, &st) != 0 && errno == ENOENT) gone.push_back(row);
                }
                if (!dryRun) store.deleteHotRows(gone);
                report.hotRemoved += static_cast<int>(gone.size());
                // A page that is not full is the last one: 1,200 rows come as 500, 500 and 200.
                // This also ends the loop on an empty page, before rows.back() would be called on
                // it.
                if (static_cast<int>(rows.size()) < hotPage) break;
                // The cursor is the last key read, not a row count, so deleting rows of this page
                // does not shift the next one.
                cursor = StateStore::HotKey{rows.back().dir, rows.back().name};
            }
        }

        // Records of files that no longer exist: what they saved went with them.
        int trackedGone = 0;
        if (!stop()) {
            current = &report.trackedRemoved;
            std::optional<std::int64_t> cursor;
            for (bool first = true;; first = false) {
                if (!first && stop()) break;
                const auto rows = store.trackedPaths(cursor, hotPage);
                std::vector<std::int64_t> gone;
                for (const auto& [hash, path] : rows) {
                    sys::FileStatus st;
                    // ENOTDIR means that a parent of the path is now something other than a
                    // folder, so the file cannot be there either.
                    if (sys::lstat(path, &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) gone.push_back(hash);
                }
                trackedGone += store.forgetGoneTracked(gone, dryRun);
                if (static_cast<int>(rows.size()) < hotPage) break;
                cursor = rows.back().first;
            }
        }

        current = &report.dirsRemoved;
        report.dirsRemoved = store.orphanDirectories(dryRun);
        current = &report.backoffDecayed;
        report.backoffDecayed = store.decayBackoff(n, backoffPeriod, dryRun, shouldStop);
        current = &report.trackedRemoved;
        // One counter covers two steps: the records of vanished files found above and those pruned
        // here.
        report.trackedRemoved = trackedGone + store.pruneBackoff(n, backoffPeriod, unseenAge, dryRun, shouldStop);
        current = &report.classesRemoved;
        report.classesRemoved = store.pruneClasses(n - classAge, classCap, dryRun);
        current = &report.patternsDecayed;
        const PatternDecay patterns = store.decayPatterns(n, backoffPeriod, dryRun);
        report.patternsDecayed = patterns.decayed;
        report.patternsRemoved = patterns.removed;
        // From here on a failure leaves the row counts above as they stand.
        current = nullptr;

        if (!dryRun && !stop()) report.journalFilesRemoved = sweepJournal_ ? sweepJournal_() : 0;

        // When stopped the rotation only reports what it would move.
        const bool rotationDryRun = dryRun ? true : stop();
        const TarnwickLog::Rotation rotation = log_.rotateIfLarge(logLimit, rotationDryRun);
        report.logRotatedBytes = rotation.rotated;

        const PageStats stats = store.pageStats();
        // True when more than a tenth of the pages are free: of 1,000 pages, 101 free ones are
        // enough and 100 are not.
        const bool manyFree = stats.pages < stats.free * 10;
        if (!dryRun && !stop()) {
            if (manyFree) store.incrementalVacuum(shouldStop);
            {
                std::lock_guard hold(store.lock());
                // The truncating checkpoint copies the write-ahead log into the database and, once
                // no reader needs it, cuts the log file to zero length.
                store.db().exec("PRAGMA optimize; PRAGMA wal_checkpoint(TRUNCATE);");
            }
            if (compact && !stop()) {
                // VACUUM builds a copy of the whole database before writing it back, hence the
                // question about room. Without room the run can still complete and only carries
                // the note.
                if (hasRoomToVacuum_(store.path())) {
                    // Holds the mutex for the whole rewrite.
                    std::lock_guard hold(store.lock());
                    store.db().exec("VACUUM; PRAGMA wal_checkpoint(TRUNCATE);");
                } else {
                    report.compactNote = noRoomNote;
                }
            }
        }

        report.bytesAfter = store.diskBytes();
        if (dryRun) {
            // Estimated from the free pages, under the same condition as the incremental vacuum:
            // 200 free of 1,000 pages give 200 × 4096 = 819,200 bytes.
            report.bytesFreed = (stats.free >= 1 && manyFree) ? stats.free * pageBytes : 0;
        } else {
            // An older log counts as freed only when it really was replaced,
            // not when a stop turned the rotation into a dry run.
            const std::int64_t replaced = rotationDryRun ? 0 : rotation.replaced;
            // The database can grow during the run; the lower limit of 0 keeps that growth from
            // being subtracted from the log's bytes.
            report.bytesFreed = replaced + std::max<std::int64_t>(report.bytesBefore - report.bytesAfter, 0);
        }
    } catch (const std::exception& error) {
        failed = true;
        log_.write(std::string("maintenance failed: ") + error.what());
        // The failed step counts nothing; later steps never ran.
        if (current == &report.patternsDecayed) report.patternsRemoved = 0;
        if (current) *current = 0;
        report.bytesFreed = 0;
        report.bytesAfter = 0;
        report.compactNote.reset();
    }

    // Asked one last time, so a stop that arrives after the last step also marks the run as not
    // completed.
    report.completed = !failed && !stop();
    report.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    return report;
}

}  // namespace tarnwick
