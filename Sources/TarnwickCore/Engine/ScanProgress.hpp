#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Waste/WasteItem.hpp"

namespace tarnwick {

// One slice pulled from a running scan: the candidates it found, in walk
// order, and where the walk stood after it.
struct ScanProgress {
    std::shared_ptr<void> source;  // the scanner the slice came from, compared by identity
    std::vector<std::string> files;
    std::optional<std::string> resumeAfter;
    bool finished = false;
    bool isRescan = false;
    std::vector<WasteItem> waste;  // cleanup items finished in the slice

    bool operator==(const ScanProgress&) const = default;
};

}  // namespace tarnwick
