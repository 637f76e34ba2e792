/*
 * Runs the store's maintenance when it is due or asked for, and sweeps the journal as part of it.
 * maybeRunMaintenance compares the clock with the time kept under lastMaintenanceKey and calls
 * runMaintenance, which stops early on pause, stop or a closed gate. compactNow does the same work
 * on queue_ without asking the gate. Both store a new time only after a completed run.
 */
#include <charconv>
#include <cmath>

#include "Engine/Engine.hpp"
#include "Foundation/Journal.hpp"
#include "Foundation/TarnwickLog.hpp"
#include "Platform/FolderNames.hpp"
#include "Store/Maintenance.hpp"
#include "Store/StateStore.hpp"

namespace tarnwick {

namespace {

constexpr const char* lastMaintenanceKey = "last_maintenance";

// The stored time as a number; text that does not read as one counts as absent.
std::optional<double> storedTime(const std::optional<std::string>& text) {
    if (!text || text->empty()) return std::nullopt;
    double value = 0;
    const char* begin = text->data();
    const char* end = begin + text->size();
    auto [stop, ec] = std::from_chars(begin, end, value);
    // The whole text must be a number: "12x" leaves stop short of end. from_chars also accepts
    // "inf" and "nan", which would spoil the elapsed-time comparisons.
    if (ec != std::errc() || stop != end || !std::isfinite(value)) return std::nullopt;
    return value;
}

}  // namespace

void Engine::logRecovery(const std::vector<RecoveryReport>& reports) {
    for (const auto& report : reports) {
        const std::string suffix = report.reason ? ": " + *report.reason : std::string();
        if (report.action == RecoveryReport::Action::failed) {
            log("RECOVERY FAILED " + report.path + suffix);
        } else {
            log("recovered " + toString(report.action) + " " + report.path + suffix);
        }
    }
}

int Engine::countJournalLeftovers() const {
    int count = 0;
    // A directory that gives no names counts as zero leftovers.
    for (const auto& name : sys::folderNames(ops_->journal().directory()).value_or(std::vector<std::string>{})) {
        if (name.ends_with(".clone") || name.ends_with(".tmp")) ++count;
    }
    return count;
}

int Engine::sweepJournal() {
    const int before = countJournalLeftovers();
    logRecovery(recoverJournal());
    const int after = countJournalLeftovers();
    // Recovery is measured by its effect: 5 leftovers before and 2 after give 3. New ones may
    // appear in between, so 1 before and 2 after give 0, not -1.
    return std::max(before - after, 0);
}

void Engine::maybeRunMaintenance(bool idle) {
    const double now = clock_->now();
    if (!inActiveHours(settings().activeHours, now)) return;
    const auto last = storedTime(store_->meta(lastMaintenanceKey));
    const auto nowWhole = static_cast<std::int64_t>(now);
    if (last) {
        const double elapsed = now - *last;
        // An idle engine runs once maintenanceInterval has passed; a busy one holds off until
        // maintenanceLatest as well.
        if (elapsed >= maintenanceInterval && (idle || elapsed >= maintenanceLatest)) runMaintenance(nowWhole);
        return;
    }
    if (idle) {
        runMaintenance(nowWhole);
        return;
    }
    // A fresh installation waits a day before its first busy-time run.
    try {
        store_->setMeta(lastMaintenanceKey, std::to_string(nowWhole));
    } catch (const std::exception&) {
    }
}

void Engine::runMaintenance(std::int64_t now) {
    Maintenance maintenance(store_, TarnwickLog::shared(), [this] { return sweepJournal(); }, nullptr,
                            [clock = clock_] { return clock->now(); });
    const MaintenanceReport report = maintenance.run(false, false, [this] {
        {
            std::lock_guard hold(stateLock_);
            if (settings_.paused || stopRequested_) return true;
        }
        // closedGate takes stateLock_ itself, so the block above has to release it first.
        return closedGate(false);
    });
    ++maintenanceRuns_;
    log(report.summary());
    // An interrupted run leaves the old time in place and so stays due.
    if (report.completed) {
        try {
            store_->setMeta(lastMaintenanceKey, std::to_string(now));
        } catch (const std::exception&) {
            // Maintenance may then run again at the next idle tick.
        }
    }
}

void Engine::compactNow(std::function<void(MaintenanceReport)> completion) {
    queue_->async([this, completion = std::move(completion)] {
        Maintenance maintenance(store_, TarnwickLog::shared(), [this] { return sweepJournal(); }, nullptr,
                                [clock = clock_] { return clock->now(); });
        // The user asked for this now: the gate is not asked.
        const MaintenanceReport report = maintenance.run(false, true, [this] {
            std::lock_guard hold(stateLock_);
            return settings_.paused || stopRequested_;
        });
        ++maintenanceRuns_;
        log(report.summary());
        if (report.completed) {
            try {
                store_->setMeta(lastMaintenanceKey, std::to_string(static_cast<std::int64_t>(clock_->now())));
            } catch (const std::exception&) {
            }
        }
        // Called on the queue, after the time is stored, and for an incomplete run too.
        if (completion) completion(report);
    });
}

}  // namespace tarnwick
