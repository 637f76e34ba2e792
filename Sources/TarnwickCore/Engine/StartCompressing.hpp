#pragma once

#include <cstdint>
#include <string>

namespace tarnwick {

// The text shown before the user leaves dry run.
class StartCompressing {
public:
    StartCompressing() = delete;

    // files and bytes: the queued files and the estimated saving of the totals.
    static std::string message(std::int64_t files, std::int64_t bytes);
};

}  // namespace tarnwick
