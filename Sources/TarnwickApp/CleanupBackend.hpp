#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "CleanupCommand.hpp"
#include "Settings/Settings.hpp"
#include "Waste/WasteMoveResult.hpp"
#include "Waste/WasteReport.hpp"
#include "Waste/WasteReportItem.hpp"

namespace tarnwick {

// What the cleanup window's model uses of the application model. The two
// long operations answer later, on the main thread, through their callback.
class CleanupBackend {
public:
    virtual ~CleanupBackend() = default;

    virtual const Settings& settings() const = 0;
    virtual bool canRunCleanupCommands() const = 0;
    virtual std::optional<std::string> cleanupExecutable(const CleanupCommand& command) = 0;
    virtual void runCleanupCommand(const CleanupCommand& command, const std::string& executable,
                                   std::function<void(CleanupCommandResult)> done) = 0;
    virtual void refreshWaste() = 0;
    virtual WasteReport wasteReport(std::size_t top) = 0;
    virtual void moveToTrash(const std::vector<WasteReportItem>& items, bool highRiskConfirmed,
                             std::function<void(WasteMoveResult)> done) = 0;
    virtual bool apply(const std::function<void(Settings&)>& edit) = 0;
};

}  // namespace tarnwick
