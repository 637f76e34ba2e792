#pragma once

#include <optional>
#include <string>

#include "Engine/EngineActivity.hpp"
#include "Store/Totals.hpp"

namespace tarnwick::cli {

// What `watch` shows on its status line, read from the engine and the store.
struct StatusLine {
    EngineActivity activity = EngineActivity::idle;
    bool dryRun = true;
    bool finishing = false;
    std::optional<std::string> failure;     // the engine's failure message
    std::optional<std::string> waitReason;  // why work waits now
    Totals totals;

    bool operator==(const StatusLine&) const = default;

    // "Compressing cold files · 3 compressed, 1.2 MB saved"; in dry run
    // the estimate takes the place of the saving.
    std::string text() const;
};

}  // namespace tarnwick::cli
