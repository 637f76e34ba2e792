#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "Settings/PathPolicy.hpp"
#include "Waste/WasteCollector.hpp"
#include "Waste/WasteEntry.hpp"
#include "Waste/WasteSnapshot.hpp"

namespace tarnwick {

// One targeted walk over the catalog places that no scan reaches: every
// place to measure, where the walk stands, and what it measured so far.
class TargetedWasteRun {
public:
    static constexpr std::size_t maxPlaces = 20000;

    TargetedWasteRun(const std::vector<WasteEntry>& entries, PathPolicy policy,
                     std::shared_ptr<WasteCollector> collector);

    std::shared_ptr<WasteCollector> collector;
    PathPolicy policy;
    std::vector<std::pair<WasteEntry, std::string>> queue;
    std::size_t index = 0;
    WasteSnapshot result;
    std::unordered_set<std::string> seen;  // keys of the items in result

    // The paths that an entry's pattern names, outside the scans' reach and
    // not excluded by the user, at most maxItems.
    static std::vector<std::string> expand(const WasteEntry& entry, const PathPolicy& policy, std::size_t maxItems);
    // base/name for the leading parts when it exists and may be measured here.
    static std::vector<std::string> resolveOne(const std::vector<std::string>& leading, const std::string& name,
                                               const PathPolicy& policy);
    // The names in a folder, sorted; empty when it cannot be listed.
    static std::vector<std::string> names(const std::string& folder);
};

}  // namespace tarnwick
