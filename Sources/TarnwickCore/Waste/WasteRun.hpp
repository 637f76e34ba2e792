#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Foundation/OpenFileProbe.hpp"
#include "Settings/PathPolicy.hpp"
#include "Settings/Settings.hpp"
#include "Waste/WasteCollector.hpp"
#include "Waste/WasteCatalogSource.hpp"
#include "Waste/WasteMatcher.hpp"
#include "Waste/WasteReport.hpp"

namespace tarnwick {

class StateStore;

// Measuring at once, on the caller's thread (the engine's collection for the
// command line): every include root and the targeted places, and the report
// of what is stored. The write of "waste" holds the store's cleanup lock from
// read to write, and keeps what another writer stored meanwhile.
class WasteRun {
public:
    struct Sources {
        std::shared_ptr<StateStore> store;
        Settings settings;
        std::shared_ptr<const WasteCatalogSource> catalog;
        std::shared_ptr<const OpenFileProbe> openFiles;
        std::function<std::int64_t()> now;
        bool targetedWaste = true;
        std::function<void(const std::string&)> log;
        // The open files the collectors ask for; a fresh probe snapshot when empty.
        WasteCollector::OpenFiles openPaths;
    };

    // The policy: the engine's, as the platform ports make it from the settings.
    WasteRun(Sources sources, PathPolicy policy);

    // Measures and stores; returns the report with 10 items per category.
    WasteReport collectNow(bool includeTargeted, const std::function<void(std::int64_t)>& progress = {});
    // Measures with the given matcher and stores what no other writer changed meanwhile.
    void measure(const WasteMatcher& matcher, bool includeTargeted, const std::function<void(std::int64_t)>& progress);
    // The report of the stored snapshot.
    WasteReport report(std::size_t top) const;

    const PathPolicy& policy() const { return policy_; }

private:
    std::optional<WasteMatcher> matcher() const;
    void walkRoot(const std::string& root, WasteCollector& collector, const std::function<void(std::int64_t)>& progress,
                  const std::function<void(std::vector<WasteItem>)>& take) const;

    Sources sources_;
    PathPolicy policy_;
};

}  // namespace tarnwick
