#pragma once

#include <string>
#include <vector>

#include "Foundation/RecoveryReport.hpp"

namespace tarnwick {

class StateStore;

// The earlier versions that crash recovery kept beside files, remembered in
// the store so that `watch` and `self-check` can say where they are, not
// only the log.
class RecoveredCopies {
public:
    RecoveredCopies() = delete;

    static constexpr const char* metaKey = "recovered_copies";

    // Adds the copies these reports kept; copies removed since are dropped.
    static void note(StateStore& store, const std::vector<RecoveryReport>& reports);
    // The copies remembered that are still there, in the order they were kept.
    static std::vector<std::string> present(StateStore& store);
};

}  // namespace tarnwick
