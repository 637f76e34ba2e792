#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tarnwick {

// The last rescan (or scan pass) that finished: its folders and when it
// began, in nanoseconds since 1970 by the clock of files' change times, and
// the settings its verdicts were reached under. A later rescan inside those
// folders, under the same settings, passes by the files that did not change
// since.
struct FinishedRescan {
    std::vector<std::string> roots;
    std::int64_t began = 0;
    std::string settings;

    bool operator==(const FinishedRescan&) const = default;
};

}  // namespace tarnwick
