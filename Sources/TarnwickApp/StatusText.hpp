#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "Engine/EngineActivity.hpp"
#include "Settings/DedupMode.hpp"

namespace tarnwick {

// The one-line status of the panel header, from the model's published
// fields; the first rule that matches gives the text.
struct StatusText {
    std::optional<std::string> engineFailure;
    bool finishing = false;
    // Another process holds the journal: this engine does not run.
    bool lockedOut = false;
    bool paused = false;
    bool dryRun = true;
    bool quickPresent = false;
    bool quickDone = false;
    std::int64_t quickVisited = 0;
    EngineActivity activity = EngineActivity::idle;
    std::optional<std::string> waitReason;
    DedupMode dedupMode = DedupMode::suggest;
    bool dedupProgressPresent = false;
    bool dedupBytesPresent = false;
    bool wasteTotalPresent = false;
    std::int64_t queued = 0;
    std::int64_t hot = 0;

    std::string text() const;
};

// A count as the panel shows it: grouped, and above 9999 in compact form
// with at most one fraction digit ("12.3K").
std::string formatCount(std::int64_t count);

}  // namespace tarnwick
