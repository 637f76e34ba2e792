#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "Dedup/DedupActivity.hpp"
#include "Dedup/DedupPair.hpp"
#include "Dedup/DedupReport.hpp"
#include "Dedup/DedupResult.hpp"
#include "Dedup/DedupVolumeNote.hpp"
#include "Settings/DedupMode.hpp"

namespace tarnwick {

// What the duplicates window's model needs of the application model: two
// settings values, the engine's duplicate state, and the two operations.
// The application model is the one implementation; tests give a fake.
class DuplicatesBackend {
public:
    virtual ~DuplicatesBackend() = default;

    virtual DedupMode dedupMode() const = 0;
    virtual bool dryRunOn() const = 0;

    // The engine's duplicate state, read through the application model.
    virtual std::optional<DedupReport> dedupReport() = 0;
    virtual std::optional<DedupActivity> dedupActivity() = 0;
    virtual bool dedupRunning() = 0;
    // Seconds since 1970, or none.
    virtual std::optional<double> dedupNextCheck() = 0;
    // (count, bytes) of the replacements made so far.
    virtual std::pair<std::int64_t, std::int64_t> dedupSavedTotals() = 0;
    // The watched and source folders on a volume that cannot clone.
    virtual std::vector<DedupVolumeNote> dedupFoldersWithoutClones() = 0;
    // The engine's present moment, seconds since 1970.
    virtual double now() = 0;

    // A replacement started by the application model runs.
    virtual bool dedupTaskRunning() const = 0;

    virtual void refreshDuplicates() = 0;
    // Replaces each pair's copy by a clone of its source in the background;
    // `done` gets one result per pair, in order, on the main thread (at once
    // when the request is refused).
    virtual void replace(std::vector<DedupPair> pairs, std::function<void(std::vector<DedupResult>)> done) = 0;
    // Why no replacement can run now (another process holds the journal),
    // said once for the whole request instead of once per copy; none when
    // one can.
    virtual std::optional<std::string> replaceRefusal() const { return std::nullopt; }
};

}  // namespace tarnwick
