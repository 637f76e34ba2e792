#pragma once

#include <functional>
#include <memory>
#include <string>

#include "Store/MaintenanceReport.hpp"

namespace tarnwick {

class StateStore;
class TarnwickLog;

// One housekeeping pass over the state database, the journal folder and the
// log. Holds nothing between runs: the engine builds one per run.
class Maintenance {
public:
    using SweepJournal = std::function<int()>;
    using RoomTest = std::function<bool(const std::string& databasePath)>;
    using Now = std::function<double()>;  // seconds since 1970
    using StopQuestion = std::function<bool()>;

    static constexpr int hotPage = 500;
    static constexpr std::int64_t backoffPeriod = 2764800;   // 32 days
    static constexpr std::int64_t unseenAge = 15552000;      // 180 days
    static constexpr std::int64_t classAge = 7776000;        // 90 days
    static constexpr std::int64_t classCap = 10000;
    static constexpr std::int64_t logLimit = 5242880;
    static constexpr std::int64_t pageBytes = 4096;
    static constexpr const char* noRoomNote = "full vacuum skipped: not enough free disk space for a copy of the database";

    // An absent room test means StateStore::hasRoomToVacuum.
    Maintenance(std::shared_ptr<StateStore> store, TarnwickLog& log, SweepJournal sweepJournal,
                RoomTest hasRoomToVacuum, Now now);

    // Never throws: a failing step ends the run, is logged and leaves the report
    // not completed.
    MaintenanceReport run(bool dryRun, bool compact, const StopQuestion& shouldStop);

private:
    std::shared_ptr<StateStore> store_;
    TarnwickLog& log_;
    SweepJournal sweepJournal_;
    RoomTest hasRoomToVacuum_;
    Now now_;
};

}  // namespace tarnwick
