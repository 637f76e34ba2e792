#pragma once

#include <string>

namespace tarnwick {

// Compression stopped after a rollback failed; held until journal recovery
// leaves the journal empty.
struct EngineFailure {
    std::string path;
    std::string detail;
    std::string recovery = "not run yet";

    // The text the application shows while compression is stopped.
    std::string message() const;

    bool operator==(const EngineFailure&) const = default;
};

}  // namespace tarnwick
