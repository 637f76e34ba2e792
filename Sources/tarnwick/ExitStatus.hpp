#pragma once

namespace tarnwick::cli {

// The tool's exit statuses, the same for every command.
struct ExitStatus {
    static constexpr int ok = 0;
    static constexpr int failure = 1;
    static constexpr int usage = 2;
};

}  // namespace tarnwick::cli
