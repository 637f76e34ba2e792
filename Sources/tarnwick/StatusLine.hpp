#pragma once

#include <optional>
#include <string>
#include <vector>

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
    std::vector<std::string> keptCopies;    // earlier versions recovery kept beside files

    bool operator==(const StatusLine&) const = default;

    // "Compressing cold files · 3 compressed, 1.2 MB saved"; in dry run
    // the estimate takes the place of the saving, and out of it files that
    // could only be estimated (a volume without compression) add theirs.
    // A copy kept by recovery is named after it.
    std::string text() const;
};

}  // namespace tarnwick::cli
