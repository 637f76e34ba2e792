#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>

#include "Waste/WasteLinkMemory.hpp"
#include "Waste/WasteSnapshot.hpp"

namespace tarnwick {

class StateStore;
class TargetedWasteRun;

// The engine's cleanup state for the life of the process: the stage of the
// running scan pass, what the move to the Trash took away meanwhile, and the
// targeted walk in progress. Every field is guarded by lock; the store's
// cleanup lock, when needed, is taken before it.
class WasteState {
public:
    std::mutex lock;
    std::optional<WasteSnapshot> stage;
    bool usable = true;
    std::unordered_set<std::string> seen;  // item keys already staged in this pass
    std::shared_ptr<WasteLinkMemory> links;  // linked files this pass counted
    std::set<std::string> trashed;         // moved whole, for the targeted walk
    std::set<std::string> scanTrashed;     // moved whole during this pass
    std::map<std::string, std::string> partial;  // path to entry id: old files partly moved
    std::uint64_t partialVersion = 0;            // raised by every change of partial
    std::shared_ptr<TargetedWasteRun> targeted;
    bool targetedBusy = false;
    bool catalogErrorLogged = false;
    std::unordered_set<std::string> open;  // the targeted walk's open files
    std::optional<double> openAt;

    // The meta key of the linked files the last finished pass counted: the
    // targeted walk counts them in none of its places.
    static constexpr const char* linksKey = "waste_links";

    // A new pass begins collecting; its stored stage goes.
    void beginPass(StateStore& store);
    // A pass interrupted by a quit collects on with the stage it stored; a
    // pass without a readable stage collects nothing until the next begins.
    void resumePass(StateStore& store);
};

}  // namespace tarnwick
